// Whole runs of the calibration worker against the simulated bench in this process: the VNA on
// a raw socket and the module on a pseudo-terminal, each served from the bench's own threads
// while the worker runs blocking here. Fast enough to cover every path of a run; the bench
// process tests prove the links and the program around it.
#include "engine/calworker.h"

#include "signalrecorder.h"
#include "sim/core/bench.h"
#include "sim/core/modulemodel.h"
#include "sim/core/moduleserver.h"
#include "sim/core/rawscpiserver.h"
#include "tests/support/benchprocess.h"
#include "tests/support/testnet.h"

#include <QLoggingCategory>
#include <QtTest>

#include <functional>
#include <thread>

namespace {

constexpr int kBlock = 80; // this test's loopback block
constexpr int kPoints = 11; // enough for a frequency dependence, small enough to be quick
// Recovered terms agree with the bench's to rounding; anything wrong is off by far more.
constexpr double kTermTolerance = 1e-6;
// A response term folds the port matches into the tracking; the bench's matches are small, so
// it stays within a percent of the true tracking (the bench's own: 0.2 %).
constexpr double kResponseTolerance = 1e-2;
// The bench needs none of the run's settling waits: a fiftieth of each leaves their order and
// their points in the run as they are, at a fiftieth of the time (the settle test keeps the real
// ones). A module time-out waited out takes a quarter of its real time.
constexpr double kWaitScale = 0.02;
constexpr double kTimeoutScale = 0.25;

QStringList lines(const std::vector<std::string> &v)
{
    QStringList out;
    for (const std::string &s : v)
        out << QString::fromStdString(s);
    return out;
}

// A bench of `preset` whose channel 1 sweeps kPoints points with no sweep time.
class InProcessBench
{
public:
    InProcessBench(const QString &preset, const std::function<void(sim::VnaConfig &)> &adjust)
        : bench(configOf(preset, adjust), 7), scpi(bench), moduleServer(bench.module())
    {
    }

    bool start(int host, std::string *err)
    {
        address = testAddress(kBlock, host);
        return scpi.listen(address.toStdString(), 0, err) && moduleServer.startPty(err);
    }

    CalJob job(const QString &ports, int level) const
    {
        CalJob j;
        j.host = address;
        j.socketPort = scpi.port();
        j.serialPort = QString::fromStdString(moduleServer.slavePath());
        j.coefSet = QStringLiteral("FACTORY");
        j.ports = ports;
        j.level = level;
        j.tableCache = false; // every run reads its tables from the module
        j.waitScale = kWaitScale;
        j.timeoutScale = kTimeoutScale;
        return j;
    }

    // The instrument's socket goes: its connections are cut and nothing accepts a new one.
    void stopVna() { scpi.stop(); }

    // "name" or "name=value" each, as the bench process takes them.
    bool setFaults(const QStringList &faults, std::string *err)
    {
        for (const QString &f : faults)
            if (!bench.setFault(f.section('=', 0, 0).toStdString(), f.section('=', 1).toStdString(), err))
                return false;
        return true;
    }

    QStringList settings() const { return lines(bench.settingsDump()); }
    QString moduleStates() const { return QString::fromStdString(bench.module().describe()); }
    QStringList commands() const
    {
        QStringList out;
        for (const sim::LogEntry &e : bench.commandLog())
            out << QString::fromStdString(e.text);
        return out;
    }

    sim::Bench bench;

private:
    static sim::VnaConfig configOf(const QString &preset, const std::function<void(sim::VnaConfig &)> &adjust)
    {
        sim::VnaConfig cfg;
        std::string err;
        if (!sim::presetConfig(preset.toStdString(), &cfg, &err))
            qFatal("%s", err.c_str());
        sim::ChannelConfig &ch = cfg.channels.front();
        ch.points = kPoints;
        ch.sweepTime = 0;
        // An operator's set-up that differs from the run's in everything the run changes.
        cfg.trigSource = "BUS";
        ch.initCont = false;
        ch.traces = {"S22", "S12"};
        if (adjust)
            adjust(cfg);
        return cfg;
    }

    sim::RawScpiServer scpi;
    sim::ModuleServer moduleServer;
    QString address;
};

using Adjust = std::function<void(sim::VnaConfig &)>;

QString lit(const QString &text)
{
    return QRegularExpression::escape(text);
}

} // namespace

Q_DECLARE_METATYPE(Adjust)

class TestCalRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("quellix.*.warning=false")); }
    void calibrationMatchesTheBench_data();
    void calibrationMatchesTheBench();
    void cablingIsFound_data();
    void cablingIsFound();
    void earlyEnd_data();
    void earlyEnd();
    void unconfirmedSaveIsAFailure_data();
    void unconfirmedSaveIsAFailure();
    void modulePortsByHand_data();
    void modulePortsByHand();
    void moduleWarmth_data();
    void moduleWarmth();
    void standardsSettleBeforeTheirReading_data();
    void standardsSettleBeforeTheirReading();
    void endsWithTheInstrumentAsFound_data();
    void endsWithTheInstrumentAsFound();
    void stoppedRunKeepsItsSolvedPorts();
    void stopTakesEffectAtTheNextCommand_data();
    void stopTakesEffectAtTheNextCommand();
    void stopAbandonsATableDownload();
    void worstReadingDecidesTheVerification_data();
    void worstReadingDecidesTheVerification();

private:
    // The command numbers of a clean two-port run (what "hold-at" counts), from one run.
    QStringList cleanRunCommands();
    QStringList cleanCommands;
};

namespace {

void addCalibrationColumns()
{
    QTest::addColumn<QString>("preset");
    QTest::addColumn<Adjust>("adjust");
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("ports");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("error"); // the run's one error signal; empty: none
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QStringList>("arrays");
    QTest::addColumn<QStringList>("response"); // arrays held to kResponseTolerance
    QTest::addColumn<int>("steps"); // step signals done well
    QTest::addColumn<int>("stepsFailed");

}

const QStringList kFullTwoPort{"ED,1,1", "ED,2,2", "EL,1,2", "EL,2,1", "ER,1,1", "ER,2,2",
                               "ES,1,1", "ES,2,2", "ET,1,2", "ET,2,1", "EX,1,2", "EX,2,1"};

} // namespace

