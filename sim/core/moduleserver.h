#pragma once

#include "sim/core/modulemodel.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// The module's line dialogue, served on a pseudo-terminal master (or any stream
// descriptor) from a thread of its own.
class ModuleServer
{
public:
    explicit ModuleServer(ModuleModel &model);
    ~ModuleServer();
    ModuleServer(const ModuleServer &) = delete;
    ModuleServer &operator=(const ModuleServer &) = delete;

    // Makes a raw pseudo-terminal and serves on its master; the program opens slavePath().
    bool startPty(std::string *err = nullptr);
    // Serves on a descriptor it takes over (e.g. one end of a socketpair).
    bool startFd(int fd);
    std::string slavePath() const { return slave; }
    void stop();

    // The reply lines (without terminators) to one received command line, faults
    // applied except pacing. Also logs the command in the model. `unplug`: the module
    // disappears once these lines are out.
    static std::vector<std::string> respond(ModuleModel &model, const std::string &line, bool *unplug = nullptr);

private:
    void run();
    void handleLine(const std::string &line);
    bool writeAll(const std::string &bytes);
    void unplugNow();

    ModuleModel &model;
    int fd = -1;
    int slaveFd = -1; // kept open: reading a master without an open slave fails with EIO
    std::string slave;
    std::atomic<bool> stopping{false};
    std::thread thread;
    // pacing of the current reply
    std::chrono::steady_clock::time_point paceStart;
    std::size_t pacedBytes = 0;
};

} // namespace sim
