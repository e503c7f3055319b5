// Throughput of the solvers and coefficient-array conversions, then scikit-rf's OnePort side by
// side with solveOnePort on the same data (ratio printed at the end).

#include "engine/coefficientarrays.h"
#include "engine/errorterms.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#ifdef __GLIBC__
// Counting every heap allocation of the process (Qt containers use malloc, not operator new),
// so the "allocs/call" counter shows that the hot loops allocate per call, never per point.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
// Constant-initialised, so it already works for allocations made before main. Relaxed order is
// enough because the counter is only a tally and no other data is published through it.
static std::atomic<long> g_allocations{0};
// Defined in the executable, this takes the place of the library's malloc for the whole process.
// It must forward to __libc_malloc, since a call to malloc here would recurse. free is not
// replaced, because the blocks still come from glibc's own heap.
extern "C" void *malloc(size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
// Counts one per call, even when the block grows in place, so a container that grows step by step
// shows up in the tally.
extern "C" void *realloc(void *p, size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
static long allocations() { return g_allocations.load(std::memory_order_relaxed); }
#else
// Without glibc nothing is counted, so "allocs/call" reads 0 there whatever the solvers do.
static long allocations() { return 0; }
#endif

namespace {

// Over the trace x runs from 0 to 1: the magnitude falls by a tenth and the phase turns by `spin`
// radians. With mag 0.9 the first point has magnitude 0.9 and the last 0.81. A single point takes
// x = 0, which avoids dividing by zero.
Trace smoothTrace(int n, double mag, double phase0, double spin)
{
    Trace t;
    t.reserve(n);
    for (int i = 0; i < n; ++i) {
        const double x = n > 1 ? double(i) / (n - 1) : 0.0;
        t.append(std::polar(mag * (1.0 - 0.1 * x), phase0 + spin * x));
    }
    return t;
}

struct OnePortData
{
    Trace mOpen, mShort, mLoad, gOpen, gShort, gLoad;
};

// Picks the error terms first and derives the measured traces from them, so the solver works on
// consistent data with a known kind of solution.
OnePortData makeOnePort(int n)
{
    OnePortData d;
    const Trace ed = smoothTrace(n, 0.1, 0.5, 6), es = smoothTrace(n, 0.2, -1, 4), er = smoothTrace(n, 0.9, 0, -9);
    d.gOpen = smoothTrace(n, 1.0, 0.0, -0.8);
    d.gShort = smoothTrace(n, -1.0, 0.0, -0.9);
    d.gLoad = smoothTrace(n, 0.03, 1.0, 40);
    for (int i = 0; i < n; ++i) {
        // The one-port error model, applied forwards. With |es| at most 0.2 and reflections of
        // magnitude at most 1, the denominator stays at 0.8 or more, so no point blows up.
        const auto m = [&](Complex g) { return ed[i] + er[i] * g / (1.0 - es[i] * g); };
        d.mOpen.append(m(d.gOpen[i]));
        d.mShort.append(m(d.gShort[i]));
        d.mLoad.append(m(d.gLoad[i]));
    }
    return d;
}

// Call it after the timing loop, when iterations() is final. Items are points, so the reported
// rate is points per second: 1000 iterations of 1601 points count as 1601000 items.
void reportPerCall(benchmark::State &state, long allocs)
{
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["allocs/call"] = double(allocs) / double(state.iterations());
}

void BM_SolveOnePort(benchmark::State &state)
{
    const OnePortData d = makeOnePort(int(state.range(0)));
    Trace ed, es, er;
    // One untimed call first, so the output traces already hold a result when counting starts and
    // their first fill is not charged to the loop.
    solveOnePort(d.mOpen, d.mShort, d.mLoad, d.gOpen, d.gShort, d.gLoad, ed, es, er);
    const long before = allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(solveOnePort(d.mOpen, d.mShort, d.mLoad, d.gOpen, d.gShort, d.gLoad, ed, es, er));
        // DoNotOptimize covers only the return value; this makes the compiler treat the writes to
        // the output traces as observed too.
        benchmark::ClobberMemory();
    }
    reportPerCall(state, allocations() - before);
}
BENCHMARK(BM_SolveOnePort)->Arg(201)->Arg(1601)->Arg(10001);

struct ThroughData
{
    Trace refl, trans, ed, es, er, t11, t21, t12, t22, el, et;
};

// These curves are chosen independently rather than derived from a model as in makeOnePort, so
// they serve for timing and not for checking results. `et` stays empty until a benchmark fills it.
ThroughData makeThrough(int n)
{
    ThroughData d;
    d.refl = smoothTrace(n, 0.3, 0.2, 5);
    d.trans = smoothTrace(n, 0.7, -0.3, -12);
    d.ed = smoothTrace(n, 0.1, 0.5, 6);
    d.es = smoothTrace(n, 0.2, -1, 4);
    d.er = smoothTrace(n, 0.9, 0, -9);
    d.t11 = smoothTrace(n, 0.1, 0.3, 4);
    d.t21 = smoothTrace(n, 0.85, 0, -10);
    d.t12 = d.t21;
    d.t22 = smoothTrace(n, 0.08, -1, 3);
    d.el = smoothTrace(n, 0.15, 0.7, 2);
    return d;
}

void BM_SolveLoadMatch(benchmark::State &state)
{
    ThroughData d = makeThrough(int(state.range(0)));
    solveLoadMatch(d.refl, d.ed, d.es, d.er, d.t11, d.t21, d.t12, d.t22, d.el);
    const long before = allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(solveLoadMatch(d.refl, d.ed, d.es, d.er, d.t11, d.t21, d.t12, d.t22, d.el));
        benchmark::ClobberMemory();
    }
    reportPerCall(state, allocations() - before);
}
BENCHMARK(BM_SolveLoadMatch)->Arg(1601)->Arg(10001);

void BM_SolveTransmission(benchmark::State &state)
{
    ThroughData d = makeThrough(int(state.range(0)));
    solveTransmission(d.trans, d.t11, d.t21, d.t12, d.t22, d.es, d.el, d.et);
    const long before = allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(solveTransmission(d.trans, d.t11, d.t21, d.t12, d.t22, d.es, d.el, d.et));
        benchmark::ClobberMemory();
    }
    reportPerCall(state, allocations() - before);
}
BENCHMARK(BM_SolveTransmission)->Arg(1601)->Arg(10001);