void TestCalRun::calibrationMatchesTheBench_data()
{
    addCalibrationColumns();

    const QStringList full = kFullTwoPort;
    const QStringList none;
    const int done = int(CalOutcome::Done);
    QTest::newRow("2-port full") << "generic-2port" << Adjust() << none << "1,2" << 2 << ""
                                 << "2-port calibration over 11 points, worst error 0.00000" << done
                                 << "METHOD SOLT2 PORTS 1,2 SAVED 1 ENABLED 1" << full << none << 7 << 0;
    // Port 2 first: the pair is measured the other way round; its terms still land on the right indices.
    QTest::newRow("2-port full, ports given in reverse")
        << "generic-2port" << Adjust() << none << "2,1" << 2 << ""
        << "2-port calibration over 11 points, worst error 0.00000" << done
        << "METHOD SOLT2 PORTS 2,1 SAVED 1 ENABLED 1" << full << none << 7 << 0;
    QTest::newRow("1-port on port 2")
        << "generic-2port" << Adjust() << none << "2" << 2 << ""
        << "1-port calibration over 11 points, worst error 0.00000" << done
        << "METHOD SOLT1 PORTS 2 SAVED 1 ENABLED 1" << QStringList{"ED,2,2", "ER,2,2", "ES,2,2"}
        << none << 3 << 0;
    QTest::newRow("1-port with the enhanced-response term")
        << "generic-2port" << Adjust() << none << "1" << 3 << ""
        << "reflection + transmission calibration over 11 points, worst error 0.00000" << done
        << "METHOD ERES PORTS 2,1 SAVED 1 ENABLED 1"
        << QStringList{"ED,1,1", "ER,1,1", "ES,1,1", "ET,2,1"} << QStringList{"ET,2,1"} << 4 << 0;
    // The through for the enhanced-response term is refused: a one-port calibration, and a part.
    QTest::newRow("1-port, enhanced-response through refused")
        << "generic-2port" << Adjust() << QStringList{"module-error=:PORT 1 THROUGH"} << "1" << 3
        << "Quellix did not take ':PORT 1 THROUGH 2' (asked twice); THRU 1-2 was not presented, so "
           "the enhanced-response term is left out"
        << "1-port calibration over 11 points, worst error 0.00000" << int(CalOutcome::Partial)
        << "METHOD SOLT1 PORTS 1 SAVED 1 ENABLED 1" << QStringList{"ED,1,1", "ER,1,1", "ES,1,1"}
        << none << 3 << 1;
    // A channel that measures only the transmission: a response calibration of that path.
    QTest::newRow("response")
        << "generic-2port"
        << Adjust([](sim::VnaConfig &c) { c.channels.front().measures = {"S21"}; }) << none
        << "1,2" << 2 << "" << "response (thru) calibration 1->2 over 11 points, worst error 0.00000"
        << done << "METHOD THRU PORTS 2,1 SAVED 1 ENABLED 1" << QStringList{"ET,2,1"}
        << QStringList{"ET,2,1"} << 1 << 6;
    // Port 2 drops out at its SHORT: port 1 alone is calibrated, and the run is a part.
    QTest::newRow("2-port, port 2 skipped")
        << "generic-2port" << Adjust() << QStringList{"module-error=:PORT 2 SHORT"} << "1,2" << 2
        << "Quellix did not take ':PORT 2 SHORT' (asked twice); P2 SHORT was not presented, so port 2 is skipped"
        << "1-port calibration over 11 points, worst error 0.00000" << int(CalOutcome::Partial)
        << "METHOD SOLT1 PORTS 1 SAVED 1 ENABLED 1" << QStringList{"ED,1,1", "ER,1,1", "ES,1,1"}
        << none << 4 << 2;
}

void TestCalRun::calibrationMatchesTheBench()
{
    QFETCH(QString, preset);
    QFETCH(Adjust, adjust);
    QFETCH(QStringList, faults);
    QFETCH(QString, ports);
    QFETCH(int, level);
    QFETCH(QString, error);
    QFETCH(QString, message);
    QFETCH(int, outcome);
    QFETCH(QString, method);
    QFETCH(QStringList, arrays);
    QFETCH(QStringList, response);
    QFETCH(int, steps);
    QFETCH(int, stepsFailed);

    InProcessBench b(preset, adjust);
    std::string err;
    // cablingIsFound runs here too, in another CTest entry: an address of its own.
    QVERIFY2(b.start(qstrcmp(QTest::currentTestFunction(), "cablingIsFound") == 0 ? 14 : 1, &err), err.c_str());
    QVERIFY2(b.setFaults(faults, &err), err.c_str());
    const QStringList before = b.settings();
    const QString moduleBefore = b.moduleStates();

    CalWorker worker(b.job(ports, level));
    SignalRecorder rec(worker);
    worker.run();

    const QStringList errors = rec.withPrefix(QStringLiteral("error:"));
    QVERIFY2(error.isEmpty() ? errors.isEmpty() : errors.size() == 1 && errors.first() == "error:" + error,
             qPrintable(errors.join('\n')));
    QCOMPARE(rec.events.last(), "finished:1:" + message);
    QCOMPARE(int(worker.outcome()), outcome);
    const QStringList done = rec.withPrefix(QStringLiteral("stepDone:"));
    QCOMPARE(done.filter(QRegularExpression(":1$")).size(), steps);
    QCOMPARE(done.filter(QRegularExpression(":0$")).size(), stepsFailed);

    const QStringList report = lines(b.bench.calibrationReport(1));
    QCOMPARE(report.value(0), method);
    const QStringList compared = lines(b.bench.compareWithTrueTerms(1));
    QStringList keys;
    for (const QString &line : compared) {
        const QStringList w = line.split(' ');
        keys << w.value(0);
        QVERIFY2(w.size() == 4 && w.at(1).toInt() == kPoints, qPrintable(line));
        // Relative where the term is not zero; the isolation terms are zero and compare absolutely.
        const double deviation = w.at(0).startsWith(QLatin1String("EX")) ? w.at(2).toDouble() : w.at(3).toDouble();
        QVERIFY2(deviation < (response.contains(w.at(0)) ? kResponseTolerance : kTermTolerance), qPrintable(line));
    }
    QCOMPARE(keys, arrays);

    // The calibration stays on; everything else is as the operator left it.
    QVERIFY(b.settings().contains(QStringLiteral("CH1 CORR:STAT 1")));
    QCOMPARE(withoutCorrectionLines(b.settings()), withoutCorrectionLines(before));
    QCOMPARE(b.moduleStates(), moduleBefore);
}

