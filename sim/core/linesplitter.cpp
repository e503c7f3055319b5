/*
 * Cuts lines out of the buffer that feed() fills; consumed and scanned mark how far bytes were
 * handed out and searched.
 */
#include "sim/core/linesplitter.h"

namespace sim {

bool LineSplitter::next(std::string *line)
{
    const std::size_t lf = buffer.find('\n', scanned);
    if (lf == std::string::npos) {
        scanned = buffer.size();
        if (consumed > 0 && consumed == buffer.size()) {
            buffer.clear();
            consumed = scanned = 0;
        }
        return false;
    }
    std::size_t end = lf;
    // Without end > consumed, an LF at offset 0 would read before the buffer.
    if (end > consumed && buffer[end - 1] == '\r')
        --end;
    line->assign(buffer, consumed, end - consumed);
    consumed = scanned = lf + 1;
    // Compact once the handed-out part dominates, keeping appends amortised.
    if (consumed > 65536 && consumed * 2 > buffer.size()) {
        buffer.erase(0, consumed);
        consumed = scanned = 0;
    }
    return true;
}

} // namespace sim
