/*
 * Holds the numeric limits and text checks of a calibration run in place: which readings are
 * believable, which replies can be used, how long to wait. Slots with a _data partner run once per
 * row, and the rows sit at a limit and close beside it, so that moving a limit or swapping < for
 * <= fails under a telling name. The timing tests at the end read the waits of both instrument
 * families, of the serial module and of the link, and then check how they scale. Nothing here
 * talks to a device.
 */
#include "engine/calrules.h"

#include "engine/dialect.h"
#include "link/scpi.h"

#include <QtTest>

#include <cmath>
#include <limits>

// Trace columns hold Complex values and travel through QTest's table as variants, for which the
// type has to be known to Qt.
Q_DECLARE_METATYPE(Complex)

class TestCalRules : public QObject
{
    Q_OBJECT

private slots:
    void plausibility_data();
    void plausibility();
    void frozenData_data();
    void frozenData();
    void notSwitching();
    void ioTimeout_data();
    void ioTimeout();
    void factoryRange_data();
    void factoryRange();
    void largestDifferenceUsesCommonPoints();
    void throughFallsBackToIdeal();
    void sweepTime_data();
    void sweepTime();
    void axisPoints_data();
    void axisPoints();
    void portsNotOnInstrument_data();
    void portsNotOnInstrument();
    void moduleStates_data();
    void moduleStates();
    void traceOnPorts_data();
    void traceOnPorts();
    void timingProfile_data();
    void timingProfile();
    void scaledTimingKeepsTheLinkTimeouts();
};

// The limits themselves do not pass: an OPEN must lie above 0.85, a SHORT above 0.55 and a LOAD
// below 0.35. Names are matched with their case, and a name that is not known falls under the LOAD
// rule, so "open" at 0.9 is refused.
void TestCalRules::plausibility_data()
{
    QTest::addColumn<QString>("standard");
    QTest::addColumn<double>("magnitude");
    QTest::addColumn<bool>("plausible");
    QTest::newRow("open-at-limit") << "OPEN" << 0.85 << false;
    QTest::newRow("open-above") << "OPEN" << 0.8500001 << true;
    QTest::newRow("short-at-limit") << "SHORT" << 0.55 << false;
    QTest::newRow("short-above") << "SHORT" << 0.56 << true;
    QTest::newRow("load-at-limit") << "LOAD" << 0.35 << false;
    QTest::newRow("load-below") << "LOAD" << 0.3499 << true;
    QTest::newRow("load-reflective") << "LOAD" << 0.9 << false;
    QTest::newRow("lower-case-open-judged-as-load") << "open" << 0.9 << false;
    QTest::newRow("unknown-judged-as-load") << "THROUGH" << 0.1 << true;
}

void TestCalRules::plausibility()
{
    QFETCH(QString, standard);
    QFETCH(double, magnitude);
    QFETCH(bool, plausible);
    QCOMPARE(plausibleReading(standard, magnitude), plausible);
}

void TestCalRules::frozenData_data()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::addColumn<Trace>("a");
    QTest::addColumn<Trace>("b");
    QTest::addColumn<bool>("frozen");
    // Only the first points are equal here, and that is enough: noise makes an exact repeat of a
    // fresh reading unlikely.
    QTest::newRow("same-first-point") << Trace{{0.5, 0.1}, {1, 1}} << Trace{{0.5, 0.1}, {2, 2}} << true;
    QTest::newRow("imaginary-differs") << Trace{{0.5, 0.1}} << Trace{{0.5, 0.1000000001}} << false;
    QTest::newRow("lengths-differ") << Trace{{0.5, 0.1}} << Trace{{0.5, 0.1}, {0, 0}} << false;
    // Two empty traces have no first point to compare and must not count as frozen.
    QTest::newRow("both-empty") << Trace{} << Trace{} << false;
    QTest::newRow("nan-never-equal") << Trace{{nan, 0}} << Trace{{nan, 0}} << false;
}

