// The reader's whole read (readInstrument) against a scripted instrument on loopback: the
// input is its replies, one per LF, in the order they are asked for (the identity first; for
// an identity naming Siglent the channel probe's points replies next, over the probe's own
// connection). No crash, no wait beyond the script, the identity and model kept as the
// instrument sent them, and every item keeps the plan's rules.

#include "fuzz/fuzzcheck.h"
#include "fuzz/loopbackpeer.h"
#include "fuzz/planrules.h"
#include "link/scpi.h"
#include "survey/instrumentreader.h"

#include <cstdint>
#include <memory>

namespace {

constexpr char kHost[] = "127.0.140.54";

// With root, a portmapper that knows no VXI-11 server ends the link's VXI-11 attempts at once.
void startPortmapper()
{
    static std::unique_ptr<fuzzpeer::Portmapper> pmap = std::make_unique<fuzzpeer::Portmapper>(
        kHost, [](const std::string &request) { return fuzzpeer::Portmapper::getPortReply(request, 0); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 300 * 1024)
        return 0;
    startPortmapper();
    std::vector<std::string> replies = fuzzpeer::splitAt(data, size, '\n');
    fuzzpeer::ScriptedInstrument instrument(kHost, replies);
    if (!instrument.ok())
        return 0;
    ReaderParams params;
    params.host = QString::fromLatin1(kHost);
    params.socketPort = instrument.port();
    const InstrumentReadResult result = readInstrument(params);
    instrument.finish();

    FUZZ_CHECK(result.ok && result.error.isEmpty());
    FUZZ_CHECK(result.idn == decodeScpiReply(QByteArray::fromStdString(replies.front())));
    const QStringList fields = result.idn.split(QLatin1Char(','));
    FUZZ_CHECK(result.model == (fields.size() >= 2 ? fields.at(1) : QString()));
    planrules::checkItems(result.channels);
    return 0;
}
