// Factory-table download from the bench's module on a pseudo-terminal:
//  1. parse throughput (rows/s) of SerialCal::readCoefficients, against a raw read
//     of the same stream that parses nothing;
//  2. with the bench paced at 115200 baud, the download time against the line-rate
//     limit bytes * 10 / 115200 s.
// Usage: bm_coefficientstream [repeats]

#include "module/serialcal.h"
#include "sim/core/modulemodel.h"
#include "sim/core/moduleserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// The raw read sends this; SerialCal is asked for the same table below, and the two must stay
// alike for the ratio to mean anything.
const char kRequest[] = ":COEFF:GET? FACTORY P1_OPEN";

// The model's lines plus CR LF for each. rawSeconds demands exactly this many bytes, so the count
// must match what the server puts on the wire.
std::size_t streamBytes(sim::ModuleModel &model)
{
    std::size_t n = 0;
    for (const std::string &l : sim::ModuleServer::respond(model, kRequest))
        n += l.size() + 2;
    return n;
}

// The same request and stream over a plain descriptor, only looking for the END line.
double rawSeconds(const std::string &path, std::size_t expectBytes)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return -1;
    termios tio{};
    tcgetattr(fd, &tio);
    // Raw mode: echo or CR/LF translation by the terminal layer would change the bytes and the
    // count would not fit.
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    QElapsedTimer t;
    t.start();
    const std::string req = std::string(kRequest) + "\r\n";
    if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) {
        ::close(fd);
        return -1;
    }
    std::string got;
    char buf[65536];
    // Size is tested first, which keeps size - 5 from going below zero before the stream is in.
    // The 5 s limit applies to each wait, not to the whole read.
    while (got.size() < expectBytes || got.compare(got.size() - 5, 5, "END\r\n") != 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, std::size_t(n));
    }
    const double s = t.nsecsElapsed() / 1e9;
    ::close(fd);
    // Missing or surplus bytes both make the run a failure.
    return got.size() == expectBytes ? s : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("quellix.module.warning=false"));
    // At least 1, so both best times are real measurements; text that is no number counts as 0 and
    // becomes 1.
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

    sim::ModuleModel model(1);
    sim::ModuleServer server(model);
    std::string err;
    if (!server.startPty(&err)) {
        std::fprintf(stderr, "pty: %s\n", err.c_str());
        return 1;
    }
    const std::size_t bytes = streamBytes(model);

    double rawBest = 1e9;
    for (int i = 0; i < repeats; ++i) {
        const double s = rawSeconds(server.slavePath(), bytes);
        if (s < 0) {
            std::fprintf(stderr, "raw read of the stream failed\n");
            return 1;
        }
        rawBest = std::min(rawBest, s);
    }

    // Opened after the raw reads have closed their descriptors; two readers on one terminal would
    // share out the bytes between them.
    SerialCal cal;
    if (!cal.open(QString::fromStdString(server.slavePath())))
        return 1;
    double best = 1e9;
    int rows = 0;
    for (int i = 0; i < repeats; ++i) {
        QElapsedTimer t;
        t.start();
        rows = cal.readCoefficients(QStringLiteral("FACTORY"), QStringLiteral("P1_OPEN")).size();
        best = std::min(best, t.nsecsElapsed() / 1e9);
    }
    if (rows != sim::ModuleModel::kRows) {
        std::fprintf(stderr, "download gave %d rows\n", rows);
        return 1;
    }
    std::printf("unpaced: %d rows, %zu bytes, best of %d\n", rows, bytes, repeats);
    std::printf("  SerialCal::readCoefficients  %.3f ms  %.0f rows/s\n", best * 1e3, rows / best);
    std::printf("  raw read, no parsing          %.3f ms  %.0f rows/s\n", rawBest * 1e3, rows / rawBest);
    std::printf("  ratio download/raw            %.2f\n", best / rawBest);

    const int baud = 115200;
    // Pacing starts only now, as it would swamp the parse cost measured above.
    model.applyFault("baud", std::to_string(baud));
    QElapsedTimer t;
    t.start();
    rows = cal.readCoefficients(QStringLiteral("FACTORY"), QStringLiteral("P1_OPEN")).size();
    const double paced = t.nsecsElapsed() / 1e9;
    // Ten bits per byte with the start and stop bit: 11,520 bytes take 1 s. A ratio of 1.05 means
    // 5 % more than the line alone needs.
    const double limit = bytes * 10.0 / baud;
    std::printf("paced at %d baud: %d rows\n", baud, rows);
    std::printf("  download time                 %.3f s\n", paced);
    std::printf("  line-rate limit bytes*10/baud %.3f s\n", limit);
    std::printf("  ratio                         %.3f\n", paced / limit);
    return 0;
}