void TestCalRules::frozenData()
{
    QFETCH(Trace, a);
    QFETCH(Trace, b);
    QFETCH(bool, frozen);
    QCOMPARE(dataFrozen(a, b), frozen);
}

void TestCalRules::notSwitching()
{
    // The three readings lie 0.01, about 0.007 and about 0.016 apart, all under the limit of 0.02,
    // so the port looks the same whatever standard is set.
    QVERIFY(portNotSwitching({1.0, 0}, {1.01, 0}, {0.995, 0.005}));
    QVERIFY(!portNotSwitching({1.0, 0}, {1.0, 0}, {1.0, 0.02})); // |O - L| reaches the limit
    QVERIFY(!portNotSwitching({1.0, 0}, {-1.0, 0}, {0.0, 0}));
}

// The rows follow 5000 ms plus three times the sweep time: 4 s gives 12000 + 5000 = 17000.
// Fractions are cut, not rounded: 0.0009 s adds 2.7 ms and gives 5002. NaN counts as zero, and a
// huge value stops at the largest int, where a plain conversion would be undefined.
void TestCalRules::ioTimeout_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("ms");
    QTest::newRow("fast-sweep") << 0.02 << 5060;
    QTest::newRow("three-seconds") << 3.0 << 14000;
    QTest::newRow("exactly-15000") << 3.3334 << 15000;
    QTest::newRow("four-seconds") << 4.0 << 17000;
    QTest::newRow("truncated-toward-zero") << 0.0009 << 5002;
    QTest::newRow("reply-not-a-number-reads-as-zero") << 0.0 << 5000;
    QTest::newRow("nan-reply") << std::numeric_limits<double>::quiet_NaN() << 5000;
    QTest::newRow("absurd-reply-saturates") << 1e300 << std::numeric_limits<int>::max();
}

void TestCalRules::ioTimeout()
{
    QFETCH(double, seconds);
    QFETCH(int, ms);
    QCOMPARE(ioTimeoutForSweep(seconds), ms);
}

void TestCalRules::factoryRange_data()
{
    QTest::addColumn<FrequencyAxis>("axis");
    QTest::addColumn<bool>("outside");
    // Table from 1 MHz to 2 GHz.
    QTest::newRow("inside") << FrequencyAxis{1e6, 2e9} << false;
    // The edges have a tolerance: half a hertz below and a full hertz above still count as inside,
    // two hertz below does not.
    QTest::newRow("half-hertz-below") << FrequencyAxis{1e6 - 0.5, 1e9} << false;
    QTest::newRow("two-hertz-below") << FrequencyAxis{1e6 - 2, 1e9} << true;
    QTest::newRow("one-hertz-above") << FrequencyAxis{1e7, 2e9 + 1} << false;
    QTest::newRow("far-above") << FrequencyAxis{1e7, 3e9} << true;
}

void TestCalRules::factoryRange()
{
    QFETCH(FrequencyAxis, axis);
    QFETCH(bool, outside);
    QCOMPARE(sweepOutsideTable(axis, 1e6, 2e9), outside);
}

void TestCalRules::largestDifferenceUsesCommonPoints()
{
    // The third point exists on one side only and is left out, although 100 would be the largest;
    // |3 + 4i| = 5 remains.
    QCOMPARE(largestDifference({{1, 0}, {0, 0}}, {{1, 0}, {3, 4}, {100, 0}}), 5.0);
    QCOMPARE(largestDifference({}, {{1, 0}}), 0.0);
    // The sweep's first point counts like any other.
    QCOMPARE(largestDifference({{3, 4}, {0, 0}}, {{0, 0}, {0, 1}}), 5.0);
}

