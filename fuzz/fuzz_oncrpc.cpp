// The RPC and VXI-11 reply codecs on arbitrary peer bytes: no crash, no read past the input,
// and nothing buffered beyond the reply cap whatever the fragment lengths say.
#include "link/oncrpc.h"
#include "link/vxi11client.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks how the stream is cut into reads.
    const size_t step = 1 + data[0] % 17;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));

    oncrpc::RecordReader reader;
    for (int offset = 0; offset < bytes.size(); offset += int(step)) {
        if (reader.feed(bytes.mid(offset, int(step))) != oncrpc::RecordReader::State::NeedMore)
            break;
    }
    if (reader.body().size() > oncrpc::kMaxRecordBytes)
        std::abort();

    int resultsOffset = 0;
    if (oncrpc::checkReplyHeader(reader.body(), 1, &resultsOffset)
        && (resultsOffset < 24 || resultsOffset > reader.body().size()))
        std::abort();
    const DeviceReadResult read = parseDeviceReadResults(bytes);
    if (read.chunk.size() > bytes.size())
        std::abort();
    const oncrpc::GetPortResult port = oncrpc::parseGetPortReply(bytes, 1);
    if (port.status == oncrpc::GetPortResult::Port && bytes.size() < 28)
        std::abort();
    return 0;
}