void TestCalRun::cablingIsFound_data()
{
    addCalibrationColumns();
    const QStringList full = kFullTwoPort;
    const QStringList none;
    const int done = int(CalOutcome::Done);
    // However the module is cabled, the run finds it and recovers the true terms.
    QTest::newRow("2-port, cables crossed")
        << "generic-2port" << Adjust() << QStringList{"cabling=1:2,2:1"} << "1,2" << 2 << ""
        << "2-port calibration over 11 points, worst error 0.00000" << done
        << "METHOD SOLT2 PORTS 1,2 SAVED 1 ENABLED 1" << full << none << 7 << 0;
    QTest::newRow("2-port on module ports 3 and 4")
        << "generic-2port" << Adjust() << QStringList{"cabling=1:3,2:4"} << "1,2" << 2 << ""
        << "2-port calibration over 11 points, worst error 0.00000" << done
        << "METHOD SOLT2 PORTS 1,2 SAVED 1 ENABLED 1" << full << none << 7 << 0;
    QStringList fourPort;
    for (const char *term : {"ED", "EL", "ER", "ES", "ET", "EX"})
        for (int i = 1; i <= 4; ++i)
            for (int j = 1; j <= 4; ++j)
                if ((i == j) == (QByteArray(term) == "ED" || QByteArray(term) == "ER" || QByteArray(term) == "ES"))
                    fourPort << QStringLiteral("%1,%2,%3").arg(QLatin1String(term)).arg(i).arg(j);
    QTest::newRow("4-port, cabling rotated")
        << "generic-4port" << Adjust() << QStringList{"cabling=1:2,2:3,3:4,4:1"} << "1,2,3,4" << 2 << ""
        << "4-port calibration over 11 points, worst error 0.00000" << done
        << "METHOD SOLT4 PORTS 1,2,3,4 SAVED 1 ENABLED 1" << fourPort << none << 18 << 0;
    // What no cabling explains is named, and the port it leaves out is skipped.
    QTest::newRow("two instrument ports on one module port")
        << "generic-2port" << Adjust() << QStringList{"cabling=1:1,2:1"} << "1,2" << 2
        << "instrument ports 1, 2 are all on module port 1: check the cables"
        << "1-port calibration over 11 points, worst error 0.00000" << int(CalOutcome::Partial)
        << "METHOD SOLT1 PORTS 1 SAVED 1 ENABLED 1" << QStringList{"ED,1,1", "ER,1,1", "ES,1,1"}
        << none << 3 << 3;
    QTest::newRow("module ports 3 and 4, port 2 unplugged")
        << "generic-2port" << Adjust() << QStringList{"cabling=1:3,2:0"} << "1,2" << 2
        << "instrument port 2 is on no module port: check the cable"
        << "1-port calibration over 11 points, worst error 0.00000" << int(CalOutcome::Partial)
        << "METHOD SOLT1 PORTS 1 SAVED 1 ENABLED 1" << QStringList{"ED,1,1", "ER,1,1", "ES,1,1"}
        << none << 3 << 3;
}

// The same checks as a port-for-port run: the true terms stored, the instrument and the module
// as found.
void TestCalRun::cablingIsFound()
{
    calibrationMatchesTheBench();
}

void TestCalRun::earlyEnd_data()
{
    QTest::addColumn<Adjust>("adjust");
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("ports");
    QTest::addColumn<bool>("noModule");
    QTest::addColumn<QString>("error");    // the run's last error signal (prefix)
    QTest::addColumn<QString>("finished");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("stepsFailed"); // step signals done badly

    QTest::newRow("module not opened")
        << Adjust() << QStringList() << "1,2" << true << "cannot open Quellix on /nonexistent/tty: No such file or directory"
        << "finished:0:Quellix open failed" << int(CalOutcome::Failed) << 0;
    QTest::newRow("port not on the instrument")
        << Adjust() << QStringList() << "1,3" << false
        << "port(s) 3 not on this instrument (ports 1-2); nothing was changed"
        << "finished:0:bad ports" << int(CalOutcome::Failed) << 0;
    QTest::newRow("sweep outside the factory range")
        << Adjust([](sim::VnaConfig &c) { c.channels.front().stopHz = 9.5e9; }) << QStringList()
        << "1,2" << false
        << "the sweep 0.010-9.500 GHz is outside the Quellix coefficient range 0.000-9.000 GHz"
        << "finished:0:sweep outside the Quellix coefficient range" << int(CalOutcome::Failed) << 0;
    // 100 kHz and the table's 300 kHz both read 0.000 GHz.
    QTest::newRow("sweep start below the factory range, in MHz")
        << Adjust([](sim::VnaConfig &c) { c.channels.front().startHz = 100e3; }) << QStringList()
        << "1,2" << false
        << "the sweep 0.100-6000.000 MHz is outside the Quellix coefficient range 0.300-9000.000 MHz; "
        << "finished:0:sweep outside the Quellix coefficient range" << int(CalOutcome::Failed) << 0;
    QTest::newRow("sweep start 2 Hz below the factory range, in Hz")
        << Adjust([](sim::VnaConfig &c) { c.channels.front().startHz = 299998; }) << QStringList()
        << "1,2" << false
        << "the sweep 299998-6000000000 Hz is outside the Quellix coefficient range 300000-9000000000 Hz; "
        << "finished:0:sweep outside the Quellix coefficient range" << int(CalOutcome::Failed) << 0;
    // Ends well, as a part: the window goes on with its next channel.
    QTest::newRow("data frozen")
        << Adjust() << QStringList{"frozen"} << "1,2" << false << "channel 1 data is not updating"
        << "finished:1:channel 1 skipped: data not updating" << int(CalOutcome::Partial) << 7;
    // The connection goes while the settings are recorded: a lost link, not a silent instrument.
    QTest::newRow("link lost while the settings are recorded")
        << Adjust() << QStringList{"drop-on=:TRIG:SOUR?"} << "1,2" << false
        << "the VNA link failed while recording the settings (':TRIG:SOUR?': query ':TRIG:SOUR?': "
           "connection lost"
        << "finished:0:VNA link failed" << int(CalOutcome::Failed) << 0;
    // A found cabling is confirmed by the through along the whole sweep: one that passes at
    // its start only is not between the ports.
    QTest::newRow("through seen at the start of the sweep only")
        << Adjust() << QStringList{"cabling=1:2,2:1", "reply=DATA:CORR? S21=>0.5,0" + QString(",0,0").repeated(kPoints - 1)}
        << "1,2" << false
        << "THRU 1-2: no transmission between instrument ports 1 and 2 (|S21| = 0.5000): the "
           "module's through is not between them; check the cables"
        << "finished:0:through not seen" << int(CalOutcome::Failed) << 0;
    QTest::newRow("absurd sweep time")
        << Adjust([](sim::VnaConfig &c) { c.channels.front().sweepTime = 1e6; }) << QStringList()
        << "1,2" << false << "instrument reports a sweep time of '1000000' s"
        << "finished:0:bad sweep time" << int(CalOutcome::Failed) << 0;
    // The instrument's reply is put in as it came, never read as a placeholder.
    QTest::newRow("sweep time reply holding a placeholder")
        << Adjust() << QStringList{"reply=SWE:TIME?=>%2"} << "1,2" << false
        << "instrument reports a sweep time of '%2' s; a run waits for sweeps of 0 to 300 s only"
        << "finished:0:bad sweep time" << int(CalOutcome::Failed) << 0;
    QTest::newRow("sweep not confirmed complete")
        << Adjust() << QStringList{"reply=*OPC?=>0"} << "1,2" << false
        << "checking that the data is updating: the measurement failed (*OPC? answered '0' after "
           "the sweep of S11)"
        << "finished:0:measurement failed" << int(CalOutcome::Failed) << 0;
    QTest::newRow("module refuses the through")
        << Adjust() << QStringList{"module-error=:PORT 1 THROUGH"} << "1,2" << false
        << "Quellix did not take ':PORT 1 THROUGH 2' (asked twice); THRU 1-2 was not presented"
        << "finished:0:through not presented" << int(CalOutcome::Failed) << 0;
    // A table is whole, has what its standard needs and covers the sweep, or the run does not
    // solve with it. %pty is the module's port.
    QTest::newRow("through table without its transmission values")
        << Adjust() << QStringList{"mangle-table=P12_THROUGH/one-value"} << "1,2" << false
        << "cannot read THROUGH 1-2: P12_THROUGH: table refused: row 1 carries 1 of the 4 complex values a row of "
           "this table needs"
        << "finished:0:coefficient read failed" << int(CalOutcome::Failed) << 0;
    QTest::newRow("a later table short of the sweep")
        << Adjust() << QStringList{"mangle-table=P2_SHORT/narrow"} << "1,2" << false
        << "cannot read FACTORY coefficients for port 2: P2_SHORT covers 0.000-4.496 GHz only, not the sweep "
           "0.010-6.000 GHz"
        << "finished:0:coefficient read failed" << int(CalOutcome::Failed) << 0;
    QTest::newRow("module unplugged in a table")
        << Adjust() << QStringList{"unplug-on=:COEFF:GET? FACTORY P1_LOAD/300"} << "1,2" << false
        << "the Quellix on %pty was disconnected while reading the factory tables of port 1; the run ends here"
        << "finished:0:Quellix disconnected" << int(CalOutcome::Failed) << 0;
    QTest::newRow("module unplugged at a switch")
        << Adjust() << QStringList{"unplug-on=:PORT 2 SHORT"} << "1,2" << false
        << "the Quellix on %pty was disconnected while presenting P2 SHORT; the run ends here"
        << "finished:0:Quellix disconnected" << int(CalOutcome::Failed) << 0;
}

