// The residual and error-term plot: which curves it draws, how many points each, in dB, and
// its texts in both languages.
#include "tests/ui/windowtesting.h"

#include "ui/language.h"
#include "ui/recordplot.h"

#include <QApplication>
#include <QChartView>
#include <QComboBox>
#include <QLabel>
#include <QLineSeries>
#include <QTest>
#include <QValueAxis>

#include <cmath>
#include <limits>

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
using namespace QtCharts;
#endif

namespace {

// The chart is reached through its view's object name, so renaming a view in the plot breaks these
// tests. The pointer belongs to the view and must not outlive the plot.
QChart *chartOf(RecordPlot &plot, const char *name)
{
    return child<QChartView>(plot, name)->chart();
}

// Gives "name:count" in the chart's own order, so one list comparison checks names, order and
// point counts: in "OPEN · port 1:4" the 4 is the number of points. The cast is unchecked and
// holds only while each series is a line series.
QStringList curves(QChart *chart)
{
    QStringList out;
    for (QAbstractSeries *s : chart->series())
        out << QStringLiteral("%1:%2").arg(s->name()).arg(static_cast<QLineSeries *>(s)->count());
    return out;
}

// Keeps the chart's order, so an expected list must name frequency before magnitude.
QStringList axisTitles(QChart *chart)
{
    QStringList out;
    for (QAbstractAxis *a : chart->axes())
        out << a->titleText();
    return out;
}

// In Hz, while the plot draws GHz: these four become x = 1, 2, 3 and 4.
const QVector<double> kAxis{1e9, 2e9, 3e9, 4e9};

} // namespace

// Each test builds a RecordPlot of its own and never shows it, so the language flag is the one
// thing that could carry over between tests.
class TestRecordPlot : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this after each test and data row, even when a failed check returned early, so a
    // row that switched to Chinese can't change the texts the next one expects.
    void cleanup() { useEnglish = true; }
    void curvesAndTexts_data();
    void curvesAndTexts();
    void pointsInDb();
    void notVerifiedAndNothing();
    void floorAndLimitNamed();
    void roundFrequencyTicks_data();
    void roundFrequencyTicks();
    void everyTermGroup();
};

void TestRecordPlot::curvesAndTexts_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<QStringList>("residuals");
    QTest::addColumn<QStringList>("terms");
    QTest::addColumn<QStringList>("titles"); // residual chart, term chart
    // One list serves both charts, which carry the same axis titles.
    QTest::addColumn<QStringList>("axes");
    // The names passed in are reworded for the legend: "OPEN 1" becomes "OPEN · port 1" and
    // "THROUGH 1-2" becomes "THRU 1-2". LOAD ends in 2 because it is given two values for four
    // frequencies.
    QTest::newRow("english") << true
                             << QStringList{u("OPEN · port 1:4"), u("THRU 1-2:4"), u("LOAD · port 2:2")}
                             << QStringList{u("|ED| · port 1:4"), u("|ES| · port 1:4"), u("|ER| · port 1:4")}
                             << QStringList{u("Verification residual |measured − reference|"),
                                            u("Error terms |ED|, |ES|, |ER|")}
                             << QStringList{u("Frequency (GHz)"), u("Magnitude (dB)")};
    QTest::newRow("chinese") << false
                             << QStringList{u("开路 · 端口 1:4"), u("直通 1-2:4"), u("负载 · 端口 2:2")}
                             << QStringList{u("|ED| · 端口 1:4"), u("|ES| · 端口 1:4"), u("|ER| · 端口 1:4")}
                             << QStringList{u("校验残差 |测量 − 参考|"), u("误差项 |ED|、|ES|、|ER|")}
                             << QStringList{u("频率 (GHz)"), u("幅度 (dB)")};
}

