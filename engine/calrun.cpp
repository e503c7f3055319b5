#include "engine/calrun.h"

#include "engine/calrules.h"
#include "engine/calworker.h"
#include "engine/coefficientarrays.h"
#include "engine/scpilists.h"
#include "link/scpi.h"
#include "module/factorytables.h"
#include "module/serialcal.h"

#include <QThread>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kConnectTimeoutMs = 15000;
constexpr int kMaxRetries = 6;
constexpr int kLastAttempt = kMaxRetries + 1;
constexpr double kUnchangedLimit = 0.005; // |S| difference that means "same reading"

const char *const kStandards[3] = {ModuleStandard::Open, ModuleStandard::Short,
                                   ModuleStandard::Load};

void sleepMs(int ms)
{
    QThread::msleep(static_cast<unsigned long>(ms));
}

QString fixed(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

QString sParameter(int receiver, int driver)
{
    return QStringLiteral("S%1%2").arg(receiver).arg(driver);
}

QString joinPorts(const QVector<int> &ports)
{
    QStringList parts;
    for (int p : ports)
        parts << QString::number(p);
    return parts.join(QLatin1Char(','));
}

double firstMagnitude(const Trace &t)
{
    return t.isEmpty() ? 0.0 : std::abs(t.first());
}

Trace filled(int n, Complex value)
{
    return Trace(n, value);
}

} // namespace

CalRun::CalRun(CalWorker &worker, const CalJob &job, CalRecord &record,
               std::function<bool()> checkStop)
    : worker(worker), job(job), record(record), stopRequested(std::move(checkStop))
{
}

CalRun::~CalRun()
{
    releaseModule();
    guard.reset(); // restores the recorded settings and closes the link
    if (link)
        link->close();
}

void CalRun::releaseModule()
{
    if (!module)
        return;
    if (moduleStatesRead)
        module->setPortStates(moduleStates);
    module->close();
    module.reset();
}

void CalRun::log(const QString &line)
{
    emit worker.log(line);
}

void CalRun::fail(const QString &error, const QString &reason)
{
    emit worker.error(error);
    worker.finish(false, reason);
}

void CalRun::execute()
{
    if (!prepare())
        return;
    Trace first;
    if (!checkUpdating(first))
        return;
    const bool full = (first.size() == points && job.level != 0) || ports.size() < 2;
    if (full)
        fullPath();
    else
        responsePath();
}

// ---- preparation ----------------------------------------------------------------------------

bool CalRun::prepare()
{
    log(QStringLiteral("Starting electronic calibration ..."));
    if (stopRequested())
        return false;
    return connectAndIdentify() && fixChannelAndCapture() && openModule() && readSweep()
        && prepareInstrument() && readAxisAndPorts() && checkCoverage();
}

bool CalRun::connectAndIdentify()
{
    link = std::make_unique<Scpi>();
    if (!link->open(job.host, job.siclName, job.vxiName, job.socketPort, kConnectTimeoutMs)) {
        fail(QStringLiteral("cannot connect to VNA"), QStringLiteral("VNA connection failed"));
        return false;
    }
    record.transport = link->transportName();
    log(QStringLiteral("VNA via %1").arg(link->transportName()));

    const QString idn = link->query(QStringLiteral("*IDN?"));
    if (idn.trimmed().isEmpty()) {
        fail(QStringLiteral("the instrument did not answer *IDN?; check the connection and try "
                            "again"),
             QStringLiteral("instrument did not identify itself"));
        return false;
    }
    siglent = idn.contains(QLatin1String("Siglent"), Qt::CaseInsensitive);
    record.instrumentIdentity = idn.trimmed();
    record.instrumentSerial = idn.section(QLatin1Char(','), 2, 2).trimmed();
    log(QStringLiteral("VNA: %1").arg(idn));
    if (siglent)
        log(QStringLiteral("instrument dialect: Siglent SNA (reads address the S-parameter "
                           "directly)"));
    return !stopRequested();
}

