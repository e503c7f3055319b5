// Cost of one 10001-point coefficient-array command on the bench: parsed and stored
// in-process, and sent whole over the raw socket; next to it, the same text parsed
// the naive way (QByteArray split + toDouble) as the peer to compare with.

#include "sim/core/bench.h"
#include "sim/core/rawscpiserver.h"
#include "sim/core/scpisession.h"
#include "tests/support/testnet.h"

#include <QByteArray>
#include <QList>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

std::string arrayCommand(int points)
{
    std::string cmd = ":SENS1:CORR:COEF ES,1,1";
    char buf[64];
    for (int k = 0; k < points; ++k) {
        std::snprintf(buf, sizeof buf, ",%.9e,%.9e", 0.1 + 1e-5 * k, -0.2 + 3e-6 * k);
        cmd += buf;
    }
    return cmd;
}

sim::VnaConfig config()
{
    sim::VnaConfig cfg;
    std::string err;
    sim::presetConfig("generic-2port", &cfg, &err);
    return cfg;
}

void BM_SessionParsesArray(benchmark::State &state)
{
    sim::Bench bench(config());
    sim::ScpiSession session(bench);
    session.handle(":SENS1:CORR:COEF:METH:SOLT1 1");
    const std::string cmd = arrayCommand(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(session.handle(cmd));
        bench.clearCommandLog(); // the log keeps every command; keep it from growing
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cmd.size()));
}
BENCHMARK(BM_SessionParsesArray)->Arg(10001)->Unit(benchmark::kMillisecond);

void BM_NaiveQtSplit(benchmark::State &state)
{
    const QByteArray cmd = QByteArray::fromStdString(arrayCommand(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        const QList<QByteArray> parts = cmd.mid(cmd.indexOf(' ') + 1).split(',');
        std::vector<double> values;
        for (int i = 3; i < parts.size(); ++i)
            values.push_back(parts[i].toDouble());
        benchmark::DoNotOptimize(values.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cmd.size()));
}
BENCHMARK(BM_NaiveQtSplit)->Arg(10001)->Unit(benchmark::kMillisecond);

// Whole command over loopback to the raw server, answered by *OPC? once stored.
void BM_RawSocketUpload(benchmark::State &state)
{
    sim::Bench bench(config());
    sim::RawScpiServer server(bench);
    std::string err;
    if (!server.listen(testAddress(10, 40).toStdString(), 0, &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server.port());
    ::inet_pton(AF_INET, qPrintable(testAddress(10, 40)), &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    const std::string head = ":SENS1:CORR:COEF:METH:SOLT1 1\n";
    sim::sendAll(fd, head.data(), head.size());
    const std::string cmd = arrayCommand(static_cast<int>(state.range(0))) + "\n*OPC?\n";
    char reply[16];
    for (auto _ : state) {
        sim::sendAll(fd, cmd.data(), cmd.size());
        if (::recv(fd, reply, sizeof reply, 0) <= 0) {
            state.SkipWithError("no reply");
            break;
        }
        bench.clearCommandLog(); // the log keeps every command; keep it from growing
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cmd.size()));
    ::close(fd);
    server.stop();
}
BENCHMARK(BM_RawSocketUpload)->Arg(10001)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
