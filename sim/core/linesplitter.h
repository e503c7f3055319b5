#pragma once

#include <string>
#include <string_view>

namespace sim {

// Cuts a byte stream into LF-terminated lines; a CR before the LF is dropped.
// Scans each byte once, so a line of hundreds of kilobytes arriving in many
// pieces costs no more than one arriving whole.
class LineSplitter
{
public:
    void feed(std::string_view bytes) { buffer.append(bytes.data(), bytes.size()); }
    // The next complete line, without its terminator; false when none is complete.
    bool next(std::string *line);
    std::size_t pending() const { return buffer.size() - consumed; }

private:
    std::string buffer;
    std::size_t consumed = 0; // bytes of buffer already handed out as lines
    std::size_t scanned = 0;  // bytes of buffer known to hold no LF
};

} // namespace sim
