// Any bytes as an instrument's reply: decoding and the list parsers must not crash, every
// number they give is finite, and a coefficient command built from them (also after
// interpolation onto a table) never carries a non-finite number.

#include "engine/coefficientarrays.h"
#include "engine/scpilists.h"
#include "link/scpi.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void checkCommand(const QString &command, int points)
{
    if (command.isNull())
        return; // refused: a value was not finite
    // Head "...COEF ES,1,1" has two commas; the numbers are written as to_chars writes them,
    // which spells a non-finite value "nan" or "inf".
    check(command.count(QLatin1Char(',')) == 2 + 2 * points);
    check(!command.contains(QLatin1String("nan")) && !command.contains(QLatin1String("inf")));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString reply = decodeScpiReply(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    const FrequencyAxis axis = parseAxisList(reply);
    for (double f : axis)
        check(std::isfinite(f));
    const Trace trace = parseComplexList(reply);
    for (const Complex &v : trace)
        check(std::isfinite(v.real()) && std::isfinite(v.imag()));
    check(replyValueCount(reply) >= 1);
    for (int p : parsePortList(reply))
        check(p >= 1 && p <= 4);

    checkCommand(coefficientCommand(1, QStringLiteral("ES"), 1, 1, trace), trace.size());

    // The same numbers as a table (frequency, re, im per row, sorted as the download demands)
    // interpolated onto the axis: finite inputs can still overflow in the interpolation.
    CoefTable table;
    for (int i = 0; i + 2 < axis.size(); i += 3)
        if (table.isEmpty() || axis.at(i) > table.last().first())
            table.append(CoefRow{axis.at(i), axis.at(i + 1), axis.at(i + 2)});
    const Trace onAxis = interpolateCoefficients(table, axis, 0);
    check(table.isEmpty() ? onAxis.isEmpty() : onAxis.size() == axis.size());
    checkCommand(coefficientCommand(2, QStringLiteral("ET"), 2, 1, onAxis), onAxis.size());
    return 0;
}