void TestCalRules::throughFallsBackToIdeal()
{
    const FrequencyAxis axis{1e9, 2e9, 3e9};
    // A real through: T11, T21, T12, T22 interpolated, nothing replaced.
    const CoefTable real{{1e9, 0.1, 0, 0.9, 0, 0.8, 0, 0.2, 0}, {3e9, 0.3, 0, 0.7, 0, 0.6, 0, 0.4, 0}};
    ThroughParameters t = throughParameters(real, axis, 3);
    // 2 GHz lies halfway between the rows, so T21 is the mean of 0.9 and 0.7.
    QCOMPARE(t.t21.at(1), Complex(0.8, 0));
    QCOMPARE(t.t22.at(2), Complex(0.4, 0));

    // No usable transmission: T21, T12 ideal, T22 zero, T11 kept as read.
    const CoefTable dead{{1e9, 0.1, 0.2, 1e-10, 0, 0.5, 0, 0.3, 0}, {3e9, 0.1, 0.2, 0.9, 0, 0.5, 0, 0.3, 0}};
    t = throughParameters(dead, axis, 3);
    QCOMPARE(t.t11, (Trace{{0.1, 0.2}, {0.1, 0.2}, {0.1, 0.2}}));
    QCOMPARE(t.t21, Trace(3, Complex(1, 0)));
    QCOMPARE(t.t12, Trace(3, Complex(1, 0)));
    QCOMPARE(t.t22, Trace(3, Complex(0, 0)));

    // No table at all: an ideal through of the sweep's length.
    t = throughParameters(CoefTable{}, axis, 3);
    QCOMPARE(t.t11, Trace(3, Complex(0, 0)));
    QCOMPARE(t.t21, Trace(3, Complex(1, 0)));
}

void TestCalRules::sweepTime_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("waitable");
    QTest::newRow("ordinary") << "0.02" << true;
    QTest::newRow("zero") << "0" << true;
    QTest::newRow("at-limit") << "300" << true;
    QTest::newRow("beyond-limit") << "300.001" << false;
    QTest::newRow("huge") << "1e9" << false;
    QTest::newRow("negative") << "-1" << false;
    QTest::newRow("nan") << "nan" << false;
    QTest::newRow("inf") << "inf" << false;
    QTest::newRow("word") << "ERROR" << false;
    QTest::newRow("empty") << "" << false;
}

void TestCalRules::sweepTime()
{
    QFETCH(QString, reply);
    QFETCH(bool, waitable);
    // A start value that no accepted row contains, so returning true without storing the time is
    // noticed.
    double seconds = -2;
    QCOMPARE(plausibleSweepTime(reply, &seconds), waitable);
    if (waitable)
        QCOMPARE(seconds, reply.toDouble());
}

void TestCalRules::axisPoints_data()
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::addColumn<FrequencyAxis>("axis");
    QTest::addColumn<int>("bad");
    QTest::newRow("ascending") << FrequencyAxis{1e6, 2e6, 3e6} << -1;
    // Equal neighbours are allowed, as in a sweep at one fixed frequency; only a step down is bad.
    QTest::newRow("cw-sweep-repeats") << FrequencyAxis{1e9, 1e9, 1e9} << -1;
    // The index is that of the point lower than the one before it, hence 1 and not 0.
    QTest::newRow("descending") << FrequencyAxis{3e6, 2e6, 1e6} << 1;
    QTest::newRow("dip-in-middle") << FrequencyAxis{1e6, 3e6, 2e6, 4e6} << 2;
    QTest::newRow("inf-in-middle") << FrequencyAxis{1e6, inf, 3e6} << 1;
    QTest::newRow("nan-first") << FrequencyAxis{nan, 2e6} << 0;
    QTest::newRow("negative") << FrequencyAxis{-1.0, 2e6} << 0;
}

void TestCalRules::axisPoints()
{
    QFETCH(FrequencyAxis, axis);
    QFETCH(int, bad);
    QCOMPARE(firstBadAxisPoint(axis), bad);
}

