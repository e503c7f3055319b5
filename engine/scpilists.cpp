#include "engine/scpilists.h"

#include <QStringList>

#include <cmath>

namespace {

// Calls take(value) for every part; false, having stopped, at the first value that is not finite.
template <typename Take>
bool readFinite(const QString &reply, Take &&take)
{
    bool finite = true;
    forEachReplyPart(reply, [&](int pos, int n) {
        // C locale; a part that is not a number gives 0, one beyond the double range infinity.
        const double value = replyPartToDouble(reply, pos, n, nullptr);
        finite = std::isfinite(value);
        if (finite)
            take(value);
        return finite;
    });
    return finite;
}

} // namespace

int listValueCount(const QString &reply)
{
    int count = 0;
    forEachReplyPart(reply, [&count](int, int) { return ++count, true; });
    return count;
}

FrequencyAxis parseAxisList(const QString &reply, int maxValues)
{
    const int count = listValueCount(reply);
    FrequencyAxis axis;
    if (count > maxValues)
        return axis;
    axis.reserve(count);
    return readFinite(reply, [&axis](double v) { axis.append(v); }) ? axis : FrequencyAxis();
}

Trace parseComplexList(const QString &reply, int maxPoints)
{
    const int points = listValueCount(reply) / 2; // an unpaired last value is dropped
    Trace trace;
    if (points > maxPoints)
        return trace;
    trace.reserve(points);
    double real = 0.0;
    bool haveReal = false;
    const bool finite = readFinite(reply, [&](double v) {
        if (haveReal)
            trace.append(Complex(real, v));
        real = v;
        haveReal = !haveReal;
    });
    return finite ? trace : Trace();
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
