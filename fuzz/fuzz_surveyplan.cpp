// Any bytes as the replies of one instrument read, one reply per LF, composed into a plan the
// way the reader composes it: no crash, no overflow, and every item keeps the plan's rules
// (ports ascending, unique, 1..4, never empty; step bases that add up). Inputs up to 300 KB.

#include "link/scpi.h"
#include "survey/surveyparsers.h"

#include <QList>
#include <QMap>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

struct Replies
{
    QList<QByteArray> parts;
    int next = 0;
    QString take() { return next < parts.size() ? decodeScpiReply(parts.at(next++)) : QString(); }
};

QMap<int, QVector<int>> genericPorts(Replies &r)
{
    QVector<int> found = layoutChannels(r.take());
    const int active = replyInt(r.take());
    if (active > 0)
        addUnique(found, active);
    if (found.isEmpty())
        found.append(1);
    QMap<int, QVector<int>> map;
    for (int c : found) {
        QVector<int> ports;
        const int traces = std::min(std::max(1, replyInt(r.take())), 16);
        for (int i = 1; i <= traces; ++i)
            for (int p : sParameterPorts(r.take()))
                addUnique(ports, p);
        for (int p : correctionTypePorts(r.take()))
            addUnique(ports, p);
        if (ports.isEmpty())
            ports.append(1);
        std::sort(ports.begin(), ports.end());
        map.insert(c, ports);
    }
    return map;
}

QMap<int, QVector<int>> siglentPorts(Replies &r)
{
    QVector<int> found;
    for (int b = 1; b <= 8; ++b) {
        if (replyInt(r.take()) > 0)
            found.append(b);
        else if (!found.isEmpty())
            break;
    }
    addUnique(found, std::max(1, replyInt(r.take())));
    const QMap<int, QVector<int>> catalogue = catalogueChannels(r.take());
    QMap<int, QVector<int>> map;
    for (int c : found) {
        QVector<int> ports = catalogue.value(c);
        if (ports.isEmpty())
            ports.append(1);
        std::sort(ports.begin(), ports.end());
        map.insert(c, ports);
    }
    return map;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 300 * 1024)
        return 0;
    const bool siglent = data[0] & 1;
    Replies r{QByteArray(reinterpret_cast<const char *>(data + 1), int(size - 1)).split('\n')};
    const QMap<int, QVector<int>> map = siglent ? siglentPorts(r) : genericPorts(r);
    const int limit = portLimit(replyInt(r.take()));
    check(limit >= 1 && limit <= kMaxPlausiblePortCount);

    int counter = 0;
    qint64 expected = 0;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        QVector<int> ports = limitPorts(it.value(), limit);
        const int pts = replyInt(r.take());
        const int ifbw = truncateToInt(replyDouble(r.take()));
        const double start = replyDouble(r.take());
        const double stop = replyDouble(r.take());
        check(std::isfinite(start) && std::isfinite(stop));
        (void)ifbw;
        const int s11 = replyValueCount(r.take());
        const int s21 = replyValueCount(r.take());
        const LevelDecision d = decideLevel(siglent, pts, ports.size(), limit, s11, s21);
        check(d.level >= 0 && d.level <= 3);
        if (d.thruPair)
            ports = {1, 2};

        check(!ports.isEmpty() && ports.size() <= kModulePorts);
        for (int i = 0; i < ports.size(); ++i)
            check(ports.at(i) >= 1 && ports.at(i) <= kModulePorts && (i == 0 || ports.at(i) > ports.at(i - 1)));
        check(counter == expected);
        const int steps = itemStepCount(ports.size(), d.level);
        const qint64 n = ports.size();
        check(steps == 3 * n + n * (n - 1) / 2 + (d.level == 3 ? 1 : 0));
        counter += steps;
        expected += steps;
    }
    return 0;
}
