// The raw-socket SCPI link against a peer on loopback that answers each request with the next
// chunk of the input (chunks separated by 0xFF). No crash, no hang beyond the link's own
// waits, replies without NUL, the list parsers and the coefficient command finite.

#include "engine/coefficientarrays.h"
#include "engine/scpilists.h"
#include "fuzz/loopbackpeer.h"
#include "link/scpi.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

constexpr char kHost[] = "127.0.140.50";
// Short: every wait for a missing reply costs this much.
constexpr int kTimeoutMs = 30;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// With root, a portmapper that knows no VXI-11 server ends the cascade's VXI-11 attempt at once.
void startPortmapper()
{
    static std::unique_ptr<fuzzpeer::Portmapper> pmap = std::make_unique<fuzzpeer::Portmapper>(
        kHost, [](const std::string &request) { return fuzzpeer::Portmapper::getPortReply(request, 0); });
}

void scpiQueries(quint16 port)
{
    Scpi scpi;
    if (!scpi.open(QString::fromLatin1(kHost), QString(), QString(), port, kTimeoutMs))
        return;
    check(scpi.currentTransport() == ScpiTransport::RawSocket);
    const QString idn = scpi.query(QStringLiteral("*IDN?"));
    check(!idn.contains(QChar(0)));
    const FrequencyAxis axis = parseAxisList(scpi.query(QStringLiteral(":CALC1:DATA:XAXIS?")));
    const Trace trace = parseComplexList(scpi.query(QStringLiteral(":SENS1:DATA:CORR? S11")));
    for (double f : axis)
        check(std::isfinite(f));
    const QString command = coefficientCommand(1, QStringLiteral("ED"), 1, 1, trace);
    check(!command.contains(QLatin1String("nan")) && !command.contains(QLatin1String("inf")));
    scpi.write(QStringLiteral("*CLS"));
    scpi.query(QStringLiteral("SERV:PORT:COUN?"));
    scpi.close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    startPortmapper();
    fuzzpeer::StreamPeer peer(kHost, fuzzpeer::StreamPeer::Framing::Lines, fuzzpeer::splitAt(data, size, 0xff));
    if (peer.ok())
        scpiQueries(peer.port());
    return 0;
}
