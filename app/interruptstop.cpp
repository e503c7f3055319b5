#include "app/interruptnote.h"
#include "app/interruptstop.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace {

// Every line ever published stays allocated, so a handler that took the pointer never reads
// freed memory; a run sets a handful. Written from one thread only.
std::vector<std::unique_ptr<char[]>> kept;
std::atomic<const char *> note{nullptr};

} // namespace

void InterruptStop::setLeftChanged(const std::string &line)
{
    auto text = std::make_unique<char[]>(line.size() + 2);
    std::memcpy(text.get(), line.data(), line.size());
    text[line.size()] = '\n';
    text[line.size() + 1] = '\0';
    note.store(text.get());
    kept.push_back(std::move(text));
}

const char *interruptNote()
{
    return note.load();
}

std::string calibrationLeftChanged(const std::string &moduleFound)
{
    std::string line = "interrupted again: ending at once, without putting back what the run changed; the "
                       "VNA channel's settings (sweep, trigger, traces, correction) and the Quellix port "
                       "states may be left changed -- check both";
    if (!moduleFound.empty())
        line += " (the Quellix ports were found at " + moduleFound + ")";
    return line;
}
