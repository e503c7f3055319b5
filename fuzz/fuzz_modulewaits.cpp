// The module paths that cost the code's own fixed waits, against a scripted module on a
// pseudo-terminal (ptymodule.h): identify's retry after an empty reply (500 ms), an over-long
// line (a megabyte through the terminal), a download stopped after some rows or stalled until
// a stop ends it, and the resynchronisation after it (a quiet wait of 300 ms). The next
// command must still hear its own answer. Slow by nature: a target of its own, so that the
// quick paths of fuzz_serialcal keep their pace.
//
// Input: the first byte: bit 0 stop the download after two rows (else after 150 ms, as an
// operator would). Then one reply per command, separated by 0xFF, its first byte how it is
// sent; over-long replies are allowed throughout, stalls in the download.
//
// Checked: answers without NUL or LF and never a table line; the table is whole or empty
// (with a reason) and keeps the download's rules; the commands are exactly ours.

#include "fuzz/ptymodule.h"
#include "module/serialcal.h"

#include <QElapsedTimer>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using namespace ptymodule;

namespace {

// A download that has not ended by now is stopped, as an operator would.
constexpr qint64 kDownloadStopMs = 150;
constexpr int kStopAfterRows = 2;
// Both of identify's asks are written before it returns; this lets the second arrive.
constexpr int kSettleMs = 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bench &b = bench();
    Module &module = b.module;
    SerialCal &cal = b.cal;
    if (size == 0)
        return 0;
    const int stopRows = data[0] & 1 ? kStopAfterRows : 0;
    module.setScript(replies(data, size), true);
    // Stalls would cost the 4 s waits of identify and the port query: only in the download.
    module.allowStalls(false);

    std::vector<Sent> expected{{"*IDN?"}};
    checkReply(cal.identify());
    drain(cal, module);
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    if (module.commands().size() > 1) // asked again after an empty reply
        expected.push_back({"*IDN?"});
    checkReply(cal.portState(1));
    drain(cal, module);
    expected.push_back({":PORT? 1"});

    module.allowStalls(true);
    int rows = 0;
    QElapsedTimer clock;
    clock.start();
    cal.setStopCheck([&] { return (stopRows > 0 && rows >= stopRows) || clock.elapsed() > kDownloadStopMs; });
    bool complete = false;
    const CoefTable table = cal.readCoefficients(QStringLiteral("FACTORY"), QStringLiteral("P1_OPEN"),
                                                 [&rows](int n) { rows = n; }, &complete);
    cal.setStopCheck(SerialCal::StopCheck());
    expected.push_back({":COEFF:GET? FACTORY P1_OPEN"});
    FUZZ_CHECK(table.isEmpty() || (complete && table.size() == rows));
    FUZZ_CHECK(complete == cal.downloadProblem().isEmpty());
    for (int i = 1; i < table.size(); ++i)
        FUZZ_CHECK(table.at(i).first() > table.at(i - 1).first());

    // After a stopped or refused stream, the next command hears only its own answer.
    module.allowStalls(false);
    checkReply(cal.portState(2));
    expected.push_back({":PORT? 2"});
    drain(cal, module);
    FUZZ_CHECK(!cal.isDisconnected()); // the terminal never goes away
    checkCommands(module, expected, b.errors);
    return 0;
}