void TestRecordPlot::curvesAndTexts()
{
    QFETCH(bool, english);
    QFETCH(QStringList, residuals);
    QFETCH(QStringList, terms);
    QFETCH(QStringList, titles);
    QFETCH(QStringList, axes);
    // Set before the plot is built, so that any text made on construction is in the row's language
    // too.
    useEnglish = english;
    RecordPlot plot;
    // A curve shorter than the axis (a short measurement) draws only what it has.
    plot.showCurves(u("CH1"), kAxis,
                    {{u("OPEN 1"), {1e-3, 1e-4, 1e-5, 1e-6}}, {u("THROUGH 1-2"), {1, 1, 1, 1}}, {u("LOAD 2"), {1e-2, 1e-2}}},
                    {{u("|ED| 1"), {0.1, 0.1, 0.1, 0.1}}, {u("|ES| 1"), {0.2, 0.2, 0.2, 0.2}},
                     {u("|ER| 1"), {0.9, 0.9, 0.9, 0.9}}});
    QCOMPARE(curves(chartOf(plot, "chartResiduals")), residuals);
    QCOMPARE(curves(chartOf(plot, "chartTerms")), terms);
    QCOMPARE(chartOf(plot, "chartResiduals")->title(), titles.at(0));
    QCOMPARE(chartOf(plot, "chartTerms")->title(), titles.at(1));
    QCOMPARE(axisTitles(chartOf(plot, "chartResiduals")), axes);
    QCOMPARE(axisTitles(chartOf(plot, "chartTerms")), axes);
    QVERIFY(chartOf(plot, "chartResiduals")->legend()->isVisible());
    QCOMPARE(child<QLabel>(plot, "lblPlotCaption")->text(), u("CH1"));

    // Shown again (the next item): the curves are replaced, not added to.
    plot.showCurves(u("CH2"), kAxis, {{u("OPEN 2"), {1e-3, 1e-3, 1e-3, 1e-3}}}, {});
    QCOMPARE(chartOf(plot, "chartResiduals")->series().size(), 1);
    // Still one axis each way; axes left behind by the first call would add to this count.
    QCOMPARE(chartOf(plot, "chartResiduals")->axes().size(), 2);
    QVERIFY(chartOf(plot, "chartTerms")->series().isEmpty());
}