bool CalRun::fixChannelAndCapture()
{
    if (job.channel >= 1) {
        channel = job.channel;
    } else {
        const int active = link->query(QStringLiteral(":SERV:CHAN:ACTIVE?")).toInt();
        channel = active >= 1 ? active : 1;
    }

    const double stopGHz = link->query(QStringLiteral(":SENS%1:FREQ:STOP?").arg(channel)).toDouble() / 1e9;
    const double startGHz = link->query(QStringLiteral(":SENS%1:FREQ:STAR?").arg(channel)).toDouble() / 1e9;
    const int logPoints = link->query(QStringLiteral(":SENS%1:SWE:POIN?").arg(channel)).toInt();
    log(QStringLiteral("%1 channel %2: %3 points, %4-%5 GHz")
            .arg(siglent ? QStringLiteral("SNA") : QStringLiteral("ENA"))
            .arg(channel)
            .arg(logPoints)
            .arg(fixed(startGHz, 3), fixed(stopGHz, 3)));
    prefix = QStringLiteral(":SENS%1").arg(channel);
    record.channel = channel;

    snapshot = InstrumentSnapshot::capture(*link, channel, siglent);
    guard = std::make_unique<SettingsRestoreGuard>(*link, snapshot, channel);
    return true;
}

bool CalRun::openModule()
{
    module = std::make_unique<SerialCal>();
    if (!module->open(job.serialPort)) {
        module.reset();
        fail(QStringLiteral("cannot open Quellix on ") + job.serialPort,
             QStringLiteral("Quellix open failed"));
        return false;
    }
    record.moduleIdentity = module->identify();
    log(QStringLiteral("Quellix: %1").arg(record.moduleIdentity));
    if (stopRequested())
        return false;
    record.temperatureC = module->temperature();
    record.temperatureStable = module->isTemperatureStable();
    moduleStates = module->portStates();
    moduleStatesRead = true;
    log(QStringLiteral("Quellix port states: %1").arg(moduleStates.join(QStringLiteral(" / "))));
    return true;
}

bool CalRun::readSweep()
{
    points = link->query(prefix + QStringLiteral(":SWE:POIN?")).toInt();
    const double sweepTime = link->query(prefix + QStringLiteral(":SWE:TIME?")).toDouble();
    const double bandwidth = link->query(prefix + QStringLiteral(":BAND:RES?")).toDouble();
    // A nonsense reply must not make the rounding undefined.
    const qint64 ifbw = std::isfinite(bandwidth) && std::abs(bandwidth) < 9.0e18 ? qRound64(bandwidth) : 0;
    const double startMHz = link->query(prefix + QStringLiteral(":FREQ:STAR?")).toDouble() / 1e6;
    const double stopMHz = link->query(prefix + QStringLiteral(":FREQ:STOP?")).toDouble() / 1e6;
    record.points = points;
    record.sweepTimeS = sweepTime;
    record.ifBandwidthHz = ifbw;
    record.startHz = startMHz * 1e6;
    record.stopHz = stopMHz * 1e6;
    log(QStringLiteral("using instrument sweep: %1 points, %2 MHz - %3 MHz, IFBW %4 Hz, %5 "
                       "s/sweep")
            .arg(points)
            .arg(fixed(startMHz, 3), fixed(stopMHz, 3))
            .arg(ifbw)
            .arg(fixed(sweepTime, 3)));

    ioTimeout = ioTimeoutForSweep(sweepTime);
    if (ioTimeout > kConnectTimeoutMs) {
        log(QStringLiteral("sweep %1 s: reopening the VNA link with a %2 s I/O timeout")
                .arg(fixed(sweepTime, 3), fixed(ioTimeout / 1000.0, 0)));
        link->close();
        if (!link->open(job.host, job.siclName, job.vxiName, job.socketPort, ioTimeout)) {
            fail(QStringLiteral("cannot reopen the VNA link with a longer timeout"),
                 QStringLiteral("reconnect failed"));
            return false;
        }
    }

    if (points < 2) {
        fail(QStringLiteral("instrument reports %1 sweep points").arg(points),
             QStringLiteral("bad point count"));
        return false;
    }
    return true;
}