void TestCalRun::earlyEnd()
{
    QFETCH(Adjust, adjust);
    QFETCH(QStringList, faults);
    QFETCH(QString, ports);
    QFETCH(bool, noModule);
    QFETCH(QString, error);
    QFETCH(QString, finished);
    QFETCH(int, outcome);
    QFETCH(int, stepsFailed);

    InProcessBench b(QStringLiteral("generic-2port"), adjust);
    std::string err;
    QVERIFY2(b.start(2, &err), err.c_str());
    QVERIFY2(b.setFaults(faults, &err), err.c_str());
    const QStringList before = b.settings();
    const QString moduleBefore = b.moduleStates();

    CalJob job = b.job(ports, 2);
    if (noModule)
        job.serialPort = QStringLiteral("/nonexistent/tty");
    error.replace(QLatin1String("%pty"), job.serialPort);
    CalWorker worker(job);
    SignalRecorder rec(worker);
    CalRecord record;
    record.ok = true;
    QObject::connect(&worker, &CalWorker::recorded, &worker, [&record](const CalRecord &r) { record = r; },
                     Qt::DirectConnection);
    worker.run();

    const QStringList errors = rec.withPrefix(QStringLiteral("error:"));
    const bool unplugged = error.contains(QLatin1String("disconnected"));
    // A module that is gone cannot take its states back: that is said after the run's error.
    const QString ending = unplugged ? errors.value(0) : errors.value(errors.size() - 1);
    QVERIFY2(ending.startsWith("error:" + error), qPrintable(errors.join('\n') + '\n' + rec.events.last()));
    if (unplugged)
        QVERIFY2(errors.size() == 2 && errors.last().startsWith("error:the Quellix on " + job.serialPort
                                                                 + " was disconnected; its port states were not written back"),
                 qPrintable(errors.join('\n')));
    QCOMPARE(rec.events.last(), finished);
    QCOMPARE(int(worker.outcome()), outcome);
    QCOMPARE(rec.withPrefix(QStringLiteral("stepDone:")).filter(QRegularExpression(":0$")).size(), stepsFailed);
    // Nothing was calibrated, whichever way the run ended.
    QVERIFY(!record.ok);
    // The module's own account reached the log as it happened.
    const bool moduleFault = std::any_of(faults.begin(), faults.end(), [](const QString &f) {
        return f.endsWith(QLatin1String("/one-value")) || f.startsWith(QLatin1String("unplug"));
    });
    if (moduleFault)
        QVERIFY2(!rec.withPrefix(QStringLiteral("log:  module: ")).isEmpty(), qPrintable(rec.events.join('\n')));

    // Nothing written, nothing left changed.
    QVERIFY(b.commands().filter(QStringLiteral(":CORR:COEF")).isEmpty());
    QCOMPARE(b.bench.calibrationReport(1), std::vector<std::string>{"METHOD NONE"});
    QCOMPARE(b.settings(), before);
    if (!unplugged) // a module that is gone keeps what it was last told
        QCOMPARE(b.moduleStates(), moduleBefore);
}

void TestCalRun::unconfirmedSaveIsAFailure_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("reason");
    QTest::newRow("save not confirmed")
        << "saved-opc=0" << "the instrument did not confirm the saved calibration (*OPC? answered '0')"
        << "calibration not saved";
    // The instrument takes the SAVE but not the command that switches correction on.
    QTest::newRow("correction not switched on")
        << "silence=CORR:STAT 1"
        << "correction is not on after the calibration was saved (:SENS1:CORR:STAT? answered '0')"
        << "correction not switched on";
}

// A SAVE the instrument does not confirm, or after which correction does not show on, is not a
// calibration in use: the run fails, and the correction is switched as the operator had it.
void TestCalRun::unconfirmedSaveIsAFailure()
{
    QFETCH(QString, fault);
    QFETCH(QString, error);
    QFETCH(QString, reason);
    InProcessBench b(QStringLiteral("generic-2port"), Adjust());
    std::string err;
    QVERIFY2(b.start(3, &err), err.c_str());
    QVERIFY2(b.setFaults({fault}, &err), err.c_str());
    const QStringList before = b.settings();
    const QString moduleBefore = b.moduleStates();

    CalWorker worker(b.job(QStringLiteral("1,2"), 2));
    SignalRecorder rec(worker);
    worker.run();

    QVERIFY2(rec.withPrefix(QStringLiteral("error:")).contains("error:" + error),
             qPrintable(rec.events.join('\n')));
    QCOMPARE(rec.events.last(), "finished:0:" + reason);
    QCOMPARE(int(worker.outcome()), int(CalOutcome::Failed));
    QVERIFY(b.commands().contains(QStringLiteral(":SENS1:CORR:COEF:SAVE")));
    // The stored calibration's type is the instrument's record of the SAVE, never restored.
    QCOMPARE(withoutCorrectionLines(b.settings()), withoutCorrectionLines(before));
    QCOMPARE(b.settings().filter(QStringLiteral(" CORR:STAT ")), before.filter(QStringLiteral(" CORR:STAT ")));
    QCOMPARE(b.moduleStates(), moduleBefore);
}