void TestRecordPlot::pointsInDb()
{
    RecordPlot plot;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Magnitudes become 20·log10(value): 1e-3 gives -60 dB and 1.0 gives 0 dB, while 0.0 has no
    // logarithm.
    plot.showCurves(QString(), kAxis, {{u("OPEN 1"), {1e-3, 0.0, nan, 1.0}}}, {});
    // value(0) gives null on an empty list, so a missing curve fails the next check instead of
    // crashing.
    auto *series = static_cast<QLineSeries *>(chartOf(plot, "chartResiduals")->series().value(0));
    QVERIFY(series);
    // A value that is not a number is left out; a zero sits on the floor.
    const QVector<QPointF> expected{{1.0, -60.0}, {2.0, RecordPlot::kFloorDb}, {4.0, 0.0}};
    // Checked before the loop, which would otherwise index past the last drawn point.
    QCOMPARE(series->count(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        // The point after the gap keeps its own frequency: the third one drawn is at 4 GHz, not 3.
        QCOMPARE(series->at(i).x(), expected.at(i).x());
        // An absolute tolerance, because the relative comparison QCOMPARE makes on doubles is no
        // use against an expected 0.0.
        QVERIFY(std::abs(series->at(i).y() - expected.at(i).y()) < 1e-9);
    }
    // The axes span the drawn points, the magnitude on round ticks.
    const auto horizontal = chartOf(plot, "chartResiduals")->axes(Qt::Horizontal);
    const auto vertical = chartOf(plot, "chartResiduals")->axes(Qt::Vertical);
    auto *x = qobject_cast<QValueAxis *>(horizontal.value(0));
    auto *y = qobject_cast<QValueAxis *>(vertical.value(0));
    QVERIFY(x && y);
    QCOMPARE(QVector<double>({x->min(), x->max()}), QVector<double>({1.0, 4.0}));
    QCOMPARE(QVector<double>({y->min(), y->max()}), QVector<double>({RecordPlot::kFloorDb, 0.0}));
    // From -200 to 0 dB there are four steps of 50, hence five ticks.
    QCOMPARE(y->tickCount(), 5); // every 50 dB

    // A flat curve gets a band of one tick each side.
    plot.showCurves(QString(), kAxis, {{u("LOAD 1"), {1e-2, 1e-2, 1e-2, 1e-2}}}, {});
    // Fetched again, since the second showCurves may have replaced the axis that y points to.
    const auto flat = chartOf(plot, "chartResiduals")->axes(Qt::Vertical);
    y = qobject_cast<QValueAxis *>(flat.value(0));
    QVERIFY(y);
    // 1e-2 is -40 dB throughout, a span of zero; 10 dB each side gives -50 to -30 with three
    // ticks.
    QCOMPARE(QVector<double>({y->min(), y->max()}), QVector<double>({-50.0, -30.0}));
    QCOMPARE(y->tickCount(), 3);
}

void TestRecordPlot::notVerifiedAndNothing()
{
    RecordPlot plot;
    // Terms without residuals mean a calibration that was not verified, which the title has to
    // say.
    plot.showCurves(u("CH1"), kAxis, {}, {{u("|ED| 1"), {0.1, 0.1, 0.1, 0.1}}});
    QCOMPARE(chartOf(plot, "chartResiduals")->title(), u("Verification residual |measured − reference| (not verified)"));
    QVERIFY(!chartOf(plot, "chartResiduals")->legend()->isVisible());

    plot.showNothing(u("CH2 (ports 2): no record of this run yet"));
    QVERIFY(chartOf(plot, "chartResiduals")->series().isEmpty());
    QVERIFY(chartOf(plot, "chartTerms")->series().isEmpty());
    // The "(not verified)" from the call before must go: with no record, nothing is known about
    // verification.
    QCOMPARE(chartOf(plot, "chartResiduals")->title(), u("Verification residual |measured − reference|"));
    QCOMPARE(child<QLabel>(plot, "lblPlotCaption")->text(), u("CH2 (ports 2): no record of this run yet"));
}

// The floor a zero is drawn at and the limit the residuals were judged against are lines with
// a legend of their own.
void TestRecordPlot::floorAndLimitNamed()
{
    RecordPlot plot;
    plot.showCurves(QString(), kAxis, {{u("OPEN 1"), {1e-3, 0.0, 1e-4, 1e-3}}}, {{u("|ED| 1"), {0.1, 0.1, 0.1, 0.1}}}, 0.05);
    // The floor and limit lines come after the curves and need two points each, one per end. The
    // limit 0.05 is -26.02 dB, rounded to one decimal in its name.
    QCOMPARE(curves(chartOf(plot, "chartResiduals")),
             (QStringList{u("OPEN · port 1:4"), u("exact (≤ −200 dB):2"), u("limit −26.0 dB:2")}));
    // Index 2 is the limit; the comparison above has already established that three series exist.
    auto *limit = static_cast<QLineSeries *>(chartOf(plot, "chartResiduals")->series().value(2));
    // The line sits at the exact level, not at the rounded one in its name.
    QVERIFY(std::abs(limit->at(0).y() - 20.0 * std::log10(0.05)) < 1e-9);
    QCOMPARE(limit->at(1).x(), 4.0);
    // Nothing on the floor, nothing judged: no lines.
    QCOMPARE(curves(chartOf(plot, "chartTerms")), QStringList{u("|ED| · port 1:4")});

    // Switched on a living plot: the next showCurves must name its curves in the new language.
    useEnglish = false;
    plot.showCurves(QString(), kAxis, {{u("OPEN 1"), {0.0, 0.0, 0.0, 0.0}}}, {}, 0.05);
    QCOMPARE(curves(chartOf(plot, "chartResiduals")),
             (QStringList{u("开路 · 端口 1:4"), u("精确（≤ −200 dB）:2"), u("限值 −26.0 dB:2")}));
}

void TestRecordPlot::roundFrequencyTicks_data()
{
    QTest::addColumn<double>("startHz");
    QTest::addColumn<double>("stopHz");
    QTest::addColumn<double>("interval"); // GHz
    QTest::addColumn<QString>("format");
    // In these rows the interval is 1, 2 or 5 times a power of ten, and the format has just the
    // decimals it needs: none for 2.0, one for 0.5, two for 0.02.
    QTest::newRow("10 MHz to 6 GHz") << 10e6 << 6e9 << 1.0 << u("%.0f");
    QTest::newRow("1 to 4 GHz") << 1e9 << 4e9 << 0.5 << u("%.1f");
    QTest::newRow("1 to 3 GHz") << 1e9 << 3e9 << 0.5 << u("%.1f");
    QTest::newRow("300 kHz to 8.5 GHz") << 300e3 << 8.5e9 << 2.0 << u("%.0f");
    QTest::newRow("2.40 to 2.48 GHz") << 2.40e9 << 2.48e9 << 0.02 << u("%.2f");
    QTest::newRow("1.0 to 2.0 GHz") << 1.0e9 << 2.0e9 << 0.2 << u("%.1f");
}

// Ticks on round frequencies from zero on, not on thirds of the sweep.
void TestRecordPlot::roundFrequencyTicks()
{
    QFETCH(double, startHz);
    QFETCH(double, stopHz);
    QFETCH(double, interval);
    QFETCH(QString, format);
    RecordPlot plot;
    plot.showCurves(QString(), {startHz, stopHz}, {{u("OPEN 1"), {1e-3, 1e-3}}}, {});
    auto *x = qobject_cast<QValueAxis *>(chartOf(plot, "chartResiduals")->axes(Qt::Horizontal).value(0));
    QVERIFY(x);
    QCOMPARE(x->tickType(), QValueAxis::TicksDynamic);
    // With the anchor at zero, ticks fall on multiples of the interval: a sweep from 0.01 GHz in
    // steps of 1 is marked at 1, 2, 3, not at 1.01, 2.01.
    QCOMPARE(x->tickAnchor(), 0.0);
    QVERIFY2(std::abs(x->tickInterval() - interval) < 1e-12, qPrintable(QString::number(x->tickInterval())));
    QCOMPARE(x->labelFormat(), format);
    // The axis keeps the sweep's own ends and is not widened to the nearest ticks.
    QCOMPARE(QVector<double>({x->min(), x->max()}), QVector<double>({startHz / 1e9, stopHz / 1e9}));
}

// A two-port run's terms are all there, one group at a time.
void TestRecordPlot::everyTermGroup()
{
    RecordPlot plot;
    const QVector<double> v{0.1, 0.1, 0.1, 0.1};
    plot.showCurves(QString(), kAxis, {},
                    {{u("|ED| 1"), v}, {u("|ES| 1"), v}, {u("|ER| 1"), v}, {u("|EL| 1→2"), v}, {u("|ET| 1→2"), v},
                     {u("|EX| 1→2"), v}, {u("|EL| 2→1"), v}, {u("|ET| 2→1"), v}, {u("|EX| 2→1"), v}});
    auto *choice = child<QComboBox>(plot, "cbTermGroup");
    // isHidden, not isVisible: a child of a window that was never shown is not visible, whatever
    // the plot decided.
    QVERIFY(!choice->isHidden());
    QStringList groups;
    for (int i = 0; i < choice->count(); ++i)
        groups << choice->itemText(i);
    QCOMPARE(groups, (QStringList{u("ED, ES, ER of each port"), u("EL load match"), u("ET transmission tracking"),
                                  u("EX isolation")}));
    QCOMPARE(curves(chartOf(plot, "chartTerms")),
             (QStringList{u("|ED| · port 1:4"), u("|ES| · port 1:4"), u("|ER| · port 1:4")}));
    choice->setCurrentIndex(2);
    // setCurrentIndex does not emit activated, which Qt keeps for a user's choice, so the test
    // emits it itself.
    emit choice->activated(2);
    QCOMPARE(chartOf(plot, "chartTerms")->title(), u("Transmission tracking |ET|"));
    QCOMPARE(curves(chartOf(plot, "chartTerms")), (QStringList{u("|ET| 1→2:4"), u("|ET| 2→1:4")}));
    // The next item's plot keeps the group looked at.
    plot.showCurves(QString(), kAxis, {}, {{u("|ED| 2"), v}, {u("|ET| 2→1"), v}});
    // |ED| is passed too but not drawn, as the choice is still on ET.
    QCOMPARE(curves(chartOf(plot, "chartTerms")), QStringList{u("|ET| 2→1:4")});
    // A one-port run has nothing to choose from.
    plot.showCurves(QString(), kAxis, {}, {{u("|ED| 1"), v}});
    QVERIFY(choice->isHidden());
    // The ET group chosen earlier has no curve here, so the plot falls back to the port terms
    // instead of staying empty.
    QCOMPARE(curves(chartOf(plot, "chartTerms")), QStringList{u("|ED| · port 1:4")});
}

QTEST_MAIN(TestRecordPlot)
#include "tst_recordplot.moc"
