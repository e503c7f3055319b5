// Every SerialCal operation against a scripted module on a pseudo-terminal, the way a run uses
// them: identify, read the port states (asking again for one that does not fit), write them
// back, switch a port, release all, temperature and its stability, a table download, and a
// short exchange and a line read that may time out. The paths that cost the code's own fixed
// waits are fuzz_modulewaits'.
//
// Input: the first byte picks the harness's choices: bits 0-1 the switched port, bits 2-4 its
// standard, bit 5 a partner port, bit 6 the download without progress. Then one reply per command, separated by 0xFF, its first
// byte how it is sent (ptymodule.h); a reply may stall only in the last exchange.
//
// Checked: replies without NUL or LF and never a table line; four port states; written-back
// states are exactly the states read, one command each; the switching commands are exactly
// ours; a temperature is -1 or finite; the table is whole or empty (with a reason), keeps the
// download's rules and its progress counts up; nothing the module receives carries a control
// character.

#include "engine/calrules.h"
#include "fuzz/ptymodule.h"
#include "module/serialcal.h"

#include <QElapsedTimer>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using namespace ptymodule;

namespace {

// Short: every wait for a missing reply costs this much.
constexpr int kTimeoutMs = 10;
// A download that has not ended by now is stopped, as an operator would.
constexpr qint64 kDownloadStopMs = 150;

// How a state that fits is written back: upper case, one blank before a through partner.
std::string writtenBack(int port, const QString &state)
{
    const QStringList parts = state.trimmed().toUpper().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return QStringLiteral(":PORT %1 %2").arg(port).arg(parts.join(QLatin1Char(' '))).toStdString();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bench &b = bench();
    Module &module = b.module;
    SerialCal &cal = b.cal;
    if (size == 0)
        return 0;
    const uint8_t choice = data[0];
    module.setScript(replies(data, size), false);
    module.allowStalls(false);

    std::vector<Sent> expected{{"*IDN?"}};
    checkReply(cal.command(QStringLiteral("*IDN?"), kTimeoutMs));
    drain(cal, module);
    // The run's recording of the port states, and their write-back when every one fits.
    QStringList states = cal.portStates();
    drain(cal, module);
    FUZZ_CHECK(states.size() == SerialCal::kPortCount);
    for (int n = 1; n <= SerialCal::kPortCount; ++n)
        expected.push_back({":PORT? " + std::to_string(n)});
    bool allFit = true;
    for (int n = 1; n <= states.size(); ++n) {
        if (!moduleStateFits(states.at(n - 1))) {
            states[n - 1] = cal.portState(n);
            drain(cal, module);
            expected.push_back({":PORT? " + std::to_string(n)});
        }
        checkReply(states.at(n - 1));
        allFit = allFit && moduleStateFits(states.at(n - 1));
    }
    if (allFit) {
        cal.setPortStates(states);
        drain(cal, module);
        for (int n = 1; n <= states.size(); ++n)
            expected.push_back({writtenBack(n, states.at(n - 1)), n});
    }

    const int port = 1 + (choice & 3);
    static const char *const standards[] = {"OPEN", "SHORT", "LOAD", "THROUGH", "NONE", "THROUGH", "OPEN", "LOAD"};
    const QString standard = QString::fromLatin1(standards[(choice >> 2) & 7]);
    const int partner = choice & 32 ? port % 4 + 1 : 0;
    cal.setPort(port, standard, partner);
    drain(cal, module);
    const std::string through = standard == QLatin1String("THROUGH") && partner > 0
        ? " " + std::to_string(partner) : std::string();
    expected.push_back({":PORT " + std::to_string(port) + " " + standard.toStdString() + through, port});

    cal.releaseAll();
    drain(cal, module);
    for (int n = 1; n <= SerialCal::kPortCount; ++n)
        expected.push_back({":PORT " + std::to_string(n) + " NONE"});

    const double celsius = cal.temperature();
    drain(cal, module);
    FUZZ_CHECK(celsius == -1 || std::isfinite(celsius));
    cal.isTemperatureStable();
    drain(cal, module);
    for (const char *text : {":TEMPerature?", ":TEMPerature:STABLE?", ":COEFF:GET? FACTORY P1_OPEN", ":PORT? 1"})
        expected.push_back({text});

    int rows = 0;
    QElapsedTimer clock;
    clock.start();
    cal.setStopCheck([&clock] { return clock.elapsed() > kDownloadStopMs; });
    bool complete = false;
    const QString set = QStringLiteral("FACTORY");
    const QString name = QStringLiteral("P1_OPEN");
    // Bit 6: the plain download, as the console's table check asks for it.
    const CoefTable table = choice & 64
        ? cal.readCoefficients(set, name)
        : cal.readCoefficients(set, name, [&rows](int n) { FUZZ_CHECK(n > rows); rows = n; }, &complete);
    if (choice & 64) {
        complete = cal.downloadProblem().isEmpty();
        rows = table.size();
    }
    cal.setStopCheck(SerialCal::StopCheck());
    // Whole or empty: rows only from a stream the module ended, and a reason for every other.
    FUZZ_CHECK(table.isEmpty() || (complete && table.size() == rows));
    FUZZ_CHECK(complete == cal.downloadProblem().isEmpty());
    for (int i = 0; i < table.size(); ++i) {
        FUZZ_CHECK(table.at(i).size() >= 3 && std::isfinite(table.at(i).first()) && table.at(i).first() >= 0);
        FUZZ_CHECK(i == 0 || table.at(i).first() > table.at(i - 1).first());
    }

    module.allowStalls(true);
    checkReply(cal.command(QStringLiteral(":PORT? 1"), kTimeoutMs));
    FUZZ_CHECK(!cal.readLine(0).contains('\n')); // a second line of the reply, or a time-out at once
    drain(cal, module);
    FUZZ_CHECK(!cal.isDisconnected()); // the terminal never goes away
    checkCommands(module, expected, b.errors);
    return 0;
}
