// Any bytes as a module's table stream, one line per LF: decoding, line parsing and the table
// rules must not crash, and what comes out keeps the rules the interpolation relies on.

#include "module/coefficients.h"

#include <QList>

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void checkTable(const CoefTable &rows)
{
    qint64 values = 0;
    for (int i = 0; i < rows.size(); ++i) {
        const CoefRow &row = rows.at(i);
        check(row.size() >= 3);
        for (double v : row)
            check(std::isfinite(v));
        check(row.first() >= 0);
        check(i == 0 || row.first() > rows.at(i - 1).first());
        values += row.size();
    }
    check(values <= kMaxTableValues);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray stream(reinterpret_cast<const char *>(data), int(size));
    CoefTableBuilder builder;
    for (const QByteArray &line : stream.split('\n')) {
        const QString text = decodeModuleLine(line);
        CoefRow row;
        if (parseCoefficientLine(text, &row) == CoefLineKind::Row) {
            check(row.size() >= 3);
            check(std::isfinite(row.first()));
        }
        const CoefTableBuilder::Step step = builder.addLine(text);
        if (step == CoefTableBuilder::Step::Refused) {
            check(!builder.problem().isEmpty());
            check(builder.take().isEmpty());
            return 0;
        }
        if (step != CoefTableBuilder::Step::More)
            break;
    }
    checkTable(builder.take());
    return 0;
}