void TestCalRules::portsNotOnInstrument_data()
{
    QTest::addColumn<QString>("ports");
    QTest::addColumn<int>("portCount");
    QTest::addColumn<QStringList>("unknown");
    QTest::newRow("all-present") << "1,2" << 2 << QStringList{};
    QTest::newRow("beyond-count") << "1,3" << 2 << QStringList{"3"};
    // With a count of 0 only the module's limit applies: port 1 passes and 9 does not. The next
    // row shows the same limit from the other side, where 5 is refused although the instrument has
    // 8 ports.
    QTest::newRow("beyond-module") << "1,9" << 0 << QStringList{"9"};
    QTest::newRow("count-beyond-module") << "4,5" << 8 << QStringList{"5"};
    // Blank entries are skipped, while a word or a zero is returned, trimmed, in the order given.
    QTest::newRow("words-and-blanks") << " x, ,0,2" << 2 << QStringList{"x", "0"};
}

void TestCalRules::portsNotOnInstrument()
{
    QFETCH(QString, ports);
    QFETCH(int, portCount);
    QFETCH(QStringList, unknown);
    // The leading :: is needed, since the test slot of the same name hides the function under
    // test.
    QCOMPARE(::portsNotOnInstrument(ports, portCount), unknown);
}

void TestCalRules::moduleStates_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("fits");
    QTest::newRow("standard") << "SHORT" << true;
    QTest::newRow("released-lower-case") << " none " << true;
    QTest::newRow("through") << "THROUGH 3" << true;
    // THROUGH is complete only with its partner port, from 1 to 4; without it the reply does not
    // say what is connected.
    QTest::newRow("through-without-partner") << "THROUGH" << false;
    QTest::newRow("through-beyond-module") << "THROUGH 5" << false;
    QTest::newRow("switching-reply") << "OK" << false;
    QTest::newRow("empty") << "" << false;
}

void TestCalRules::moduleStates()
{
    QFETCH(QString, state);
    QFETCH(bool, fits);
    QCOMPARE(moduleStateFits(state), fits);
}

void TestCalRules::traceOnPorts_data()
{
    QTest::addColumn<QString>("definition");
    QTest::addColumn<int>("portCount");
    QTest::addColumn<bool>("onPorts");
    QTest::newRow("reflection") << "S11" << 2 << true;
    // Quotes and lower case are accepted, but both digits must be ports the instrument has, and
    // counting starts at 1.
    QTest::newRow("transmission-quoted") << "\"s21\"" << 2 << true;
    QTest::newRow("port-beyond-count") << "S31" << 2 << false;
    QTest::newRow("garbled") << "S99" << 4 << false;
    QTest::newRow("port-zero") << "S10" << 4 << false;
}

void TestCalRules::traceOnPorts()
{
    QFETCH(QString, definition);
    QFETCH(int, portCount);
    QFETCH(bool, onPorts);
    QCOMPARE(::traceOnPorts(definition, portCount), onPorts);
}

namespace {

// Each wait and time-out by name; "module" and "link" are the links' own, whatever the family.
int timingValue(const QString &family, const QString &name)
{
    if (family == QLatin1String("link")) {
        Scpi link;
        return name == QLatin1String("timeout") ? link.timeout() : -1;
    }
    // "module" reads what a SerialCal has by itself; a family name reads the module time-outs its
    // profile carries. The two are kept apart so that each can be checked.
    const ModuleTimeouts module = family == QLatin1String("module")
        ? SerialCal().timeouts()
        : dialectFor(family == QLatin1String("siglent")).timing.module;
    const RunTiming t = dialectFor(family == QLatin1String("siglent")).timing;
    const QMap<QString, int> values{
        {"connectTimeoutMs", t.connectTimeoutMs},
        {"directReadSettleMs", t.directReadSettleMs},
        {"triggeredReadSettleMs", t.triggeredReadSettleMs},
        {"switchSettleMs", t.switchSettleMs},
        {"updateCheckGapMs", t.updateCheckGapMs},
        {"retryGapMs", t.retryGapMs},
        {"prepareSettleMs", t.prepareSettleMs},
        {"methodApplyMs", t.methodApplyMs},
        {"saveSettleMs", t.saveSettleMs},
        {"verifySettleMs", t.verifySettleMs},
        {"openSettleMs", module.openSettleMs},
        {"commandTimeoutMs", module.commandTimeoutMs},
        {"switchTimeoutMs", module.switchTimeoutMs},
        {"identifyRetryPauseMs", module.identifyRetryPauseMs},
        {"requestWriteTimeoutMs", module.requestWriteTimeoutMs},
        {"streamLineTimeoutMs", module.streamLineTimeoutMs},
    };
    // No row expects -1, so a misspelled name fails instead of passing unnoticed.
    return values.value(name, -1);
}

} // namespace

