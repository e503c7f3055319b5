#include "engine/scpilists.h"

#include <QStringList>

#include <cmath>

namespace {

QVector<double> parseNumbers(const QString &reply)
{
    const QStringList parts = reply.split(QLatin1Char(','), Qt::SkipEmptyParts);
    QVector<double> values;
    values.reserve(parts.size());
    for (const QString &part : parts) {
        const double value = part.toDouble(); // C locale; not a number gives 0
        if (!std::isfinite(value))
            return QVector<double>();
        values.append(value);
    }
    return values;
}

} // namespace

FrequencyAxis parseAxisList(const QString &reply)
{
    return parseNumbers(reply);
}

Trace parseComplexList(const QString &reply)
{
    const QVector<double> values = parseNumbers(reply);
    Trace trace;
    trace.reserve(values.size() / 2);
    for (int i = 0; i + 1 < values.size(); i += 2)
        trace.append(Complex(values.at(i), values.at(i + 1)));
    return trace;
}

QVector<int> parsePortList(const QString &text)
{
    QVector<int> ports;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int port = part.trimmed().toInt(&ok, 10);
        if (ok && port >= 1 && port <= 4)
            ports.append(port);
    }
    return ports;
}

QString portsText(const QVector<int> &ports)
{
    QStringList parts;
    for (int p : ports)
        parts << QString::number(p);
    return parts.join(QLatin1Char(','));
}
