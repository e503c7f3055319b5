#include "module/coefficients.h"

#include <QStringRef>

#include <cmath>

namespace {

bool isSeparator(QChar c)
{
    return c == QLatin1Char(',') || c.isSpace();
}

bool isHeader(const QString &line)
{
    return line.isEmpty() || line.startsWith(QLatin1Char('!')) || line.startsWith(QLatin1Char('#'))
        || line.startsWith(QLatin1String("START")) || line.startsWith(QLatin1String("OPTION"));
}

} // namespace

QString decodeModuleLine(const QByteArray &line)
{
    const int nul = line.indexOf('\0');
    return QString::fromLatin1(nul < 0 ? line : line.left(nul)).trimmed();
}

CoefLineKind parseCoefficientLine(const QString &line, CoefRow *row)
{
    if (line == QLatin1String("END"))
        return CoefLineKind::End;
    if (line == QLatin1String("ERROR"))
        return CoefLineKind::Error;
    if (isHeader(line))
        return CoefLineKind::Header;

    CoefRow values;
    const int n = line.size();
    int pos = 0;
    while (pos < n) {
        while (pos < n && isSeparator(line.at(pos)))
            ++pos;
        int end = pos;
        while (end < n && !isSeparator(line.at(end)))
            ++end;
        if (end == pos)
            break;
        bool ok = false;
        const double v = QStringRef(&line, pos, end - pos).toDouble(&ok);
        if (!ok || !std::isfinite(v))
            return CoefLineKind::Dropped;
        values.append(v);
        pos = end;
    }
    if (values.size() < 3)
        return CoefLineKind::Dropped;
    values[0] *= 1e9;
    if (row)
        *row = std::move(values);
    return CoefLineKind::Row;
}