bool CalRun::prepareInstrument()
{
    link->write(prefix + QStringLiteral(":CORR:STAT 0"));
    if (siglent) {
        link->write(QStringLiteral(":TRIG:SOUR INT"));
        link->write(QStringLiteral(":INIT:CONT 1"));
    } else {
        link->write(QStringLiteral(":TRIG:SOUR MAN"));
        link->write(QStringLiteral(":DISP:WIND%1:ACT").arg(channel));
        link->write(QStringLiteral(":TRIG:SCOP ACT"));
        link->write(QStringLiteral(":INIT%1:CONT 1").arg(channel));
        link->write(QStringLiteral(":CALC%1:PAR:COUN 1").arg(channel));
    }
    sleepMs(300);
    return true;
}

bool CalRun::readAxisAndPorts()
{
    const QString reply = siglent ? link->query(prefix + QStringLiteral(":FREQ:DATA?"))
                                  : link->query(QStringLiteral(":CALC%1:DATA:XAXIS?").arg(channel));
    axis = parseAxisList(reply);
    record.frequencyHz = axis;
    if (axis.size() != points) {
        fail(QStringLiteral("axis has %1 points, sweep has %2").arg(axis.size()).arg(points),
             QStringLiteral("bad frequency axis"));
        return false;
    }

    ports = parsePortList(job.ports);
    if (ports.isEmpty()) {
        fail(QStringLiteral("no port selected"), QStringLiteral("bad ports"));
        return false;
    }
    if (ports.size() == 1)
        log(QStringLiteral("single-port calibration on port %1 (no through needed)")
                .arg(ports.first()));
    return true;
}

bool CalRun::checkCoverage()
{
    const CoefTable table = factoryTable(QLatin1String(ModuleStandard::Open), ports.first());
    if (table.isEmpty())
        return true; // the per-port reads report the missing data
    const double tmin = table.first().value(0);
    const double tmax = table.last().value(0);
    if (sweepOutsideTable(axis, tmin, tmax)) {
        fail(QStringLiteral("the sweep %1-%2 GHz is outside the Quellix coefficient range %3-%4 "
                            "GHz; narrow the sweep or choose a channel that stays inside it")
                 .arg(fixed(axis.first() / 1e9, 3), fixed(axis.last() / 1e9, 3),
                      fixed(tmin / 1e9, 3), fixed(tmax / 1e9, 3)),
             QStringLiteral("sweep outside the Quellix coefficient range"));
        return false;
    }
    log(QStringLiteral("Quellix coefficients cover %1-%2 GHz")
            .arg(fixed(tmin / 1e9, 3), fixed(tmax / 1e9, 3)));
    return true;
}

// ---- measurements ---------------------------------------------------------------------------

Trace CalRun::measure(const QString &parameter)
{
    if (siglent) {
        sleepMs(250);
    } else {
        link->write(QStringLiteral(":CALC%1:PAR1:DEF %2").arg(channel).arg(parameter));
        link->write(QStringLiteral("TRIG:SING"));
        link->query(QStringLiteral("*OPC?")); // returns when the sweep is complete
        sleepMs(120);
    }
    return parseComplexList(link->query(QStringLiteral("%1:DATA:CORR? %2").arg(prefix, parameter)));
}

CoefTable CalRun::factoryTable(const QString &standard, int port, int secondPort)
{
    const QString name = SerialCal::coefficientName(standard, port, secondPort);
    const CoefTable table = tableSource().table(name);
    // Each table once, as the run got it; a repeated request is served from the run's own copy.
    const bool listed = std::any_of(record.tables.begin(), record.tables.end(),
                                    [&name](const CalTableUse &t) { return t.name == name; });
    if (!listed)
        record.addTable(name, table.size(), tables->cameFromCache(name));
    return table;
}