void TestCalRules::timingProfile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("value");

    const auto row = [](const char *name, const char *family, int value) {
        // The family is part of the row's name, as the same value is checked for several families.
        QTest::addRow("%s %s", family, name) << QString::fromLatin1(name) << QString::fromLatin1(family) << value;
    };
    for (const char *family : {"generic", "siglent"}) {
        row("connectTimeoutMs", family, 15000);
        row("triggeredReadSettleMs", family, 120);
        row("retryGapMs", family, 1500);
        row("prepareSettleMs", family, 300);
        row("methodApplyMs", family, 200);
        row("saveSettleMs", family, 800);
        row("verifySettleMs", family, 800);
        row("commandTimeoutMs", family, 4000);
        row("streamLineTimeoutMs", family, 30000);
    }
    // These three waits differ by family, the siglent ones being longer, so each family has its
    // own row.
    row("directReadSettleMs", "generic", 0);
    row("directReadSettleMs", "siglent", 250);
    row("switchSettleMs", "generic", 300);
    row("switchSettleMs", "siglent", 900);
    row("updateCheckGapMs", "generic", 250);
    row("updateCheckGapMs", "siglent", 1200);
    row("openSettleMs", "module", 200);
    row("commandTimeoutMs", "module", 4000);
    row("switchTimeoutMs", "module", 8000);
    row("identifyRetryPauseMs", "module", 500);
    row("requestWriteTimeoutMs", "module", 5000);
    row("streamLineTimeoutMs", "module", 30000);
    row("timeout", "link", 8000);
}

// A shorter wait may read the previous state, a shorter time-out give up on a slow reply.
void TestCalRules::timingProfile()
{
    QFETCH(QString, name);
    QFETCH(QString, family);
    QFETCH(int, value);
    QCOMPARE(timingValue(family, name), value);
}

// Scaled for a test, the waits and the module's time-outs shrink, each by its own factor; the
// link's stay, since the run compares the sweep's I/O time-out with them.
void TestCalRules::scaledTimingKeepsTheLinkTimeouts()
{
    // The first factor is for waits, the second for the module's time-outs: 900 becomes 90 and
    // 4000 becomes 40. openSettleMs sits among the module's values but is a wait, so 200 becomes
    // 20 and not 2.
    const RunTiming t = dialectFor(true).timing.scaled(0.1, 0.01);
    QCOMPARE(t.connectTimeoutMs, 15000);
    QCOMPARE(t.switchSettleMs, 90);
    QCOMPARE(t.directReadSettleMs, 25);
    QCOMPARE(t.retryGapMs, 150);
    QCOMPARE(t.module.openSettleMs, 20);
    QCOMPARE(t.module.streamLineTimeoutMs, 300);
    QCOMPARE(t.module.commandTimeoutMs, 40);
    QCOMPARE(dialectFor(false).timing.scaled(0.001, 1).directReadSettleMs, 0); // none stays none
    // 120 times 0.001 is 0.12, which would be cut to no wait at all; a wait that exists keeps at
    // least 1 ms.
    QCOMPARE(dialectFor(false).timing.scaled(0.001, 1).triggeredReadSettleMs, 1);
}

QTEST_GUILESS_MAIN(TestCalRules)
#include "tst_calrules.moc"