void BM_ResponseTracking(benchmark::State &state)
{
    ThroughData d = makeThrough(int(state.range(0)));
    responseTracking(d.trans, d.t21, d.et);
    const long before = allocations();
    for (auto _ : state) {
        // No return value is consumed here, so the ClobberMemory below is what keeps the stored
        // result from being treated as unused.
        responseTracking(d.trans, d.t21, d.et);
        benchmark::ClobberMemory();
    }
    reportPerCall(state, allocations() - before);
}
BENCHMARK(BM_ResponseTracking)->Arg(10001);

// A THROUGH-sized table: 1202 rows of four complex values from 10 MHz to 9 GHz.
CoefTable makeTable(int rows)
{
    CoefTable table;
    table.reserve(rows);
    for (int r = 0; r < rows; ++r) {
        // Even steps with both ends included, about 7.49 MHz apart for 1202 rows. `rows` must be
        // at least 2, or the division is by zero.
        const double f = 1e7 + (9e9 - 1e7) * r / (rows - 1);
        table.append(CoefRow{f, std::cos(f / 1e9), std::sin(f / 1e9), 0.9, -0.1, 0.9, -0.1, 0.05, 0.02});
    }
    return table;
}

void BM_InterpolateCoefficients(benchmark::State &state)
{
    const CoefTable table = makeTable(1202);
    const int n = int(state.range(0));
    // The axis runs from 100 MHz to 8 GHz, inside the table's range, so each point has table rows
    // on both sides. With 10001 points the step is 790 kHz, which puts nine or ten points between
    // neighbouring rows.
    FrequencyAxis axis;
    for (int i = 0; i < n; ++i)
        axis.append(1e8 + (8e9 - 1e8) * i / (n - 1));
    const long before = allocations();
    for (auto _ : state) {
        // The result is a new trace in each pass, so its own storage is part of the allocation
        // count, unlike the solvers' reused outputs.
        Trace t = interpolateCoefficients(table, axis, 1);
        benchmark::DoNotOptimize(t.data());
    }
    reportPerCall(state, allocations() - before);
}
BENCHMARK(BM_InterpolateCoefficients)->Arg(10001);