FactoryTables &CalRun::tableSource()
{
    if (!tables) {
        // Without an identity there is nothing to key cached tables by.
        std::unique_ptr<TableCache> cache;
        if (job.tableCache && !record.moduleIdentity.isEmpty())
            cache = std::make_unique<TableCache>(TableCache::defaultFolder());
        tables = std::make_unique<FactoryTables>(
            *module, record.moduleIdentity, job.coefSet, std::move(cache),
            [this](const QString &line) { log(line); },
            [this](const QString &name, int rows, int expected) {
                emit worker.progress(name, rows, expected);
            });
    }
    return *tables;
}

void CalRun::logTableSummary()
{
    if (tables)
        log(tables->summary());
}

void CalRun::presentAlone(int port, const QString &standard, int partner)
{
    for (int q = 1; q <= SerialCal::kPortCount; ++q)
        module->setPort(q, QLatin1String(ModuleStandard::None), 0);
    module->setPort(port, standard, partner);
}

void CalRun::settle()
{
    sleepMs(siglent ? 900 : 300);
}

bool CalRun::checkUpdating(Trace &first)
{
    const int p = ports.first();
    const QString parameter = sParameter(p, p);
    first = measure(parameter);
    sleepMs(siglent ? 1200 : 250);
    const Trace second = measure(parameter);

    if (!dataFrozen(first, second))
        return true;

    emit worker.error(QStringLiteral("channel %1 data is not updating (the same value %2 twice); "
                                     "show a trace for this channel or start its sweep, then "
                                     "recalibrate")
                          .arg(channel)
                          .arg(fixed(firstMagnitude(first), 6)));
    const int n = ports.size();
    for (int i = 0; i < 3 * n; ++i)
        emit worker.stepDone(job.stepBase + i, false);
    const int pairs = n * (n - 1) / 2;
    for (int m = 0; m < pairs; ++m)
        emit worker.stepDone(job.stepBase + 3 * n + m, false);
    worker.finish(true, QStringLiteral("channel %1 skipped: data not updating").arg(channel));
    return false;
}

CalRun::StandardResult CalRun::measureStandard(int port, int position, int index, Trace &accepted,
                                               const Trace *previous)
{
    const QString standard = QLatin1String(kStandards[index]);
    const int step = job.stepBase + 3 * position + index;
    const int lastStep = job.stepBase + 3 * position + 2;
    if (stopRequested())
        return StandardResult::Stopped;
    emit worker.stepStart(step);
    log(QStringLiteral("  P%1 %2 ...").arg(port).arg(standard));

    for (int q = 1; q <= SerialCal::kPortCount; ++q)
        if (q != port)
            module->setPort(q, QLatin1String(ModuleStandard::None), 0);
    module->setPort(port, standard, 0);
    settle();

    const QString parameter = sParameter(port, port);
    Trace trace = measure(parameter);
    if (trace.size() != points) {
        emit worker.error(QStringLiteral("P%1 %2: got %3 points instead of %4; this channel does "
                                         "not measure S%1%1 -- skipping port %1")
                              .arg(port)
                              .arg(standard)
                              .arg(trace.size())
                              .arg(points));
        skipPortSteps(port, step, lastStep);
        return StandardResult::Skipped;
    }

    for (int attempt = 1;;) {
        const double m = firstMagnitude(trace);
        if (plausibleReading(standard, m))
            break;
        if (index > 0 && previous && !previous->isEmpty()
            && std::abs(trace.first() - previous->first()) < kUnchangedLimit) {
            log(QStringLiteral("    |S|=%1 is unchanged from %2, port %3 is not switching")
                    .arg(fixed(m, 4))
                    .arg(QLatin1String(kStandards[index - 1]))
                    .arg(port));
            break;
        }
        log(QStringLiteral("    |S|=%1 does not look like %2, retry %3")
                .arg(fixed(m, 4))
                .arg(standard)
                .arg(attempt));
        sleepMs(1500);
        trace = measure(parameter);
        if (trace.size() != points) {
            skipPortSteps(port, step, lastStep);
            return StandardResult::Skipped;
        }
        if (++attempt == kLastAttempt)
            break; // the seventh reading is taken as it comes
    }

    log(QStringLiteral("    |S| = %1").arg(fixed(firstMagnitude(trace), 4)));
    emit worker.stepDone(step, true);
    accepted = trace;
    return StandardResult::Accepted;
}