void TestCalRun::modulePortsByHand_data()
{
    QTest::addColumn<QString>("cabling");
    QTest::addColumn<QString>("modulePorts");
    QTest::addColumn<QString>("error"); // empty: the run ends done
    QTest::newRow("as cabled") << "1:3,2:4" << "3,4" << "";
    QTest::newRow("port for port, as the search would assume") << "off" << "1,2" << "";
    QTest::newRow("a module port twice")
        << "off" << "3,3" << "module ports '3,3' do not name one module port (1-4) for each of the ports 1,2; nothing was changed";
    QTest::newRow("one too few")
        << "off" << "2" << "module ports '2' do not name one module port (1-4) for each of the ports 1,2; nothing was changed";
}

// A map given by hand is taken without a search, and the same commands go out with the map
// port for port as with the search that finds nothing to change.
void TestCalRun::modulePortsByHand()
{
    QFETCH(QString, cabling);
    QFETCH(QString, modulePorts);
    QFETCH(QString, error);

    QStringList commands[2];
    QStringList moduleCommands[2];
    for (int k = 0; k < (cabling == QLatin1String("off") && error.isEmpty() ? 2 : 1); ++k) {
        InProcessBench b(QStringLiteral("generic-2port"), Adjust());
        std::string err;
        QVERIFY2(b.start(6 + k, &err), err.c_str());
        QVERIFY2(b.setFaults({QStringLiteral("cabling=") + cabling}, &err), err.c_str());
        const QStringList before = b.settings();
        CalJob job = b.job(QStringLiteral("1,2"), 2);
        job.modulePorts = k == 0 ? modulePorts : QStringLiteral("auto");
        CalWorker worker(job);
        SignalRecorder rec(worker);
        worker.run();
        QVERIFY2(rec.withPrefix(QStringLiteral("log:  finding which module port")).isEmpty(), qPrintable(rec.events.join('\n')));
        if (error.isEmpty()) {
            QCOMPARE(int(worker.outcome()), int(CalOutcome::Done));
            QCOMPARE(rec.withPrefix(QStringLiteral("error:")), QStringList());
        } else {
            QCOMPARE(int(worker.outcome()), int(CalOutcome::Failed));
            QVERIFY2(rec.withPrefix(QStringLiteral("error:")).value(0).startsWith(QStringLiteral("error:") + error),
                     qPrintable(rec.events.join('\n')));
            QVERIFY(b.commands().filter(QStringLiteral(":CORR:COEF")).isEmpty());
            QCOMPARE(b.settings(), before);
        }
        commands[k] = b.commands();
        moduleCommands[k] = lines(b.bench.module().commandLog());
    }
    if (cabling == QLatin1String("off") && error.isEmpty()) {
        QCOMPARE(commands[0], commands[1]);
        QCOMPARE(moduleCommands[0], moduleCommands[1]);
    }
}

void TestCalRun::moduleWarmth_data()
{
    QTest::addColumn<QString>("warming");   // the bench's module's warm-up
    QTest::addColumn<int>("waitSeconds");   // the job's wait for it
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QStringList>("logged"); // lines of the log, each by its start
    QTest::addColumn<int>("warnings");       // WARNING lines, all kept in the record
    QTest::addColumn<double>("waitScale");   // the drift is the bench's real time: the real waits

    const QString notStable = QStringLiteral("log:WARNING: the Quellix temperature is not stable yet (");
    const QString drifted = QStringLiteral("log:WARNING: the Quellix temperature changed by ");
    // Warms by several degrees while the standards are measured.
    QTest::newRow("warming, not waited for")
        << "warming=6" << 0 << int(CalOutcome::Done) << QStringList{notStable, drifted} << 2 << 1.0;
    QTest::newRow("waited for until stable")
        << "warming=2" << 10 << int(CalOutcome::Done)
        << QStringList{QStringLiteral("log:waiting up to 10 s for the Quellix temperature to settle ("),
                       QStringLiteral("log:  Quellix temperature stable after ")}
        << 0 << kWaitScale;
    QTest::newRow("does not settle in time")
        << "unstable" << 1 << int(CalOutcome::Failed)
        << QStringList{QStringLiteral("error:the Quellix temperature did not settle within 1 s; "
                                      "nothing was changed"),
                       QStringLiteral("finished:0:Quellix temperature not stable")}
        << 0 << kWaitScale;
}

// A module still warming up is named before the standards and, when the job says so, waited
// for; nothing is changed while waiting, and a module that does not settle ends the run.
void TestCalRun::moduleWarmth()
{
    QFETCH(QString, warming);
    QFETCH(int, waitSeconds);
    QFETCH(int, outcome);
    QFETCH(QStringList, logged);
    QFETCH(int, warnings);
    QFETCH(double, waitScale);

    InProcessBench b(QStringLiteral("generic-2port"), Adjust());
    std::string err;
    QVERIFY2(b.start(12, &err), err.c_str());
    QVERIFY2(b.setFaults({warming}, &err), err.c_str());
    const QStringList before = b.settings();
    const QString moduleBefore = b.moduleStates().section(QStringLiteral(" temp="), 0, 0);

    CalJob job = b.job(QStringLiteral("1,2"), 2);
    job.waitStableSeconds = waitSeconds;
    job.waitScale = waitScale;
    CalWorker worker(job);
    SignalRecorder rec(worker);
    QStringList recordedWarnings;
    connect(&worker, &CalWorker::recorded, &worker,
            [&recordedWarnings](const CalRecord &r) { recordedWarnings = r.warnings; }, Qt::DirectConnection);
    worker.run();

    QCOMPARE(int(worker.outcome()), outcome);
    for (const QString &start : logged)
        QVERIFY2(std::any_of(rec.events.cbegin(), rec.events.cend(),
                             [&start](const QString &e) { return e.startsWith(start); }),
                 qPrintable(start + QStringLiteral("\nnot in\n") + rec.events.join('\n')));
    QCOMPARE(rec.withPrefix(QStringLiteral("log:WARNING: ")).size(), warnings);
    QCOMPARE(recordedWarnings.size(), warnings);
    QCOMPARE(b.moduleStates().section(QStringLiteral(" temp="), 0, 0), moduleBefore);
    if (outcome == int(CalOutcome::Failed)) {
        QCOMPARE(b.settings(), before);
        const QStringList moduleCommands = lines(b.bench.module().commandLog());
        QVERIFY(!moduleCommands.isEmpty());
        QVERIFY2(moduleCommands.filter(QRegularExpression(QStringLiteral("^:PORT \\d (OPEN|SHORT|LOAD|THROUGH)"),
                                                          QRegularExpression::CaseInsensitiveOption))
                     .isEmpty(),
                 qPrintable(moduleCommands.join('\n')));
    }
}

void TestCalRun::standardsSettleBeforeTheirReading_data()
{
    QTest::addColumn<QString>("preset");
    QTest::addColumn<QString>("ports");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("readingStart"); // the first VNA command of a reading
    QTest::addColumn<int>("minGapMs");         // from the previous VNA command, after a switch
    QTest::addColumn<int>("presentations");    // standards and throughs presented

    // The generic family triggers its own sweep once the standard has settled 300 ms.
    QTest::newRow("generic") << "generic-2port" << "1,2" << 2 << ":CALC1:PAR1:DEF" << 300 << 7;
    // The Siglent family reads what it measures now: 900 ms for the standard, then 250 ms more.
    QTest::newRow("siglent") << "siglent-1port" << "1" << 1 << ":DATA:CORR?" << 1150 << 3;
}

