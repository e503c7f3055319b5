// quellix-sim: the simulated bench (VNA and calibration module in one process).
// Usage and the control channel are described in sim/README.md.

#include "sim/core/bench.h"
#include "sim/core/controlchannel.h"
#include "sim/core/moduleserver.h"
#include "sim/core/portmapper.h"
#include "sim/core/rawscpiserver.h"
#include "sim/core/scpiparse.h"
#include "sim/core/vnaconfig.h"
#include "sim/core/vxi11server.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <pthread.h>
#include <string>
#include <utility>
#include <vector>

namespace {

// Holds the command line as given, before any of it is applied. Empty strings mean the option was
// absent, which buildConfig relies on to choose its defaults. sweepTimeSet is separate because 0
// is an accepted sweep time and could not double as "not given".
struct Options
{
    std::string addr;
    unsigned short scpiPort = 5025;
    unsigned short controlPort = 0;
    std::string dialect;
    std::string preset;
    std::string configFile;
    unsigned seed = 1;
    bool sweepTimeSet = false;
    double sweepTime = 0;
    bool modulePty = false;
    bool vxi11 = false;
    bool portmapper = false;
    std::vector<std::pair<std::string, std::string>> faults;
};

void usage(std::FILE *to)
{
    std::fprintf(to,
                 "usage: quellix-sim --addr A [--scpi-port P] [--dialect generic|siglent]\n"
                 "                   [--preset NAME | --config FILE.json] [--seed N] [--sweep-time S]\n"
                 "                   [--control-port N] [--module-pty] [--vxi11] [--portmapper]\n"
                 "                   [--cabling I:M,...] [--fault NAME[=VALUE]]...   |   --list-presets\n");
}

// Writes *port only on success, so a rejected value leaves the default in place. The range is
// checked while the number is still a long: 65536 narrowed first would turn into 0 and pass.
bool portValue(const std::string &text, unsigned short *port)
{
    long n = 0;
    if (!sim::parseInteger(text, &n) || n < 0 || n > 65535)
        return false;
    *port = static_cast<unsigned short>(n);
    return true;
}

// Returns 0 to go on, otherwise the exit status.
int parseOptions(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument whatever it looks like, even one starting with dashes, and
        // advances i so that the loop does not read it again as an option.
        auto value = [&](std::string *out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quellix-sim: %s needs a value\n", a.c_str());
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        long n = 0;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            // Negative means "done, nothing wrong": main turns it into exit status 0, while 0
            // itself has to mean "go on".
            return -1;
        } else if (a == "--list-presets") {
            for (const std::string &p : sim::presetNames())
                std::printf("%s\n", p.c_str());
            return -1;
        } else if (a == "--addr") {
            if (!value(&o->addr))
                return 2;
        } else if (a == "--scpi-port" || a == "--control-port") {
            if (!value(&v) || !portValue(v, a == "--scpi-port" ? &o->scpiPort : &o->controlPort)) {
                std::fprintf(stderr, "quellix-sim: bad %s\n", a.c_str());
                return 2;
            }
        } else if (a == "--dialect") {
            if (!value(&o->dialect) || (o->dialect != "generic" && o->dialect != "siglent")) {
                std::fprintf(stderr, "quellix-sim: --dialect generic|siglent\n");
                return 2;
            }
        } else if (a == "--preset") {
            if (!value(&o->preset))
                return 2;
        } else if (a == "--config") {
            if (!value(&o->configFile))
                return 2;
        } else if (a == "--seed") {
            if (!value(&v) || !sim::parseInteger(v, &n) || n < 0 || n > 0xffffffffL) {
                std::fprintf(stderr, "quellix-sim: bad --seed\n");
                return 2;
            }
            o->seed = static_cast<unsigned>(n);
        } else if (a == "--sweep-time") {
            // The negated comparison also turns away NaN, for which a plain "less than 0" test
            // would be false.
            if (!value(&v) || !sim::parseNumber(v, &o->sweepTime) || !(o->sweepTime >= 0)) {
                std::fprintf(stderr, "quellix-sim: bad --sweep-time\n");
                return 2;
            }
            o->sweepTimeSet = true;
        } else if (a == "--fault") {
            if (!value(&v))
                return 2;
            const std::size_t eq = v.find('=');
            // Splits at the first '=' only, so "a=b=c" gives name "a" and value "b=c". Without '='
            // the npos length makes substr return the whole text, and the value stays empty. Names
            // are not checked here; main does that when it applies them.
            o->faults.emplace_back(v.substr(0, eq), eq == std::string::npos ? "" : v.substr(eq + 1));
        } else if (a == "--cabling") {
            if (!value(&v))
                return 2;
            // Cabling travels as an ordinary fault entry, so it is applied in command-line order
            // with the others and a bad value is reported by the same check in main.
            o->faults.emplace_back("module-cabling", v);
        } else if (a == "--module-pty") {
            o->modulePty = true;
        } else if (a == "--vxi11") {
            o->vxi11 = true;
        } else if (a == "--portmapper") {
            o->portmapper = true;
        } else {
            std::fprintf(stderr, "quellix-sim: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (o->addr.empty()) {
        usage(stderr);
        return 2;
    }
    // buildConfig looks at the configuration file first and would silently ignore a preset given
    // beside it.
    if (!o->preset.empty() && !o->configFile.empty()) {
        std::fprintf(stderr, "quellix-sim: --preset and --config exclude each other\n");
        return 2;
    }
    return 0;
}

// Builds the configuration in layers: a file or a preset as the base, then the options that
// override single settings of it. Returns false with the loader's message in *err.
bool buildConfig(const Options &o, sim::VnaConfig *cfg, std::string *err)
{
    if (!o.configFile.empty()) {
        if (!sim::loadConfigJson(o.configFile, cfg, err))
            return false;
    } else {
        // An explicit preset wins; otherwise the dialect picks the matching two-port one, and with
        // neither option it is "generic-2port".
        const std::string name = !o.preset.empty() ? o.preset
            : o.dialect == "siglent"                ? "siglent-2port"
                                                    : "generic-2port";
        if (!sim::presetConfig(name, cfg, err))
            return false;
    }
    // Runs after loading, so that --dialect overrides what the file or preset says. Without the
    // option the loaded setting stands.
    if (!o.dialect.empty())
        cfg->siglent = o.dialect == "siglent";
    if (o.sweepTimeSet)
        for (sim::ChannelConfig &c : cfg->channels)
            c.sweepTime = o.sweepTime;
    return true;
}

} // namespace

// Exit status 2 stands for a bad option, configuration or fault, 1 for a listener or pty that
// could not start, and 0 for help, the preset list or a stop by signal.
int main(int argc, char **argv)
{
    Options opt;
    if (int rc = parseOptions(argc, argv, &opt))
        return rc < 0 ? 0 : rc;

    sim::VnaConfig cfg;
    std::string err;
    if (!buildConfig(opt, &cfg, &err)) {
        std::fprintf(stderr, "quellix-sim: %s\n", err.c_str());
        return 2;
    }

    // Every thread inherits this mask, so the signals reach only the sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Has to come before anything that may start a thread, since a thread takes its mask at
    // creation. A blocked signal stays pending, so a SIGTERM arriving during start-up is still
    // picked up by sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the client has closed would otherwise end the whole process;
    // ignored, the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);

    sim::Bench bench(cfg, opt.seed);
    sim::Vxi11Server vxi(sim::benchSessions(bench));
    // Faults are set before any port listens, so the first client already meets them. The prefix
    // decides the receiver: "vxi11-" names go to the VXI-11 server, even when --vxi11 is absent,
    // and the rest to the bench.
    for (const auto &f : opt.faults) {
        if (f.first.compare(0, 6, "vxi11-") == 0) {
            // An empty value counts as no value here, so "NAME=" and "NAME" are the same for these
            // switches.
            if (!vxi.setFault(f.first, f.second, !f.second.empty())) {
                std::fprintf(stderr, "quellix-sim: --fault %s: unknown fault or bad value\n",
                             f.first.c_str());
                return 2;
            }
            continue;
        }
        if (!bench.setFault(f.first, f.second, &err)) {
            std::fprintf(stderr, "quellix-sim: --fault %s: %s\n", f.first.c_str(),
                         err.empty() ? "unknown fault" : err.c_str());
            return 2;
        }
    }

    sim::RawScpiServer scpi(bench);
    if (!scpi.listen(opt.addr, opt.scpiPort, &err)) {
        std::fprintf(stderr, "quellix-sim: SCPI socket: %s\n", err.c_str());
        return 1;
    }
    sim::ControlChannel control(bench);
    if (!control.listen(opt.addr, opt.controlPort, &err)) {
        std::fprintf(stderr, "quellix-sim: control channel: %s\n", err.c_str());
        return 1;
    }

    // These starting values are what the ready line shows for a part that was not asked for: port
    // 0, and "-" for the pty.
    unsigned short vxi11Port = 0;
    unsigned short pmapPort = 0;
    std::string ptyPath = "-";
    sim::ModuleServer moduleServer(bench.module());
    if (opt.modulePty) {
        if (!moduleServer.startPty(&err)) {
            std::fprintf(stderr, "quellix-sim: module pty: %s\n", err.c_str());
            return 1;
        }
        ptyPath = moduleServer.slavePath();
    }
    if (opt.vxi11) {
        if (!vxi.listen(opt.addr, 0, &err)) {
            std::fprintf(stderr, "quellix-sim: VXI-11 core channel: %s\n", err.c_str());
            return 1;
        }
        vxi11Port = vxi.port();
    }
    // The port is looked up at each call rather than copied, so the answer follows the server's
    // current state and faults. The lambda holds vxi by reference, which works because vxi is
    // declared earlier and therefore destroyed later.
    sim::Portmapper portmapper([&vxi](uint32_t program, uint32_t version, uint32_t protocol) {
        return vxi.registeredPort(program, version, protocol);
    });
    if (opt.portmapper) {
        if (!portmapper.listen(opt.addr, sim::Portmapper::kDefaultPort, &err)) {
            std::fprintf(stderr, "quellix-sim: portmapper: %s\n", err.c_str());
            return 1;
        }
        pmapPort = portmapper.port();
    }

    // Printed only once every requested part has started, so whoever launched the process can
    // connect after reading it. The ports come from the servers and not from the options, because
    // the control port defaults to 0 and the VXI-11 one is requested as 0.
    std::printf("QUELLIX-SIM READY addr=%s scpi=%u control=%u vxi11=%u pmap=%u pty=%s\n",
                opt.addr.c_str(), scpi.port(), control.port(), vxi11Port, pmapPort, ptyPath.c_str());
    // Into a pipe stdout is fully buffered, and main blocks next: without the flush the reader
    // would wait for a line that never leaves the buffer.
    std::fflush(stdout);

    int sig = 0;
    // A non-zero return is an error number and not a signal, so the wait is repeated.
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    // The bench is shut down while the servers still exist, since they were built on it. The
    // portmapper stops before vxi because its callback reads that server's port.
    bench.shutdown();
    moduleServer.stop();
    portmapper.stop();
    vxi.stop();
    control.stop();
    scpi.stop();
    return 0;
}