void CalRun::skipPortSteps(int port, int fromStep, int lastStep)
{
    for (int s = fromStep; s <= lastStep; ++s)
        emit worker.stepDone(s, false);
    log(QStringLiteral("  port %1 skipped").arg(port));
}

// ---- full path ------------------------------------------------------------------------------

bool CalRun::fullPath()
{
    if (!measurePorts())
        return false;
    if (calibrated.isEmpty()) {
        fail(QStringLiteral("no port responded to the calibration standards; nothing was "
                            "calibrated"),
             QStringLiteral("no usable port on this channel"));
        return false;
    }
    if (calibrated.size() < ports.size())
        log(QStringLiteral("  only port(s) %1 responded; the others are skipped")
                .arg(joinPorts(calibrated)));
    if (!measureThroughPairs())
        return false;
    measureEnhancedResponse();
    logTableSummary();
    uploadFull();
    double worst = 0.0;
    if (!verifyFull(worst))
        return false;
    completeFull(worst);
    return true;
}

bool CalRun::measurePorts()
{
    for (int k = 0; k < ports.size(); ++k) {
        const int p = ports.at(k);
        QVector<Trace> measured(3);
        bool skipped = false;
        for (int j = 0; j < 3 && !skipped; ++j) {
            const StandardResult r =
                measureStandard(p, k, j, measured[j], j > 0 ? &measured[j - 1] : nullptr);
            if (r == StandardResult::Stopped)
                return false;
            skipped = r == StandardResult::Skipped;
        }
        if (skipped)
            continue;

        const Complex o = measured[0].first();
        if (portNotSwitching(o, measured[1].first(), measured[2].first())) {
            emit worker.error(QStringLiteral("port %1: OPEN, SHORT and LOAD all read %2 -- the "
                                             "Quellix is not switching this port, so it is "
                                             "skipped. Check that the module is connected to it "
                                             "and that the port is enabled on the instrument.")
                                  .arg(p)
                                  .arg(fixed(std::abs(o), 4)));
            log(QStringLiteral("  port %1 skipped").arg(p));
            continue;
        }
        if (!solvePort(p, measured))
            return false;
    }
    return true;
}

bool CalRun::solvePort(int p, const QVector<Trace> &measured)
{
    QVector<Trace> reference;
    bool complete = true;
    for (const char *standard : kStandards) {
        const CoefTable table = factoryTable(QLatin1String(standard), p);
        complete = complete && !table.isEmpty();
        reference.append(interpolateCoefficients(table, axis, 0));
    }
    if (!complete) {
        fail(QStringLiteral("cannot read FACTORY coefficients for port %1").arg(p),
             QStringLiteral("coefficient read failed"));
        return false;
    }
    if (!solveOnePort(measured[0], measured[1], measured[2], reference[0], reference[1],
                      reference[2], terms.ED[p], terms.ES[p], terms.ER[p])) {
        fail(QStringLiteral("port %1: solve failed").arg(p), QStringLiteral("solve failed"));
        return false;
    }
    log(QStringLiteral("  P%1 solved: ED=%2 ES=%3 ER=%4")
            .arg(p)
            .arg(fixed(terms.ED[p].value(0).real(), 4), fixed(terms.ES[p].value(0).real(), 4),
                 fixed(terms.ER[p].value(0).real(), 4)));
    calibrated.append(p);
    return true;
}

