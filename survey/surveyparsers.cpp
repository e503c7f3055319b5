#include "survey/surveyparsers.h"

#include <algorithm>
#include <cmath>
#include <limits>

int replyInt(const QString &reply)
{
    return replyIntegerOrZero(reply);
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

// A port number without the blanks around it; a longer part of a correction type is not a port.
constexpr int kMaxPortPartChars = 32;

// Narrows [pos, pos + n) of text to what QString::trimmed would keep.
void trimRange(const QString &text, int &pos, int &n)
{
    while (n > 0 && text.at(pos).isSpace()) {
        ++pos;
        --n;
    }
    while (n > 0 && text.at(pos + n - 1).isSpace())
        --n;
}

// The module port that text[pos, pos + n) reads as (a whole number, in exponent form too), 0 for
// anything else; read in place, since a reply may hold millions of parts. A port is a few
// characters: a longer part is none.
int portAt(const QString &text, int pos, int n)
{
    if (n > kMaxPortPartChars)
        return 0;
    bool ok = false;
    const double v = replyPartToDouble(text, pos, n, &ok);
    return ok && v >= 1 && v <= kModulePorts && v == std::floor(v) ? int(v) : 0;
}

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
    QVector<int> ports;
    bool seen[kModulePorts + 1] = {}; // keeps a reply of thousands of ports linear
    bool typeName = true;
    forEachReplyPart(reply, [&](int pos, int n) {
        if (typeName) {
            typeName = false;
            return true;
        }
        trimRange(reply, pos, n);
        const int p = portAt(reply, pos, n);
        if (p > 0 && p <= kModulePorts && !seen[p]) {
            seen[p] = true;
            ports.append(p);
        }
        return true;
    });
    return ports;
}

namespace {

// Names and definitions of a trace catalogue are short; a longer part is kept only this far, so a
// hostile reply costs no copy of itself.
constexpr int kMaxCataloguePartChars = 64;

// reply[pos, pos + n) without its double quotes and its leading white space, cut after
// kMaxCataloguePartChars, as a text only where it may name a channel or an S-parameter (it
// starts with C or S), so that the parts of a hostile reply cost no text each; `any` tells
// whether it held anything but quotes.
QString unquotedName(const QString &reply, int pos, int n, bool *any)
{
    QChar kept[kMaxCataloguePartChars + 1];
    int size = 0;
    *any = false;
    for (int i = pos; i < pos + n && size <= kMaxCataloguePartChars; ++i) {
        const QChar c = reply.at(i);
        if (c == QLatin1Char('"'))
            continue;
        *any = true;
        if (size > 0 || !c.isSpace())
            kept[size++] = c;
    }
    const QChar first = size > 0 ? kept[0].toUpper() : QChar();
    return first == QLatin1Char('C') || first == QLatin1Char('S') ? QString(kept, size) : QString();
}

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
    QMap<int, QVector<int>> channels;
    QString name; // the first of the pair being read, when haveName
    bool haveName = false;
    forEachReplyPart(reply, [&](int pos, int n) {
        bool any = false;
        const QString part = unquotedName(reply, pos, n, &any);
        if (!any) // nothing but quotes: no part
            return true;
        if (!haveName) {
            name = part;
            haveName = true;
            return true;
        }
        haveName = false;
        const int channel = catalogueChannel(name.trimmed().toUpper());
        if (channel >= 0) {
            QVector<int> &ports = channels[channel];
            for (int p : sParameterPorts(part))
                addUnique(ports, p);
        }
        return true;
    });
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
