// Any bytes as the replies of one instrument read, one reply per LF, composed into a plan by the
// reader's own survey functions: no crash, no overflow, and every item keeps the plan's rules
// (ports ascending, unique, 1..4, never empty; step bases that add up). Inputs up to 300 KB.

#include "fuzz/planrules.h"
#include "link/scpi.h"
#include "survey/channelsurvey.h"
#include "survey/surveyparsers.h"

#include <QList>
#include <QMap>

#include <cstdint>
#include <cstdlib>

namespace {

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
    FUZZ_CHECK(limit >= 1 && limit <= kMaxPlausiblePortCount);

    planrules::checkItems(planItems(map, limit, siglent, ask));
    return 0;
}