bool CalRun::measureThroughPairs()
{
    int &s = nextStep;
    s = job.stepBase + 3 * ports.size();
    for (int i = 0; i < calibrated.size(); ++i) {
        for (int j = i + 1; j < calibrated.size(); ++j) {
            const int a = calibrated.at(i);
            const int b = calibrated.at(j);
            if (stopRequested())
                return false;
            emit worker.stepStart(s);
            log(QStringLiteral("  THRU %1-%2 ...").arg(a).arg(b));
            presentAlone(a, QLatin1String(ModuleStandard::Through), b);
            settle();

            const Trace reflA = measure(sParameter(a, a));
            const Trace transAB = measure(sParameter(b, a));
            const Trace transBA = measure(sParameter(a, b));
            const Trace reflB = measure(sParameter(b, b));
            if (reflA.size() != points || transAB.size() != points || transBA.size() != points
                || reflB.size() != points) {
                fail(QStringLiteral("THRU %1-%2: trace sizes %3/%4/%5/%6, expected %7")
                         .arg(a)
                         .arg(b)
                         .arg(reflA.size())
                         .arg(transAB.size())
                         .arg(transBA.size())
                         .arg(reflB.size())
                         .arg(points),
                     QStringLiteral("through trace incomplete"));
                return false;
            }

            const CoefTable table = factoryTable(QLatin1String(ModuleStandard::Through), a, b);
            if (table.isEmpty()) {
                fail(QStringLiteral("cannot read THROUGH %1-%2").arg(a).arg(b),
                     QStringLiteral("coefficient read failed"));
                return false;
            }
            const ThroughParameters t = throughParameters(table, axis, points);
            thruReferences.insert(qMakePair(a, b), t.t21);

            if (!solveThroughPair(a, b, {reflA, transAB, transBA, reflB}, t, terms)) {
                fail(QStringLiteral("THRU %1-%2: solve failed").arg(a).arg(b),
                     QStringLiteral("through solve failed"));
                return false;
            }
            log(QStringLiteral("    ET %1->%2 = %3")
                    .arg(a)
                    .arg(b)
                    .arg(fixed(terms.ET[b][a].value(0).real(), 4)));
            emit worker.stepDone(s, true);
            ++s;
        }
    }
    return !stopRequested();
}

void CalRun::measureEnhancedResponse()
{
    if (job.level != 3 || calibrated.size() != 1)
        return;
    const int p = calibrated.first();
    const int o = p == 1 ? 2 : 1;
    const QString probe =
        link->query(QStringLiteral("%1:DATA:CORR? %2").arg(prefix, sParameter(o, p)));
    if (replyValueCount(probe) != 2 * points)
        return;

    const int s = nextStep; // the step after the last pair step
    emit worker.stepStart(s);
    log(QStringLiteral("  THRU %1-%2 (for the enhanced-response term) ...").arg(p).arg(o));
    presentAlone(p, QLatin1String(ModuleStandard::Through), o);
    settle();
    const Trace measured = measure(sParameter(o, p));
    const Trace t21 =
        interpolateCoefficients(factoryTable(QLatin1String(ModuleStandard::Through), p, o), axis, 1);
    if (measured.size() != points || t21.size() != points) {
        emit worker.stepDone(s, false);
        return;
    }
    responseTracking(measured, t21, enhancedET);
    log(QStringLiteral("  ET %1->%2 = %3").arg(p).arg(o).arg(fixed(enhancedET.value(0).real(), 6)));
    emit worker.stepDone(s, true);
    hasEnhanced = true;
    enhancedReceiver = o;
    enhancedDriver = p;
}

// ---- upload and verification ----------------------------------------------------------------

void CalRun::writeArray(const QString &term, int first, int second, const Trace &values)
{
    const QString command = coefficientCommand(channel, term, first, second, values);
    link->write(command);
    if (!command.isNull()) // the record holds only arrays that went out
        record.addArray(term, first, second, values);
}

