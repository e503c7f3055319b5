// The Siglent channel probe (its own raw TCP connection) against a peer on loopback that
// answers each request with the next chunk of the input (chunks separated by 0xFF). No crash,
// no wait beyond the probe's own, probed channels 1..8 ascending. Slow by nature: every
// channel without a complete answer costs the probe's 800 ms silence.

#include "fuzz/loopbackpeer.h"
#include "survey/instrumentreader.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr char kHost[] = "127.0.140.52";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzpeer::StreamPeer peer(kHost, fuzzpeer::StreamPeer::Framing::Lines, fuzzpeer::splitAt(data, size, 0xff));
    if (!peer.ok())
        return 0;
    const QVector<int> channels = probeSiglentChannels(QString::fromLatin1(kHost), peer.port());
    for (int i = 0; i < channels.size(); ++i)
        if (channels.at(i) < 1 || channels.at(i) > 8 || (i > 0 && channels.at(i) <= channels.at(i - 1)))
            std::abort();
    return 0;
}