// The waits between a module switch and the reading of its standard are the instrument's
// minimum: shorter, and the reading may be of the previous standard.
void TestCalRun::standardsSettleBeforeTheirReading()
{
    QFETCH(QString, preset);
    QFETCH(QString, ports);
    QFETCH(int, level);
    QFETCH(QString, readingStart);
    QFETCH(int, minGapMs);
    QFETCH(int, presentations);

    InProcessBench b(preset, Adjust());
    std::string err;
    // Each family runs in a CTest entry of its own, beside the other: an address each.
    QVERIFY2(b.start(preset.startsWith(QLatin1String("siglent")) ? 13 : 4, &err), err.c_str());
    CalJob job = b.job(ports, level);
    job.waitScale = 1; // the program's own waits
    job.timeoutScale = 1;
    CalWorker worker(job);
    SignalRecorder rec(worker);
    worker.run();
    QCOMPARE(int(worker.outcome()), int(CalOutcome::Done));

    const std::vector<sim::LogEntry> log = b.bench.commandLog();
    QList<double> gaps;
    for (std::size_t i = 1; i < log.size(); ++i)
        if (QString::fromStdString(log[i].text).contains(readingStart))
            gaps << log[i].ms - log[i - 1].ms;
    std::sort(gaps.begin(), gaps.end(), std::greater<double>());
    QVERIFY2(gaps.size() >= presentations, qPrintable(QString::number(gaps.size())));
    QStringList shown;
    for (double g : gaps)
        shown << QString::number(g, 'f', 0);
    QVERIFY2(gaps.at(presentations - 1) >= minGapMs,
             qPrintable(QStringLiteral("gaps before readings (ms): ") + shown.join(' ')));
}

void TestCalRun::endsWithTheInstrumentAsFound_data()
{
    QTest::addColumn<QString>("trigger");     // the log line at which the faults come on; empty: at start
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<bool>("vnaGone");        // at the trigger the instrument's socket goes for good
    QTest::addColumn<bool>("moduleLeft");     // the module keeps a port as the run left it
    QTest::addColumn<bool>("correctionOn");   // before the run
    QTest::addColumn<QStringList>("errors");  // every error signal, as patterns, in order
    QTest::addColumn<QString>("finished");    // pattern
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("correction");  // CH1 CORR:STAT after the run

    const QString lost = lit("': connection lost (") + ".+" + lit(")");
    const QString s22 = ":SENS1:DATA:CORR? S22";
    const QString s21 = ":SENS1:DATA:CORR? S21";
    // A peer that closes while the reply is awaited is a lost link, not data the channel lacks.
    QTest::newRow("raw socket closed during a reading")
        << "" << QStringList{"drop-on=DATA:CORR? S22"} << false << false << false
        << QStringList{lit("the VNA link failed while P2 OPEN ('" + s22 + "': query '" + s22) + lost
                       + lit("); the run ends here")}
        << lit("finished:0:VNA link failed") << int(CalOutcome::Failed) << "0";
    // Lost at the verification: the new calibration is stored but not in use.
    QTest::newRow("raw socket closed during the verification")
        << "verifying ..." << QStringList{"drop-on=DATA:CORR? S21"} << false << false << false
        << QStringList{lit("the VNA link failed while verifying THRU 1-2 ('" + s21 + "': query '" + s21) + lost
                           + lit("); the run ends here; the calibration was saved but did not verify"),
                       lit("the calibration was saved but did not verify; correction is off")}
        << lit("finished:0:VNA link failed") << int(CalOutcome::Failed) << "0";
    // Switching the correction back on would apply the calibration that did not verify.
    QTest::newRow("verification fails, correction was on")
        << "verifying ..." << QStringList{"reply=DATA:CORR?=>1,0,1,0"} << false << false << true
        << QStringList{lit("verification of THRU 1-2: measured 2 points, reference 11, sweep 11; the "
                           "calibration was saved but did not verify"),
                       lit("the calibration was saved but did not verify; correction is off (it was on "
                           "before the run; it is left off because the calibration it applied has been "
                           "replaced by this one)")}
        << lit("finished:0:calibration saved but did not verify") << int(CalOutcome::Failed) << "0";
    // The restore's last write (its 14th command), seen lost at the query after it: reopened and
    // put back from the start.
    QTest::newRow("link lost at a write of the restore")
        << "  THRU 1-2 worst" << QStringList{QStringLiteral("drop-after=14")} << false << false << false
        << QStringList{} << lit("finished:1:2-port calibration over 11 points, worst error 0.00000")
        << int(CalOutcome::Done) << "1";
    // Nothing to reconnect to: every setting is named, and the run is no success.
    QTest::newRow("link gone for good during the restore")
        << "  THRU 1-2 worst" << QStringList{} << true << false << false
        << QStringList{lit("the instrument's settings could not all be put back (the VNA link did not "
                           "reopen): :SENS1:FREQ:STAR not read back, found ") + ".+"
                       + lit("; :TRIG:SOUR not read back, found BUS; ") + ".+"
                       + lit("; :SERV:CHAN:ACTIVE not read back, found 1")}
        << lit("finished:0:settings not put back") << int(CalOutcome::Failed) << "";
    // The module refuses once the state of port 4 (the fourth state it is given back): asked
    // again, it takes them all.
    QTest::newRow("module refuses a port state back once")
        << "  THRU 1-2 worst" << QStringList{"module-error-at=4"} << false << false << false
        << QStringList{} << lit("finished:1:2-port calibration over 11 points, worst error 0.00000")
        << int(CalOutcome::Done) << "1";
    // A verified calibration, but the module stays on what the run left: named, and no success;
    // the result says the calibration is in use.
    QTest::newRow("module refuses a port state back")
        << "  THRU 1-2 worst" << QStringList{"module-error=:PORT 4 SHORT"} << false << true << false
        << QStringList{lit("Quellix did not take back its port states (asked twice): port 4 now NONE, "
                           "found SHORT; check the module")}
        << lit("finished:0:Quellix port states not put back; a new calibration is stored and verified; "
               "correction is on")
        << int(CalOutcome::Failed) << "1";
}