void CalRun::uploadFull()
{
    log(QStringLiteral("writing coefficients ..."));
    link->write(prefix + QStringLiteral(":CORR:STAT 0"));
    record.method = hasEnhanced ? QStringLiteral("ERES") : QStringLiteral("SOLT%1").arg(calibrated.size());
    record.methodPorts = hasEnhanced ? QVector<int>{enhancedReceiver, enhancedDriver} : calibrated;
    if (hasEnhanced)
        link->write(QStringLiteral("%1:CORR:COEF:METH:ERES %2,%3")
                        .arg(prefix)
                        .arg(enhancedReceiver)
                        .arg(enhancedDriver));
    else
        link->write(QStringLiteral("%1:CORR:COEF:METH:SOLT%2 %3")
                        .arg(prefix)
                        .arg(calibrated.size())
                        .arg(joinPorts(calibrated)));
    sleepMs(200); // the instrument applies the method before taking arrays

    for (int p : calibrated) {
        writeArray(QStringLiteral("ED"), p, p, terms.ED[p]);
        writeArray(QStringLiteral("ES"), p, p, terms.ES[p]);
        writeArray(QStringLiteral("ER"), p, p, terms.ER[p]);
    }
    if (hasEnhanced)
        writeArray(QStringLiteral("ET"), enhancedReceiver, enhancedDriver, enhancedET);
    for (int i : calibrated) {
        for (int j : calibrated) {
            if (j == i)
                continue;
            writeArray(QStringLiteral("EL"), i, j, terms.EL[i][j]);
            writeArray(QStringLiteral("ET"), i, j, terms.ET[i][j]);
            writeArray(QStringLiteral("EX"), i, j, terms.EX[i][j]);
        }
    }

    link->write(prefix + QStringLiteral(":CORR:COEF:SAVE"));
    sleepMs(800);
    link->query(QStringLiteral("*OPC?")); // returns once the calibration is applied
    link->write(prefix + QStringLiteral(":CORR:STAT 1"));

    const int m = calibrated.size();
    if (siglent && m == 1) {
        const int p = calibrated.first();
        const int o = p == 1 ? 2 : 1;
        const QString reply =
            link->query(QStringLiteral("%1:DATA:CORR? %2").arg(prefix, sParameter(o, p)));
        if (replyValueCount(reply) == 2 * points)
            log(QStringLiteral("  note: this channel also measures S%1%2, which a 1-port "
                               "calibration cannot correct; give the transmission path its own "
                               "channel to have it calibrated (response/thru).")
                    .arg(o)
                    .arg(p));
    }
    log(QStringLiteral("  %1 coefficient arrays written").arg(3 * m + (hasEnhanced ? 1 : 0) + 3 * m * (m - 1)));
}

bool CalRun::verifyFull(double &worst)
{
    worst = 0.0;
    if (!job.verify) {
        log(QStringLiteral("skipping verification (disabled by operator)"));
        return true;
    }
    log(QStringLiteral("verifying ..."));
    if (calibrated.size() == 1) {
        const int p = calibrated.first();
        for (const char *name : kStandards) {
            const QString standard = QLatin1String(name);
            if (stopRequested())
                return false;
            presentAlone(p, standard);
            sleepMs(800);
            const Trace reference = interpolateCoefficients(factoryTable(standard, p), axis, 0);
            const Trace measured = measure(sParameter(p, p));
            const double error = largestDifference(measured, reference);
            worst = std::max(worst, error);
            record.addResidual(QStringLiteral("%1 %2").arg(standard).arg(p), measured, reference, error);
            log(QStringLiteral("  P%1 %2 worst |dS11| = %3").arg(p).arg(standard, fixed(error, 5)));
        }
        return true;
    }
    for (int i = 0; i < calibrated.size(); ++i) {
        for (int j = i + 1; j < calibrated.size(); ++j) {
            const int a = calibrated.at(i);
            const int b = calibrated.at(j);
            if (stopRequested())
                return false;
            presentAlone(a, QLatin1String(ModuleStandard::Through), b);
            sleepMs(800);
            Trace reference = thruReferences.value(qMakePair(a, b));
            if (reference.isEmpty())
                reference = filled(axis.size(), Complex(1.0, 0.0));
            const Trace measured = measure(sParameter(b, a));
            const double error = largestDifference(measured, reference);
            worst = std::max(worst, error);
            record.addResidual(QStringLiteral("THROUGH %1-%2").arg(a).arg(b), measured, reference, error);
            log(QStringLiteral("  THRU %1-%2 worst |dS21| = %3").arg(a).arg(b).arg(fixed(error, 5)));
        }
    }
    return true;
}

