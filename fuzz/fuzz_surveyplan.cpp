// Any bytes as the replies of one instrument read, one reply per LF, composed into a plan by the
// reader's own survey functions: no crash, no overflow, and every item keeps the plan's rules
// (ports ascending, unique, 1..4, never empty; step bases that add up). Inputs up to 300 KB.

#include "link/scpi.h"
#include "survey/channelsurvey.h"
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

// The channel probe answers over a link of its own; here it reads its points replies too.
QVector<int> probed(Replies &r)
{
    QVector<int> found;
    for (int b = 1; b <= 8; ++b) {
        if (replyInt(r.take()) > 0)
            found.append(b);
        else if (!found.isEmpty())
            break;
    }
    return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 300 * 1024)
        return 0;
    const bool siglent = data[0] & 1;
    Replies r{QByteArray(reinterpret_cast<const char *>(data + 1), int(size - 1)).split('\n')};
    const SurveyAsk ask = [&r](const QString &) { return r.take(); };
    const ChannelPorts map = siglent ? siglentChannelPorts(probed(r), ask) : genericChannelPorts(ask);
    const int limit = portLimit(replyInt(r.take()));
    check(limit >= 1 && limit <= kMaxPlausiblePortCount);

    qint64 expected = 0;
    for (const CalItem &item : planItems(map, limit, siglent, ask)) {
        check(std::isfinite(item.startHz) && std::isfinite(item.stopHz));
        check(item.level >= 0 && item.level <= 3);
        const QVector<int> &ports = item.ports;
        check(!ports.isEmpty() && ports.size() <= kModulePorts);
        for (int i = 0; i < ports.size(); ++i)
            check(ports.at(i) >= 1 && ports.at(i) <= kModulePorts && (i == 0 || ports.at(i) > ports.at(i - 1)));
        check(item.stepBase == expected);
        const int steps = itemStepCount(ports.size(), item.level);
        const qint64 n = ports.size();
        check(steps == 3 * n + n * (n - 1) / 2 + (item.level == 3 ? 1 : 0));
        expected += steps;
    }
    return 0;
}