void BM_CoefficientCommand(benchmark::State &state)
{
    const Trace values = smoothTrace(int(state.range(0)), 0.9, 0.1, -30);
    const long before = allocations();
    // Keeps the length of the last command; the input never changes, so it stands for each pass.
    std::size_t chars = 0;
    for (auto _ : state) {
        const QString cmd = coefficientCommand(1, QStringLiteral("ER"), 2, 2, values);
        chars = std::size_t(cmd.size());
        benchmark::DoNotOptimize(cmd.constData());
    }
    reportPerCall(state, allocations() - before);
    state.counters["chars"] = double(chars);
}
BENCHMARK(BM_CoefficientCommand)->Arg(10001);

// The first word becomes the name and the rest become numbers. A word that is not a number becomes
// 0, and so does the empty word between two adjacent spaces.
QVector<double> parseNumbers(const QByteArray &line, QByteArray &name)
{
    const QList<QByteArray> parts = line.trimmed().split(' ');
    name = parts.value(0);
    QVector<double> v;
    for (int i = 1; i < parts.size(); ++i)
        v.append(parts[i].toDouble());
    return v;
}

// scikit-rf's OnePort and solveOnePort on identical data, timed in this run.
void compareWithScikitRf(int points)
{
    // The folder is deleted when this function returns, so the script's data has to be read before
    // then.
    QTemporaryDir dir;
    const QString data = dir.filePath("oneport.txt");
    QProcess py;
    py.start("/usr/bin/python3", {QStringLiteral(SKRF_TIMING_SCRIPT), data, QString::number(points)});
    // Also false when the script could not be started. The kill below matters for one still
    // running after three minutes.
    if (!py.waitForFinished(180000) || py.exitCode() != 0) {
        py.kill();
        std::printf("scikit-rf comparison skipped: %s\n",
                    qPrintable(QString::fromLocal8Bit(py.readAllStandardError()).trimmed()));
        return;
    }
    double skrfRate = 0.0;
    // The label with its trailing space is 26 characters, hence mid(26). Without such a line the
    // rate stays 0 and the comparison is skipped.
    for (const QByteArray &line : py.readAllStandardOutput().split('\n'))
        if (line.startsWith("SKRF_ONEPORT_POINTS_PER_S "))
            skrfRate = line.mid(26).trimmed().toDouble();

    QFile f(data);
    if (skrfRate <= 0.0 || !f.open(QIODevice::ReadOnly)) {
        std::printf("scikit-rf comparison skipped: no timing or data from the script\n");
        return;
    }
    QHash<QByteArray, Trace> traces;
    while (!f.atEnd()) {
        QByteArray name;
        const QVector<double> v = parseNumbers(f.readLine(), name);
        Trace t;
        // Numbers are taken in pairs, real then imaginary; an odd one at the end is dropped, so
        // five numbers give two points.
        for (int i = 0; i + 1 < v.size(); i += 2)
            t.append(Complex(v[i], v[i + 1]));
        traces.insert(name, t);
    }
    Trace ed, es, er;
    const auto solve = [&] {
        return solveOnePort(traces["meas_open"], traces["meas_short"], traces["meas_load"], traces["ref_open"],
                            traces["ref_short"], traces["ref_load"], ed, es, er);
    };
    // A name absent from the file yields an empty trace through operator[], so the size is checked
    // as well as the return value.
    if (!solve() || ed.size() != points) {
        std::printf("scikit-rf comparison skipped: solveOnePort failed on the script's data\n");
        return;
    }
    using Clock = std::chrono::steady_clock;
    double best = HUGE_VAL;
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    // At least three runs and at least half a second: a 1 ms solve repeats about 500 times, a 1 s
    // solve three times. The fastest run counts, as the least disturbed by other load.
    for (int runs = 0; runs < 3 || Clock::now() < deadline; ++runs) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(solve());
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    const double ourRate = points / best;
    std::printf("OnePort on %d points: scikit-rf %.4g points/s, solveOnePort %.4g points/s, ratio %.1f\n",
                points, skrfRate, ourRate, ourRate / skrfRate);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs after the benchmarks whatever filter was given, and a skipped comparison leaves the
    // exit status at 0.
    compareWithScikitRf(10001);
    return 0;
}