void CalRun::completeFull(double worst)
{
    releaseModule();
    guard->setCompleted(true);
    const int m = calibrated.size();
    QString message;
    if (hasEnhanced)
        message = job.verify
            ? QStringLiteral("reflection + transmission calibration over %2 points, worst error %3")
                  .arg(points)
                  .arg(fixed(worst, 5))
            : QStringLiteral("reflection + transmission calibration over %2 points (verification "
                             "skipped)")
                  .arg(points);
    else
        message = job.verify ? QStringLiteral("%1-port calibration over %2 points, worst error %3")
                                   .arg(m)
                                   .arg(points)
                                   .arg(fixed(worst, 5))
                             : QStringLiteral("%1-port calibration over %2 points (verification "
                                              "skipped)")
                                   .arg(m)
                                   .arg(points);
    worker.finish(true, message);
}

// ---- response path --------------------------------------------------------------------------

bool CalRun::responsePath()
{
    const int a = ports.at(0);
    const int b = ports.at(1);
    const Trace probe = measure(sParameter(b, a));
    if (probe.size() != points) {
        fail(QStringLiteral("port %1: the channel measures neither S%2%2 nor S%3%2, so nothing can "
                            "be calibrated here")
                 // All at once: filled one by one, "%3%2" would turn into a placeholder %32.
                 .arg(QString::number(a), QString::number(a), QString::number(b)),
             QStringLiteral("channel measures no usable S-parameter"));
        return false;
    }
    log(QStringLiteral("running a response (thru) calibration from port %1 to port %2 (this "
                       "channel covers the transmission path)")
            .arg(a)
            .arg(b));
    const int n = ports.size();
    for (int i = 0; i < 3 * n; ++i)
        emit worker.stepDone(job.stepBase + i, false);
    nextStep = job.stepBase + 3 * n;
    emit worker.stepStart(nextStep);

    presentAlone(a, QLatin1String(ModuleStandard::Through), b);
    settle();
    const Trace measured = measure(sParameter(b, a));
    const Trace t21 =
        interpolateCoefficients(factoryTable(QLatin1String(ModuleStandard::Through), a, b), axis, 1);
    if (measured.size() != points || t21.size() != points) {
        fail(QStringLiteral("response calibration: measured %1 points, reference %2")
                 .arg(measured.size())
                 .arg(t21.size()),
             QStringLiteral("response calibration data incomplete"));
        return false;
    }
    Trace et;
    responseTracking(measured, t21, et);
    logTableSummary();
    uploadResponse(a, b, et, t21);
    return true;
}

void CalRun::uploadResponse(int a, int b, const Trace &et, const Trace &t21)
{
    link->write(prefix + QStringLiteral(":CORR:STAT 0"));
    link->write(QStringLiteral("%1:CORR:COEF:METH:THRU %2,%3").arg(prefix).arg(b).arg(a));
    record.method = QStringLiteral("THRU");
    record.methodPorts = {b, a};
    sleepMs(200);
    writeArray(QStringLiteral("ET"), b, a, et);
    link->write(prefix + QStringLiteral(":CORR:COEF:SAVE"));
    sleepMs(800);
    link->query(QStringLiteral("*OPC?"));
    link->write(prefix + QStringLiteral(":CORR:STAT 1"));
    log(QStringLiteral("  ET %1->%2 = %3 (%4 points)")
            .arg(a)
            .arg(b)
            .arg(fixed(et.value(0).real(), 6))
            .arg(et.size()));
    emit worker.stepDone(nextStep, true);

    // Verified whatever the operator chose: the module still stands on the through.
    settle();
    const Trace verification = measure(sParameter(b, a));
    const double worst = largestDifference(verification, t21);
    record.addResidual(QStringLiteral("THROUGH %1-%2").arg(a).arg(b), verification, t21, worst);
    log(QStringLiteral("  response calibration worst |dS21| = %1").arg(fixed(worst, 5)));
    guard->setCompleted(true);
    worker.finish(true, QStringLiteral("response (thru) calibration %1->%2 over %3 points, "
                                              "worst error %4")
                                   .arg(a)
                                   .arg(b)
                                   .arg(points)
                                   .arg(fixed(worst, 5)));
}
