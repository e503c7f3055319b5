#include "survey/surveyparsers.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

int replyInt(const QString &reply)
{
    return reply.trimmed().toInt(); // 0 when not a number
}

double replyDouble(const QString &reply)
{
    const double value = reply.trimmed().toDouble();
    return std::isfinite(value) ? value : 0.0;
}

int truncateToInt(double value)
{
    if (std::isnan(value))
        return 0;
    constexpr double lo = std::numeric_limits<int>::min();
    constexpr double hi = std::numeric_limits<int>::max();
    if (value <= lo)
        return std::numeric_limits<int>::min();
    if (value >= hi)
        return std::numeric_limits<int>::max();
    return static_cast<int>(value);
}

namespace {

// Value of an ASCII decimal digit, -1 for any other character.
int asciiDigit(QChar ch)
{
    return (ch >= QLatin1Char('0') && ch <= QLatin1Char('9')) ? ch.unicode() - '0' : -1;
}

} // namespace

void addUnique(QVector<int> &values, int value)
{
    if (!values.contains(value))
        values.append(value);
}

QVector<int> layoutChannels(const QString &reply)
{
    QVector<int> channels;
    for (const QChar ch : reply.trimmed().toUpper()) {
        const int digit = asciiDigit(ch);
        if (digit > 0)
            addUnique(channels, digit);
    }
    return channels;
}

QVector<int> sParameterPorts(const QString &definition)
{
    const QString def = definition.trimmed().toUpper();
    QVector<int> ports;
    if (def.size() != 3 || def.at(0) != QLatin1Char('S') || asciiDigit(def.at(1)) < 0
        || asciiDigit(def.at(2)) < 0)
        return ports;
    for (int k = 1; k <= 2; ++k) {
        const int p = asciiDigit(def.at(k));
        if (p > 0)
            addUnique(ports, p);
    }
    return ports;
}

QVector<int> correctionTypePorts(const QString &reply)
{
    const QStringList parts = reply.split(QLatin1Char(','), Qt::SkipEmptyParts);
    QVector<int> ports;
    bool seen[kModulePorts + 1] = {}; // keeps a reply of thousands of ports linear
    for (int i = 1; i < parts.size(); ++i) {
        const int p = replyInt(parts.at(i));
        if (p > 0 && p <= kModulePorts && !seen[p]) {
            seen[p] = true;
            ports.append(p);
        }
    }
    return ports;
}

namespace {

// "CH<digits>..." -> the channel number; -1 when the name does not start that way.
int catalogueChannel(const QString &name)
{
    if (!name.startsWith(QLatin1String("CH")))
        return -1;
    int end = 2;
    while (end < name.size() && asciiDigit(name.at(end)) >= 0)
        ++end;
    if (end == 2)
        return -1;
    bool ok = false;
    const int channel = name.mid(2, end - 2).toInt(&ok);
    return ok ? channel : -1;
}

} // namespace

QMap<int, QVector<int>> catalogueChannels(const QString &reply)
{
    QString text = reply;
    text.remove(QLatin1Char('"'));
    const QStringList parts = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    QMap<int, QVector<int>> channels;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        const int channel = catalogueChannel(parts.at(i).trimmed().toUpper());
        if (channel < 0)
            continue;
        QVector<int> &ports = channels[channel];
        for (int p : sParameterPorts(parts.at(i + 1)))
            addUnique(ports, p);
    }
    return channels;
}

int portLimit(int portCount)
{
    return portCount > 0 && portCount <= kMaxPlausiblePortCount ? portCount : kModulePorts;
}

QVector<int> limitPorts(const QVector<int> &ports, int limit)
{
    QVector<int> kept;
    for (int p : ports)
        if (p > 0 && p <= limit && p <= kModulePorts)
            kept.append(p);
    if (kept.isEmpty())
        kept.append(1);
    return kept;
}

LevelDecision decideLevel(bool siglent, int pts, int nPorts, int limit, int s11Count, int s21Count)
{
    LevelDecision d;
    if (!siglent) {
        d.level = nPorts > 1 ? 2 : 1;
        return d;
    }
    if (pts <= 0) {
        d.level = 1;
        return d;
    }
    // One real and one imaginary value per point.
    const bool s11 = static_cast<long long>(s11Count) == 2LL * pts;
    const bool s21 = static_cast<long long>(s21Count) == 2LL * pts;
    const int fullOrSingle = nPorts >= limit ? 2 : 1;
    if (s11 && s21)
        d.level = (limit > 1 && nPorts == 1) ? 3 : fullOrSingle;
    else if (s21)
        d.level = limit > 1 ? 0 : 1;
    else if (s11)
        d.level = fullOrSingle;
    else
        d.level = 1;
    d.thruPair = !s11 && s21 && limit > 1;
    return d;
}