void TestCalRun::endsWithTheInstrumentAsFound()
{
    QFETCH(QString, trigger);
    QFETCH(QStringList, faults);
    QFETCH(bool, vnaGone);
    QFETCH(bool, moduleLeft);
    QFETCH(bool, correctionOn);
    QFETCH(QStringList, errors);
    QFETCH(QString, finished);
    QFETCH(int, outcome);
    QFETCH(QString, correction);

    InProcessBench b(QStringLiteral("generic-2port"), Adjust());
    std::string err;
    QVERIFY2(b.start(5, &err), err.c_str());
    if (correctionOn)
        b.bench.access().state.channel(1)->corrStat = true;
    // A module state the run must write back.
    b.bench.module().setState(4, {sim::PortPresentation::Short, 0});
    if (trigger.isEmpty())
        QVERIFY2(b.setFaults(faults, &err), err.c_str());
    const QStringList before = b.settings();
    const QString moduleBefore = b.moduleStates();

    CalWorker worker(b.job(QStringLiteral("1,2"), 2));
    SignalRecorder rec(worker);
    bool fired = trigger.isEmpty();
    QObject::connect(&worker, &CalWorker::log, &worker, [&](const QString &line) {
        if (fired || !line.startsWith(trigger))
            return;
        fired = true;
        std::string why;
        if (!b.setFaults(faults, &why))
            qFatal("%s", why.c_str());
        if (vnaGone)
            b.stopVna();
    }, Qt::DirectConnection);
    worker.run();

    const QString all = rec.events.join('\n');
    QVERIFY2(fired, qPrintable(all));
    const QStringList got = rec.withPrefix(QStringLiteral("error:"));
    QVERIFY2(got.size() == errors.size(), qPrintable(all));
    for (int i = 0; i < errors.size(); ++i)
        QVERIFY2(QRegularExpression("^error:" + errors.at(i) + "$").match(got.at(i)).hasMatch(),
                 qPrintable(got.at(i) + "\n  wanted: " + errors.at(i)));
    QVERIFY2(QRegularExpression("^" + finished + "$").match(rec.events.last()).hasMatch(), qPrintable(all));
    QCOMPARE(int(worker.outcome()), outcome);
    QCOMPARE(b.moduleStates() == moduleBefore, !moduleLeft);
    if (vnaGone)
        return; // the instrument was not reached again: what it holds is what the run left
    const QStringList after = b.settings();
    QCOMPARE(withoutCorrectionLines(after), withoutCorrectionLines(before));
    QVERIFY2(after.contains("CH1 CORR:STAT " + correction), qPrintable(after.join('\n')));
}

// Stopped after port 1 was solved and before anything was written: the record still has port
// 1's terms for the window's plot.
void TestCalRun::stoppedRunKeepsItsSolvedPorts()
{
    InProcessBench b(QStringLiteral("generic-2port"), Adjust());
    std::string err;
    QVERIFY2(b.start(15, &err), err.c_str());
    CalWorker worker(b.job(QStringLiteral("1,2"), 2));
    SignalRecorder rec(worker);
    QObject::connect(&worker, &CalWorker::log, &worker, [&worker](const QString &line) {
        if (line.startsWith(QLatin1String("  P1 solved")))
            worker.stop();
    }, Qt::DirectConnection);
    CalRecord record;
    QObject::connect(&worker, &CalWorker::recorded, &worker, [&record](const CalRecord &r) { record = r; },
                     Qt::DirectConnection);
    worker.run();

    QCOMPARE(rec.events.last(), QStringLiteral("finished:0:stopped"));
    QVERIFY(record.arrays.isEmpty());
    QStringList names;
    for (const CalSeries &s : record.termMagnitudes) {
        names << s.name;
        QCOMPARE(s.values.size(), record.frequencyHz.size());
    }
    QCOMPARE(names.mid(0, 3), (QStringList{"|ED| 1", "|ES| 1", "|ER| 1"}));
}

QStringList TestCalRun::cleanRunCommands()
{
    if (cleanCommands.isEmpty()) {
        InProcessBench b(QStringLiteral("generic-2port"), Adjust());
        std::string err;
        if (!b.start(8, &err))
            qFatal("%s", err.c_str());
        CalWorker worker(b.job(QStringLiteral("1,2"), 2));
        worker.run();
        if (worker.outcome() == CalOutcome::Done)
            cleanCommands = b.commands();
    }
    return cleanCommands;
}

void TestCalRun::stopTakesEffectAtTheNextCommand_data()
{
    QTest::addColumn<QString>("held");        // the command the bench holds while the stop comes in
    QTest::addColumn<int>("occurrence");      // its Nth time in a clean run
    QTest::addColumn<bool>("correctionOn");   // before the run
    QTest::addColumn<QString>("finished");
    QTest::addColumn<QString>("correction");  // CH1 CORR:STAT after the run
    QTest::addColumn<QStringList>("errors");  // every ERROR: what the stop left changed
    QTest::addColumn<double>("waitScale");

    const QString storedNotVerified =
        QStringLiteral("finished:0:stopped; a new calibration is stored and not verified; correction is off");
    // The run sleeps after the method: the arrays and the SAVE come after the stop. That sleep is
    // the stop's only time to come in (the writes wait for no reply), so it is the real one: a
    // fiftieth of it was shorter than a crowded machine's delay in seeing the hold.
    QTest::newRow("upload, before the save")
        << ":SENS1:CORR:COEF:METH:SOLT2 1,2" << 1 << true << "finished:0:stopped" << "1" << QStringList() << 1.0;
    QTest::newRow("the save's confirmation")
        << "*OPC?" << 13 << true << storedNotVerified << "0"
        << QStringList{"error:the calibration was saved but did not verify; correction is off (it was on "
                       "before the run; it is left off because the calibration it applied has been "
                       "replaced by this one)"}
        << kWaitScale;
    QTest::newRow("the verification's sweep")
        << "TRIG:SING" << 13 << false << storedNotVerified << "0"
        << QStringList{"error:the calibration was saved but did not verify; correction is off"} << kWaitScale;
    // Verified before the stop: the new calibration stays in use, but the run is no success.
    QTest::newRow("the restore")
        << ":TRIG:SOUR?" << 2 << false
        << "finished:0:stopped; a new calibration is stored and verified; correction is on" << "1" << QStringList()
        << kWaitScale;
}

// A stop is taken before the next command the run would send: before the SAVE nothing more is
// written, after it the run says what the instrument holds; either way everything is put back.
void TestCalRun::stopTakesEffectAtTheNextCommand()
{
    QFETCH(QString, held);
    QFETCH(int, occurrence);
    QFETCH(bool, correctionOn);
    QFETCH(QString, finished);
    QFETCH(QString, correction);
    QFETCH(QStringList, errors);
    QFETCH(double, waitScale);
    const QStringList clean = cleanRunCommands();
    QVERIFY(!clean.isEmpty());
    int index = 0;
    for (int i = 0, seen = 0; i < clean.size() && index == 0; ++i)
        if (clean.at(i) == held && ++seen == occurrence)
            index = i + 1;
    QVERIFY2(index > 0, qPrintable(held));

    InProcessBench b(QStringLiteral("generic-2port"), Adjust());
    std::string err;
    QVERIFY2(b.start(9, &err), err.c_str());
    if (correctionOn)
        b.bench.access().state.channel(1)->corrStat = true;
    QVERIFY2(b.setFaults({QStringLiteral("hold-at=%1").arg(index)}, &err), err.c_str());
    const QStringList before = b.settings();
    const QString moduleBefore = b.moduleStates();

    CalJob job = b.job(QStringLiteral("1,2"), 2);
    job.waitScale = waitScale;
    CalWorker worker(job);
    SignalRecorder rec(worker);
    std::thread stopper([&] {
        QElapsedTimer t;
        t.start();
        while (!b.bench.isHolding() && t.elapsed() < 60000)
            QThread::msleep(1);
        worker.stop();
        QThread::msleep(20);
        b.bench.release();
    });
    worker.run();
    stopper.join();

    QCOMPARE(rec.events.last(), finished);
    QCOMPARE(int(worker.outcome()), int(CalOutcome::Stopped));
    QCOMPARE(rec.withPrefix(QStringLiteral("error:")), errors);
    const QStringList sent = b.commands();
    const bool verified = finished.contains(QStringLiteral(" verified; "));
    if (!verified) // no verification reading completes after the stop
        QVERIFY2(sent.filter(QStringLiteral(":DATA:CORR?")).size() < clean.filter(QStringLiteral(":DATA:CORR?")).size(),
                 qPrintable(sent.join('\n')));
    const bool saved = finished.contains(QStringLiteral("is stored"));
    QCOMPARE(sent.contains(QStringLiteral(":SENS1:CORR:COEF:SAVE")), saved);
    if (!saved)
        QVERIFY2(sent.filter(QStringLiteral(":CORR:COEF ")).isEmpty(), qPrintable(sent.join('\n')));
    const std::vector<std::string> cal = b.bench.calibrationReport(1);
    QVERIFY(!cal.empty());
    QVERIFY2(QString::fromStdString(cal.front()).contains(saved ? " SAVED 1" : " SAVED 0"), cal.front().c_str());
    QCOMPARE(withoutCorrectionLines(b.settings()), withoutCorrectionLines(before));
    QCOMPARE(b.settings().filter(QStringLiteral(" CORR:STAT ")), QStringList{"CH1 CORR:STAT " + correction});
    QCOMPARE(b.moduleStates(), moduleBefore);
}

// A stop in the middle of a factory table is answered at once, not after the rest of the
// stream; the module is still put back as found.
void TestCalRun::stopAbandonsATableDownload()
{
    InProcessBench b(QStringLiteral("generic-2port"), Adjust());
    std::string err;
    QVERIFY2(b.start(10, &err), err.c_str());
    // A table takes about 3 s: a stop that waited for its end would come well past the bound.
    QVERIFY2(b.setFaults({QStringLiteral("baud=230400")}, &err), err.c_str());
    b.bench.module().setState(4, sim::PortPresentation{sim::PortPresentation::Short, 0});
    const QStringList before = b.settings();
    const QString moduleBefore = b.moduleStates();

    CalWorker worker(b.job(QStringLiteral("1,2"), 2));
    SignalRecorder rec(worker);
    QElapsedTimer clock;
    qint64 stoppedAt = -1;
    qint64 answeredAt = -1;
    QObject::connect(&worker, &CalWorker::log, &worker, [&](const QString &line) {
        if (line == QLatin1String("Calibration stopped by user."))
            answeredAt = clock.elapsed();
    }, Qt::DirectConnection);
    std::thread stopper([&] {
        QElapsedTimer t;
        t.start();
        auto downloading = [&] {
            for (const std::string &l : b.bench.module().commandLog())
                if (l.find("COEFF:GET?") != std::string::npos)
                    return true;
            return false;
        };
        while (!downloading() && t.elapsed() < 60000)
            QThread::msleep(5);
        QThread::msleep(300); // into the table
        stoppedAt = clock.elapsed();
        worker.stop();
    });
    clock.start();
    worker.run();
    stopper.join();

    QCOMPARE(rec.events.last(), QStringLiteral("finished:0:stopped"));
    QVERIFY(stoppedAt >= 0 && answeredAt >= 0);
    QVERIFY2(answeredAt - stoppedAt < 1500,
             qPrintable(QStringLiteral("stop answered after %1 ms").arg(answeredAt - stoppedAt)));
    QCOMPARE(b.settings(), before);
    QCOMPARE(b.moduleStates(), moduleBefore);
}

void TestCalRun::worstReadingDecidesTheVerification_data()
{
    QTest::addColumn<QString>("preset");
    QTest::addColumn<QString>("ports");
    QTest::addColumn<QStringList>("faults"); // on from the verification's start
    QTest::addColumn<QString>("reading");    // what the verification's log lines end on
    QTest::addColumn<QString>("last");       // the last of them
    // The module answers the first pair's through without switching it.
    QTest::newRow("three ports, the first pair off")
        << "generic-4port" << "1,2,3" << QStringList{"module-reply=:PORT 1 THROUGH 2=>OK"}
        << "worst |dS21|" << "  THRU 2-3 worst |dS21| = 0.00000";
    // The module keeps port 1 on the LOAD it was last given when the OPEN is asked for.
    QTest::newRow("one port, the OPEN off")
        << "generic-2port" << "1" << QStringList{"module-reply=:PORT 1 NONE=>OK", "module-reply=:PORT 1 OPEN=>OK"}
        << "worst |dS11|" << "  P1 LOAD worst |dS11| = 0.00000";
}

// The worst reading decides the verification, not the last one: every other reading is as it
// should be.
void TestCalRun::worstReadingDecidesTheVerification()
{
    QFETCH(QString, preset);
    QFETCH(QString, ports);
    QFETCH(QStringList, faults);
    QFETCH(QString, reading);
    QFETCH(QString, last);
    InProcessBench b(preset, Adjust());
    std::string err;
    QVERIFY2(b.start(11, &err), err.c_str());
    CalWorker worker(b.job(ports, 2));
    SignalRecorder rec(worker);
    bool faultSet = false;
    QObject::connect(&worker, &CalWorker::log, &worker, [&](const QString &line) {
        if (line == QLatin1String("verifying ..."))
            faultSet = b.setFaults(faults, &err);
    }, Qt::DirectConnection);
    worker.run();

    QVERIFY2(faultSet, err.c_str());
    const QStringList readings = rec.withPrefix(QStringLiteral("log:  ")).filter(reading);
    QCOMPARE(readings.size(), 3);
    QCOMPARE(readings.last(), "log:" + last);
    const QStringList errors = rec.withPrefix(QStringLiteral("error:"));
    QVERIFY2(!errors.isEmpty() && errors.first().startsWith(QLatin1String("error:worst verification error "))
                 && errors.first().contains(QLatin1String(" is above the limit ")),
             qPrintable(errors.join('\n')));
    QCOMPARE(rec.events.last(), QStringLiteral("finished:0:calibration saved but did not verify"));
    QCOMPARE(int(worker.outcome()), int(CalOutcome::Failed));
}

QTEST_GUILESS_MAIN(TestCalRun)
#include "tst_calrun.moc"
