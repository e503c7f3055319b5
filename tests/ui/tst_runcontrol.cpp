// Run control in the window, driven in-process against the bench through the real links:
// the module poll, the start checks, runs over several items, stops, and closing mid-run.
#include "tests/support/benchconfigs.h"
#include "tests/ui/windowtesting.h"
#include "tests/support/benchprocess.h"
#include "tests/support/cachehome.h"
#include "tests/support/processrun.h"
#include "tests/support/testnet.h"

#include "ui/language.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QChartView>
#include <QLineSeries>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <memory>
#include <unistd.h>

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
using namespace QtCharts;
#endif

namespace {

// "legend:points" of every curve of one chart of the window's plot.
QStringList chartCurves(QWidget &window, const char *chart)
{
    QStringList curves;
    for (QAbstractSeries *series : child<QChartView>(window, chart)->chart()->series())
        curves << QStringLiteral("%1:%2").arg(series->name()).arg(static_cast<QLineSeries *>(series)->count());
    return curves;
}

// Index of the first line that starts with prefix, or -1.
int indexStarting(const QStringList &lines, const QString &prefix)
{
    for (int i = 0; i < lines.size(); ++i)
        if (lines.at(i).startsWith(prefix))
            return i;
    return -1;
}

QStringList logLines(QWidget &window)
{
    return child<QTextEdit>(window, "teLog")->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList statuses(QWidget &window)
{
    auto *table = child<QTableWidget>(window, "twSteps");
    QStringList texts;
    for (int r = 0; r < table->rowCount(); ++r)
        texts << table->item(r, 3)->text();
    return texts;
}

// Notes the first step that shows "Measuring...": looking at the table now and then can miss a
// step that came and went between two looks, and then waits for a run already over.
struct MeasuringSeen
{
    explicit MeasuringSeen(QWidget &window)
    {
        connection = QObject::connect(child<QTableWidget>(window, "twSteps"), &QTableWidget::itemChanged,
                                      [this](QTableWidgetItem *cell) {
                                          seen = seen || (cell->column() == 3 && cell->text() == u("Measuring..."));
                                      });
    }
    ~MeasuringSeen() { QObject::disconnect(connection); }
    MeasuringSeen(const MeasuringSeen &) = delete;
    MeasuringSeen &operator=(const MeasuringSeen &) = delete;

    bool seen = false;
    QMetaObject::Connection connection;
};

bool anyThreadRunning(QWidget &window)
{
    for (QThread *t : window.findChildren<QThread *>())
        if (t->isRunning())
            return true;
    return false;
}

int countOf(const QStringList &lines, const QString &line)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

constexpr int kUnwrappedWidthPx = 10000; // wider than any line of a box

// Answers every message box that comes up while it lives, so modal dialogs never block a test.
// Answers are taken in turn; once they run out, OK.
class DialogAnswerer : public QObject
{
public:
    struct Seen
    {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QString details; // the informative text under the text, but for its last part below
        bool plainText;  // both shown as plain text, never as markup
        QString folder;  // that last part when it names the record folder
        bool textWraps;   // a line of the text is broken on the screen
        bool detailWraps; // a line of the informative text
    };

    explicit DialogAnswerer(QVector<QMessageBox::StandardButton> answers = {}) : answers(std::move(answers))
    {
        timer.setInterval(20);
        connect(&timer, &QTimer::timeout, this, [this] { answer(); });
        timer.start();
    }

    QVector<Seen> seen;

private:
    void answer()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || box->property("answered").toBool())
            return;
        // Caught before its layout ran (a loaded machine), a label would be measured at a width
        // the box never shows it at.
        if (box->layout())
            box->layout()->activate();
        box->setProperty("answered", true);
        const auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
        const bool plain = box->textFormat() == Qt::PlainText
            && (!informative || informative->textFormat() == Qt::PlainText);
        QStringList parts = box->informativeText().split(QStringLiteral("\n\n"));
        const bool named = parts.last().startsWith(QLatin1String("Records are in "))
            || parts.last().startsWith(QString::fromUtf8("记录位于 "));
        const QString folder = named ? parts.takeLast() : QString();
        // Whether the label's text needs more height at the width it was given than on one line each.
        const auto wraps = [box](const char *name) {
            const auto *label = box->findChild<QLabel *>(QString::fromLatin1(name));
            return label && label->wordWrap()
                && label->heightForWidth(label->width()) > label->heightForWidth(kUnwrappedWidthPx);
        };
        // The record folder's line may wrap (a long path in a bounded box); the details may not.
        const QString details = parts.join(QStringLiteral("\n\n"));
        const auto detailsWrap = [box, &details] {
            const auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
            if (!label || !label->wordWrap())
                return false;
            for (const QString &line : details.split(QLatin1Char('\n')))
                if (label->fontMetrics().horizontalAdvance(line) > label->contentsRect().width())
                    return true;
            return false;
        };
        seen.append({box->windowTitle(), box->text(), box->icon(), details, plain, folder,
                     wraps("qt_msgbox_label"), detailsWrap()});
        const QMessageBox::StandardButton which = answers.isEmpty() ? QMessageBox::Ok : answers.takeFirst();
        QAbstractButton *button = box->button(which);
        if (!button)
            qFatal("message box without the button asked for");
        button->click();
    }

    QVector<QMessageBox::StandardButton> answers;
    QTimer timer;
};

InstrumentReadResult fakeTwoItems()
{
    InstrumentReadResult r;
    r.ok = true;
    r.host = testAddress(60, 99);
    r.model = u("MODEL1");
    r.transport = u("telnet/5025");
    r.portCount = 2;
    CalItem a;
    a.channel = 1;
    a.ports = {1, 2};
    a.level = 2;
    CalItem b;
    b.channel = 2;
    b.ports = {2};
    b.level = 1;
    b.stepBase = 7;
    r.channels = {a, b};
    return r;
}


const QString kUnstableText = u("Quellix temperature is not stable yet; please wait before calibrating.\n"
                                "To calibrate anyway, check \"Allow calibration before temperature stabilizes\".");
const QString kNoPortText = u("No serial port available. Check that Quellix is connected.");
const QString kNoItemsText = u("No calibration items detected. Press \"Read instrument settings\" first.");

constexpr int kRunTimeoutMs = 240000;
// The items' waits and the module poll's at a fiftieth, their time-outs at a quarter: what is
// tested here is the window around them, and the bench settles at once. The window made without
// them (the silent module's) polls at the module's own time-outs.
constexpr double kRunWaitScale = 0.02;
constexpr double kRunTimeoutScale = 0.25;
// The pause between items where a test is not about the pause (the window's own is 800 ms).
constexpr int kQuickPauseMs = 50;
constexpr int kLateStartMs = 400; // past a pause, a further item would have started by now
constexpr int kPollWaitMs = 30000; // a poll's six module commands, each bounded by the link's 4 s
constexpr int kAnswerMs = 100;     // the longest a poll may add to the event loop's longest gap
// Closing over a silent module: a stop slice and the port's closing, below one question's 4 s with
// room for a crowded machine.
constexpr int kAbandonMs = 2000;

// Lets a poll in flight (the timer's) end, polls and waits for the queued status, so what the
// window shows is what the module says now.
[[nodiscard]] bool pollNow(MainWindow &window)
{
    const auto idle = [&window] { return !window.isPollingModule(); };
    if (!QTest::qWaitFor(idle, kPollWaitMs))
        return false;
    window.pollQuellix();
    return QTest::qWaitFor(idle, kPollWaitMs);
}

// The longest gap between turns of the event loop while `what` runs and for `spanMs` after.
template <typename F>
qint64 longestUnanswered(F what, int spanMs)
{
    constexpr int tickMs = 10;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(tickMs);
    QElapsedTimer since;
    qint64 worst = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] { worst = std::max(worst, since.restart()); });
    tick.start();
    since.start();
    what();
    QTest::qWait(spanMs);
    return std::max(worst, since.elapsed());
}

} // namespace

class TestRunControl : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void startChecks_data();
    void startChecks();
    void twoChannelRun();
    void secondOfThreeFails();
    void cancelledConfirmationKeepsPreviousRun();
    void stopDuringItem();
    void stopAfterTheSave();
    void stopDuringPause_data();
    void stopDuringPause();
    void planEmptiedDuringPause();
    void warmingModuleGate();
    void silentModuleLeavesWindowAnswering();
    void startWaitsForPollInFlight();
    void stopSourceEndsTheItem();
    void closeAndDestroyWhileRunning();
    void failedStepTurnsRed();
    void resultFollowsOutcome_data();
    void resultFollowsOutcome();
    void chineseWindowStops();
    void cablingShownOnTheSteps();
    void failureTextStaysText();

private:
    // A bench on its own address with the module on a pseudo-terminal the window will find.
    bool startBench(BenchProcess &bench, int host, const QStringList &args, const QString &json = QString(),
                    int block = 60);
    std::unique_ptr<MainWindow> makeWindow(BenchProcess &bench);
    QString logPath() const { return logDir->filePath(QStringLiteral("run.log")); }
    // The window sees the bench's module under a name of the test's own, as a USB device node
    // of its own: pseudo-terminal numbers are reused by the benches of tests running alongside.
    QString modulePath() const { return logDir->filePath(QStringLiteral("ttyModule")); }

    std::unique_ptr<QTemporaryDir> logDir;
    std::unique_ptr<PrivateCacheHome> cacheHome;
};

void TestRunControl::init()
{
    logDir = std::make_unique<QTemporaryDir>();
    qputenv("QUELLIX_LOG", logPath().toLocal8Bit());
    qunsetenv("QUELLIX_EXTRA_PORTS");
    cacheHome = std::make_unique<PrivateCacheHome>();
    scriptedStart = true; // the tests drive reads and polls themselves
}

void TestRunControl::cleanup()
{
    qunsetenv("QUELLIX_LOG");
    qunsetenv("QUELLIX_EXTRA_PORTS");
    cacheHome.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool TestRunControl::startBench(BenchProcess &bench, int host, const QStringList &args, const QString &json, int block)
{
    QStringList all{QStringLiteral("--module-pty")};
    // With the portmapper the window's first transport answers; without it each connection
    // waits out the VXI-11 attempts before the socket.
    if (geteuid() == 0)
        all << QStringLiteral("--vxi11") << QStringLiteral("--portmapper");
    all << args;
    if (!json.isEmpty()) {
        QFile file(logDir->filePath(QStringLiteral("bench.json")));
        if (!file.open(QIODevice::WriteOnly) || file.write(json.toUtf8()) < 0)
            return false;
        file.close();
        all << QStringLiteral("--config") << file.fileName();
    }
    QString why;
    if (!bench.start(testAddress(block, host), all, &why)) {
        qWarning("%s", qPrintable(why));
        return false;
    }
    QFile::remove(modulePath());
    if (bench.pty.isEmpty() || !QFile::link(bench.pty, modulePath()))
        return false;
    qputenv("QUELLIX_EXTRA_PORTS", modulePath().toLocal8Bit());
    return true;
}

std::unique_ptr<MainWindow> TestRunControl::makeWindow(BenchProcess &bench)
{
    auto window = std::make_unique<MainWindow>();
    window->setRunTimingScale(kRunWaitScale, kRunTimeoutScale);
    useEnglish = true;
    window->setHostText(bench.address);
    window->readInstrumentSettingsSync();
    if (!pollNow(*window))
        qWarning("the module poll did not end");
    return window;
}

void TestRunControl::startChecks_data()
{
    QTest::addColumn<bool>("withItems");
    QTest::addColumn<bool>("allowUnstable");
    QTest::addColumn<bool>("unattended");
    QTest::addColumn<QString>("dialogTitle"); // empty: no dialog
    QTest::addColumn<QString>("dialogText");
    QTest::addColumn<QStringList>("logged");

    QTest::newRow("no items, dialog") << false << false << false << u("Calibration items") << kNoItemsText
                                      << QStringList();
    QTest::newRow("no items, unattended") << false << false << true << QString() << QString()
                                          << QStringList{u("ERROR: ") + kNoItemsText};
    QTest::newRow("unstable, dialog") << true << false << false << u("Quellix") << kUnstableText << QStringList();
    // Unattended, the temperature only warns and the checks go on to the next one.
    QTest::newRow("unstable, unattended")
        << true << false << true << QString() << QString()
        << QStringList{u("WARNING: Quellix temperature is not stable yet."), u("ERROR: ") + kNoPortText};
    QTest::newRow("no port, dialog") << true << true << false << u("Quellix") << kNoPortText << QStringList();
    QTest::newRow("no port, unattended") << true << true << true << QString() << QString()
                                         << QStringList{u("ERROR: ") + kNoPortText};
}

void TestRunControl::startChecks()
{
    QFETCH(bool, withItems);
    QFETCH(bool, allowUnstable);
    QFETCH(bool, unattended);
    QFETCH(QString, dialogTitle);
    QFETCH(QString, dialogText);
    QFETCH(QStringList, logged);

    auto window = std::make_unique<MainWindow>(); // no module port listed, nothing polled
    useEnglish = true;
    if (withItems)
        window->onInstrumentRead(fakeTwoItems());
    child<QCheckBox>(*window, "chkAllowUnstable")->setChecked(allowUnstable);
    window->setAutoRun(unattended);
    const QStringList before = logLines(*window);
    const QStringList rowsBefore = statuses(*window);

    DialogAnswerer answerer;
    window->startCalibration();

    QCOMPARE(logLines(*window), before + logged);
    QCOMPARE(fileLines(logPath()), before + logged);
    QCOMPARE(answerer.seen.size(), dialogTitle.isEmpty() ? 0 : 1);
    if (!dialogTitle.isEmpty()) {
        QCOMPARE(answerer.seen.first().title, dialogTitle);
        QCOMPARE(answerer.seen.first().text, dialogText);
        QCOMPARE(answerer.seen.first().icon, QMessageBox::Warning);
    }
    QVERIFY(!window->isCalibrating());
    QVERIFY(window->findChild<QThread *>() == nullptr);
    QVERIFY(!child<QPushButton>(*window, "btnStop")->isEnabled());
    QCOMPARE(statuses(*window), rowsBefore);
}

void TestRunControl::twoChannelRun()
{
    BenchProcess bench;
    QVERIFY(startBench(bench, 10, {QStringLiteral("--preset"), QStringLiteral("generic-2ch")}));
    auto window = makeWindow(bench);
    window->setItemPauseMs(kQuickPauseMs);

    auto *temp = child<QLabel>(*window, "lblTemp");
    QCOMPARE(temp->text(), u("Quellix temperature stable"));
    QCOMPARE(temp->styleSheet(), u("color:#3fb950; font-weight:bold;"));
    QVERIFY2(QRegularExpression(u("^\\d+\\.\\d °C · stable$")).match(temp->toolTip()).hasMatch(),
             qPrintable(temp->toolTip()));
    auto *run = child<QPushButton>(*window, "btnRun");
    auto *stop = child<QPushButton>(*window, "btnStop");
    QVERIFY(run->isEnabled());
    QCOMPARE(statuses(*window).size(), 10);
    const QStringList readLines = logLines(*window);
    const QString recordRoot = logDir->filePath(QStringLiteral("records"));
    QSettings().setValue(QStringLiteral("record/folder"), recordRoot);

    DialogAnswerer answerer;
    run->click(); // the confirmation is answered OK, then the first item starts
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.at(0).title, u("Multi-channel instrument"));
    QCOMPARE(answerer.seen.at(0).text,
             u("This instrument has 2 measurement channels; they will be calibrated in turn:\n\n"
               "CH1 · ports 1,2\nCH2 · ports 2\n\n"
               "Each channel's sweep and calibration data are independent.\n"
               "Do not touch the instrument during the run. Start?"));
    QVERIFY(window->isCalibrating());
    QVERIFY(!run->isEnabled());
    QVERIFY(stop->isEnabled());
    // Nothing that makes the plan or the next item's job can change under the run.
    for (const char *name : {"btnReadVna", "edHost", "edSicl", "edVxi", "spPort", "cbSerial", "cbCoefSet", "btnRefresh",
                             "chkVerify", "chkTableCache"})
        QVERIFY2(!child<QWidget>(*window, name)->isEnabled(), name);
    window->readInstrumentSettings();
    window->readInstrumentSettingsSync();
    QCOMPARE(countOf(logLines(*window), u("The instrument settings are not read while a calibration runs.")), 2);
    QVERIFY(window->findChildren<QThread *>().size() == 1);

    // Pressed again while the run goes on: nothing new starts.
    run->click();
    window->startCalibration();
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(window->findChildren<QThread *>().size(), 1);

    QTRY_VERIFY_WITH_TIMEOUT(!window->isCalibrating(), kRunTimeoutMs);
    QVERIFY(!anyThreadRunning(*window));

    const QStringList log = logLines(*window);
    QCOMPARE(countOf(log, u("Starting calibration of 2 channel(s)")), 1);
    QCOMPARE(log.first(), u("Starting calibration of 2 channel(s)"));
    QCOMPARE(log.at(1), u("---- calibrating CH1 (ports 1,2) ----"));
    const int ch1Done = indexStarting(log, u("CH1 done: 2-port calibration over 201 points"));
    const int ch2Start = log.indexOf(u("---- calibrating CH2 (ports 2) ----"));
    QVERIFY2(ch1Done > 1 && ch2Start == ch1Done + 1, qPrintable(log.join(u("\n"))));
    QVERIFY(log.last().startsWith(u("Calibration complete: 1-port calibration over 101 points")));
    QVERIFY(!log.join(u("\n")).contains(u("ERROR")));

    QCOMPARE(answerer.seen.size(), 2);
    QCOMPARE(answerer.seen.at(1).title, u("Calibration complete"));
    QCOMPARE(answerer.seen.at(1).icon, QMessageBox::Information);
    QCOMPARE(answerer.seen.at(1).text, u("All 2 channels calibrated."));
    const QStringList details = answerer.seen.at(1).details.split(u("\n"));
    QCOMPARE(details.size(), 2);
    QVERIFY2(details.at(0).startsWith(u("CH1 (ports 1,2): 2-port calibration over 201 points")), qPrintable(details.at(0)));
    QVERIFY2(details.at(1).startsWith(u("CH2 (ports 2): 1-port calibration over 101 points")), qPrintable(details.at(1)));
    for (const char *name : {"btnReadVna", "edHost", "cbSerial", "chkVerify"})
        QVERIFY2(child<QWidget>(*window, name)->isEnabled(), name);

    QCOMPARE(statuses(*window), QStringList(QVector<QString>(10, u("Done")).toList()));
    QCOMPARE(child<QTableWidget>(*window, "twSteps")->item(9, 3)->foreground(), QBrush(QColor(63, 185, 80)));

    // The plot shows the last item's record, and the item of a selected step row.
    QVERIFY(!child<QWidget>(*window, "plotRecord")->isHidden());
    // The bench verifies exactly: the floor is named, and the limit the run judged against is drawn.
    QCOMPARE(chartCurves(*window, "chartResiduals"),
             (QStringList{u("OPEN · port 2:101"), u("SHORT · port 2:101"), u("LOAD · port 2:101"),
                          u("exact (≤ −200 dB):2"), u("limit −26.0 dB:2")}));
    QCOMPARE(chartCurves(*window, "chartTerms"),
             (QStringList{u("|ED| · port 2:101"), u("|ES| · port 2:101"), u("|ER| · port 2:101")}));
    QVERIFY(child<QLabel>(*window, "lblPlotCaption")->text().startsWith(u("CH2 (ports 2): 1-port calibration")));
    child<QTableWidget>(*window, "twSteps")->selectRow(2);
    QCOMPARE(chartCurves(*window, "chartResiduals"),
             (QStringList{u("THRU 1-2:201"), u("exact (≤ −200 dB):2"), u("limit −26.0 dB:2")}));
    QCOMPARE(chartCurves(*window, "chartTerms"),
             (QStringList{u("|ED| · port 1:201"), u("|ES| · port 1:201"), u("|ER| · port 1:201"), u("|ED| · port 2:201"),
                          u("|ES| · port 2:201"), u("|ER| · port 2:201")}));
    // and every pair term of the two-port run, a group at a time
    auto *groups = child<QComboBox>(*window, "cbTermGroup");
    QCOMPARE(groups->count(), 4);
    groups->setCurrentIndex(2);
    emit groups->activated(2);
    QCOMPARE(chartCurves(*window, "chartTerms"), (QStringList{u("|ET| 2→1:201"), u("|ET| 1→2:201")}));
    QVERIFY(child<QLabel>(*window, "lblPlotCaption")->text().startsWith(u("CH1 (ports 1,2): 2-port calibration")));
    // Each item's record went to the folder the window's setting names.
    const QStringList kept = QDir(recordRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(kept.size(), 2);
    for (const QString &folder : kept)
        QVERIFY2(QFile::exists(QDir(recordRoot).filePath(folder + u("/calibration.json"))), qPrintable(folder));
    auto *result = child<QLabel>(*window, "lblResult");
    QCOMPARE(result->text(), u("Calibration complete"));
    QCOMPARE(result->styleSheet(), u("color:#3fb950; font-weight:bold; font-size:15px;"));
    QVERIFY(run->isEnabled());
    QVERIFY(!stop->isEnabled());

    // The start cleared the window's log, not the file: the file holds the read lines and the run.
    QCOMPARE(fileLines(logPath()), readLines + log);
    // The end names where the records went, in the log before the result line and in the box.
    const QString folderLine = u("Records are in ") + QDir::toNativeSeparators(recordRoot);
    QCOMPARE(log.at(log.size() - 2), folderLine);
    QCOMPARE(answerer.seen.at(1).folder, folderLine);
    for (const char *channel : {"CH1", "CH2"})
        QVERIFY2(indexStarting(log, u("%1 record: %2/").arg(QLatin1String(channel), recordRoot)) > 0, channel);

    QVERIFY(bench.control(u("CAL 1")).value(0).startsWith(u("METHOD SOLT2 PORTS 1,2 SAVED 1 ENABLED 1")));
    QVERIFY(bench.control(u("CAL 2")).value(0).contains(u("ENABLED 1")));

    // The module goes away after it was stable: the next poll says so.
    bench.stop();
    QFile::remove(modulePath());
    QVERIFY(pollNow(*window));
    QCOMPARE(temp->text(), u("Quellix not detected"));
    QCOMPARE(temp->styleSheet(), u("color:#f85149;"));
    QVERIFY(temp->toolTip().isEmpty());
    QVERIFY(!run->isEnabled());
}

void TestRunControl::secondOfThreeFails()
{
    BenchProcess bench;
    QVERIFY(startBench(bench, 11, {}, threeSinglePortChannels(2)));
    auto window = makeWindow(bench);
    window->setItemPauseMs(kQuickPauseMs);
    QCOMPARE(statuses(*window).size(), 9);

    DialogAnswerer answerer;
    child<QPushButton>(*window, "btnRun")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->isCalibrating(), kRunTimeoutMs);
    QTest::qWait(kQuickPauseMs + kLateStartMs); // a third item would have started by now
    QVERIFY(!anyThreadRunning(*window));

    const QStringList log = logLines(*window);
    const QString all = log.join(u("\n"));
    QVERIFY2(indexStarting(log, u("CH1 done: ")) > 0, qPrintable(all));
    QVERIFY(log.contains(u("---- calibrating CH2 (ports 1) ----")));
    QVERIFY2(!all.contains(u("calibrating CH3")), qPrintable(all));
    QVERIFY(indexStarting(log, u("ERROR: ")) > log.indexOf(u("---- calibrating CH2 (ports 1) ----")));
    QVERIFY(log.last().startsWith(u("Calibration failed: ")));

    const QStringList rows = statuses(*window);
    QCOMPARE(rows.mid(0, 3), (QStringList{u("Done"), u("Done"), u("Done")}));
    QCOMPARE(rows.mid(6, 3), (QStringList{u("Pending"), u("Pending"), u("Pending")}));
    QCOMPARE(child<QLabel>(*window, "lblResult")->text(), u("Calibration failed"));
    QCOMPARE(child<QLabel>(*window, "lblResult")->styleSheet(), u("color:#f85149; font-weight:bold; font-size:15px;"));

    QCOMPARE(answerer.seen.size(), 2); // the confirmation, then the failure
    QCOMPARE(answerer.seen.at(1).title, u("Calibration failed"));
    QCOMPARE(answerer.seen.at(1).icon, QMessageBox::Critical);
    QCOMPARE(answerer.seen.at(1).text, log.last().mid(int(strlen("Calibration failed: "))));
    // Under it: which channel failed and its ERROR text with the advice, and what the others did.
    const QStringList details = answerer.seen.at(1).details.split(u("\n"));
    QCOMPARE(details.size(), 4);
    QVERIFY2(details.at(0).startsWith(u("CH1 (ports 1): 1-port calibration over 51 points")), qPrintable(details.at(0)));
    QCOMPARE(details.at(1), u("CH2 (ports 1) failed: sweep outside the Quellix coefficient range"));
    QVERIFY2(details.at(2).startsWith(u("    ERROR: the sweep 0.010-12.000 GHz is outside the Quellix coefficient range 0.000-9.000 GHz"))
                 && details.at(2).endsWith(u("narrow the sweep or choose a channel that stays inside it")),
             qPrintable(details.at(2)));
    QCOMPARE(details.at(3), u("CH3 (ports 1): not run"));
    QVERIFY(bench.control(u("CAL 1")).value(0).contains(u("ENABLED 1")));
    QCOMPARE(bench.control(u("CAL 3")).value(0), u("METHOD NONE"));
}

void TestRunControl::cancelledConfirmationKeepsPreviousRun()
{
    BenchProcess bench;
    QVERIFY(startBench(bench, 12, {}, threeSinglePortChannels(1))); // the first item fails at once
    auto window = makeWindow(bench);

    {
        DialogAnswerer answerer;
        child<QPushButton>(*window, "btnRun")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window->isCalibrating(), kRunTimeoutMs);
    }
    const QStringList log = logLines(*window);
    const QStringList rows = statuses(*window);
    const QString result = child<QLabel>(*window, "lblResult")->text();
    QCOMPARE(result, u("Calibration failed"));

    DialogAnswerer answerer({QMessageBox::Cancel});
    child<QPushButton>(*window, "btnRun")->click();
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.first().title, u("Multi-channel instrument"));
    QCOMPARE(logLines(*window), log + QStringList{u("Cancelled.")});
    QCOMPARE(statuses(*window), rows);
    QCOMPARE(child<QLabel>(*window, "lblResult")->text(), result);
    QVERIFY(!window->isCalibrating());
}

void TestRunControl::stopDuringItem()
{
    BenchProcess bench;
    QVERIFY(startBench(bench, 13, {QStringLiteral("--preset"), QStringLiteral("generic-2port")}));
    auto window = makeWindow(bench);
    auto *stop = child<QPushButton>(*window, "btnStop");

    DialogAnswerer answerer;
    child<QPushButton>(*window, "btnRun")->click(); // one item: no confirmation
    QVERIFY(answerer.seen.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(statuses(*window).value(0), u("Done"), kRunTimeoutMs);
    QVERIFY(stop->isEnabled());
    stop->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->isCalibrating(), kRunTimeoutMs);

    // A stop is the operator's choice, not a failure.
    const QStringList log = logLines(*window);
    QCOMPARE(log.last(), u("Calibration stopped"));
    QVERIFY(log.contains(u("Calibration stopped by user.")));
    QCOMPARE(statuses(*window).last(), u("Pending"));
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.first().title, u("Calibration stopped"));
    // What the run changed is checked as it is put back: nothing it named, everything as found.
    QCOMPARE(answerer.seen.first().text, u("The calibration was stopped; the instrument's settings and the module's "
                                           "port states were put back."));
    QCOMPARE(log.at(log.size() - 2), answerer.seen.first().text);
    QCOMPARE(answerer.seen.first().details, u("CH1 (ports 1,2): stopped"));
    QCOMPARE(answerer.seen.first().icon, QMessageBox::Information);
    QCOMPARE(child<QLabel>(*window, "lblResult")->text(), u("Calibration stopped"));
    QCOMPARE(child<QLabel>(*window, "lblResult")->styleSheet(), u("font-weight:bold; font-size:15px;"));
    QVERIFY(!stop->isEnabled());
    QVERIFY(child<QPushButton>(*window, "btnRun")->isEnabled());
    QVERIFY(!anyThreadRunning(*window));
}

// A Stop once the new calibration is stored still ends the run at its next step; the window says
// what the instrument holds.
void TestRunControl::stopAfterTheSave()
{
    // Correction goes on only once the SAVE is confirmed; the bench holds that command until the
    // stop is in, however slow the machine.
    BenchProcess bench;
    QVERIFY(startBench(bench, 20, {QStringLiteral("--preset"), QStringLiteral("generic-2port"),
                                   QStringLiteral("--fault"), QStringLiteral("hold-on=:CORR:STAT 1")}));
    auto window = makeWindow(bench);

    DialogAnswerer answerer;
    child<QPushButton>(*window, "btnRun")->click();
    QTRY_VERIFY_WITH_TIMEOUT(bench.control(u("HOLD?")) == QStringList{u("1")}, kRunTimeoutMs);
    child<QPushButton>(*window, "btnStop")->click();
    QVERIFY(bench.control(u("RELEASE")).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!window->isCalibrating(), kRunTimeoutMs);
    QVERIFY(!logLines(*window).contains(u("verifying ...")));

    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.first().title, u("Calibration stopped"));
    const QString details = answerer.seen.first().details;
    QVERIFY2(details.startsWith(u("CH1 (ports 1,2): stopped; a new calibration is stored and not verified; "
                                  "correction is off")),
             qPrintable(details));
    // The box also says whether what the run changed is back as it was.
    QVERIFY2(answerer.seen.first().text.startsWith(u("The calibration was stopped; ")),
             qPrintable(answerer.seen.first().text));
    QVERIFY2(bench.control(u("CAL 1")).value(0).contains(u("SAVED 1 ENABLED 0")),
             qPrintable(bench.control(u("CAL 1")).join('\n')));
    QVERIFY(!anyThreadRunning(*window));
}

void TestRunControl::stopDuringPause_data()
{
    QTest::addColumn<bool>("byClosing");
    QTest::addColumn<int>("host");
    QTest::newRow("stop button") << false << 17;
    QTest::newRow("window closed") << true << 18;
}

void TestRunControl::stopDuringPause()
{
    QFETCH(bool, byClosing);
    QFETCH(int, host);
    BenchProcess bench;
    QVERIFY(startBench(bench, host, {}, threeSinglePortChannels()));
    auto window = makeWindow(bench);
    window->show();

    DialogAnswerer answerer;
    child<QPushButton>(*window, "btnRun")->click();
    // The first item's end starts the 800 ms pause; the stop comes inside it.
    QTRY_VERIFY_WITH_TIMEOUT(indexStarting(logLines(*window), u("CH1 done: ")) > 0, kRunTimeoutMs);
    QVERIFY(window->isCalibrating());
    QVERIFY(!anyThreadRunning(*window));
    QVERIFY(child<QPushButton>(*window, "btnStop")->isEnabled());
    if (byClosing)
        QVERIFY(window->close());
    else
        child<QPushButton>(*window, "btnStop")->click();

    QVERIFY(!window->isCalibrating());
    QTest::qWait(1200); // past the end of the pause
    QVERIFY(!window->isCalibrating());
    QVERIFY(!anyThreadRunning(*window));
    const QStringList log = logLines(*window);
    QVERIFY(!log.join(u("\n")).contains(u("CH2")));
    QCOMPARE(log.mid(log.size() - 3, 1), QStringList{u("Calibration stopped by user.")});
    QVERIFY(log.at(log.size() - 2).startsWith(u("Records are in ")));
    QCOMPARE(log.last(), u("Calibration stopped"));
    QCOMPARE(statuses(*window).mid(3), QStringList(QVector<QString>(6, u("Pending")).toList()));
    QCOMPARE(child<QLabel>(*window, "lblResult")->text(), u("Calibration stopped"));
    // Closing ends the run quietly; the stop button says what became of every channel.
    QCOMPARE(answerer.seen.size(), byClosing ? 1 : 2);
    if (!byClosing) {
        QCOMPARE(answerer.seen.at(1).text, u("The calibration was stopped."));
        const QStringList details = answerer.seen.at(1).details.split(u("\n"));
        QCOMPARE(details.size(), 3);
        QVERIFY2(details.at(0).startsWith(u("CH1 (ports 1): 1-port calibration over 51 points")), qPrintable(details.at(0)));
        QCOMPARE(details.mid(1), (QStringList{u("CH2 (ports 1): not run"), u("CH3 (ports 1): not run")}));
    }
    QCOMPARE(bench.control(u("CAL 2")).value(0), u("METHOD NONE"));
    QVERIFY(child<QPushButton>(*window, "btnRun")->isEnabled());
}

// A read that empties the plan while the run waits between items must end the run, not leave
// the window "running" with nothing left to stop.
void TestRunControl::planEmptiedDuringPause()
{
    BenchProcess bench;
    QVERIFY(startBench(bench, 19, {}, threeSinglePortChannels()));
    auto window = makeWindow(bench);
    window->show();

    DialogAnswerer answerer;
    child<QPushButton>(*window, "btnRun")->click();
    QTRY_VERIFY_WITH_TIMEOUT(indexStarting(logLines(*window), u("CH1 done: ")) > 0, kRunTimeoutMs);
    QVERIFY(window->isCalibrating());
    InstrumentReadResult failed;
    failed.host = testAddress(60, 250);
    failed.error = u("cannot connect ") + testAddress(60, 250);
    window->onInstrumentRead(failed);

    QTRY_VERIFY_WITH_TIMEOUT(!window->isCalibrating(), 3000);
    QVERIFY(!anyThreadRunning(*window));
    QCOMPARE(logLines(*window).last(), u("Calibration failed: stopped"));
    QCOMPARE(child<QLabel>(*window, "lblResult")->text(), u("Calibration failed"));
    QCOMPARE(bench.control(u("CAL 2")).value(0), u("METHOD NONE"));
}

void TestRunControl::warmingModuleGate()
{
    BenchProcess bench;
    QVERIFY(startBench(bench, 15, {QStringLiteral("--preset"), QStringLiteral("generic-2port"),
                                   QStringLiteral("--fault"), QStringLiteral("warming=600")}));
    auto window = makeWindow(bench);
    auto *temp = child<QLabel>(*window, "lblTemp");
    auto *run = child<QPushButton>(*window, "btnRun");
    auto *allow = child<QCheckBox>(*window, "chkAllowUnstable");

    QCOMPARE(temp->text(), u("Quellix warming up, please wait"));
    QCOMPARE(temp->styleSheet(), u("color:#d29922; font-weight:bold;"));
    QVERIFY2(QRegularExpression(u("^\\d+\\.\\d °C · warming up, please wait$")).match(temp->toolTip()).hasMatch(),
             qPrintable(temp->toolTip()));
    QVERIFY(!run->isEnabled());
    allow->setChecked(true);
    QVERIFY(run->isEnabled());
    allow->setChecked(false);
    QVERIFY(!run->isEnabled());

    {
        DialogAnswerer answerer;
        window->startCalibration();
        QCOMPARE(answerer.seen.size(), 1);
        QCOMPARE(answerer.seen.first().text, kUnstableText);
        QVERIFY(!window->isCalibrating());
    }

    // Unattended, the warning goes to the log file (the start then clears the window's log).
    window->setAutoRun(true);
    window->startCalibration();
    QVERIFY(window->isCalibrating());
    const QStringList file = fileLines(logPath());
    const int warning = file.indexOf(u("WARNING: Quellix temperature is not stable yet."));
    QVERIFY(warning > 0);
    QCOMPARE(file.value(warning + 1), u("Starting calibration of 1 channel(s)"));
    QCOMPARE(logLines(*window).first(), u("Starting calibration of 1 channel(s)"));

    // No module poll while the item runs: the worker owns the port.
    QTRY_COMPARE_WITH_TIMEOUT(statuses(*window).value(0), u("Done"), kRunTimeoutMs);
    const QString tip = temp->toolTip();
    QVERIFY(bench.control(u("MODULE FAULT warming=0")).isEmpty());
    window->pollQuellix();
    QVERIFY(!window->isPollingModule());
    QCOMPARE(temp->toolTip(), tip);
    QCOMPARE(temp->text(), u("Quellix warming up, please wait"));

    window->stopCalibration();
    QTRY_VERIFY_WITH_TIMEOUT(!window->isCalibrating(), kRunTimeoutMs);
    QVERIFY(pollNow(*window));
    QCOMPARE(temp->text(), u("Quellix temperature stable"));
}

// The module answers nothing: the window goes on answering, and closing it abandons the poll.
void TestRunControl::silentModuleLeavesWindowAnswering()
{
    BenchProcess bench;
    QVERIFY(startBench(bench, 43, {}));
    auto window = std::make_unique<MainWindow>();
    useEnglish = true;
    auto *temp = child<QLabel>(*window, "lblTemp");
    QVERIFY(bench.control(u("MODULE FAULT warming=0")).isEmpty());
    QVERIFY(pollNow(*window));
    QVERIFY2(temp->toolTip().endsWith(QString::fromUtf8(" °C · stable")), qPrintable(temp->toolTip()));

    QVERIFY(bench.control(u("MODULE FAULT silent")).isEmpty());
    // Judged against the idle loop on this machine just before and after: a loaded machine holds
    // up any loop now and then, while a poll on this thread would hold it for the 4 s a silent
    // module's question waits.
    const qint64 idleBefore = longestUnanswered([] {}, 300);
    const qint64 unanswered = longestUnanswered([&window] { window->pollQuellix(); }, 300);
    const qint64 idle = std::max(idleBefore, longestUnanswered([] {}, 300));
    const QString gaps = QStringLiteral("%1 ms (the idle loop: %2 ms)")
                             .arg(QString::number(unanswered), QString::number(idle));
    QVERIFY2(unanswered < kAnswerMs + idle, qPrintable(gaps));
    QVERIFY(window->isPollingModule());

    // Closing does not wait out the silent module's questions (4 s each, six of them); what
    // the abandoned poll read is not shown, and the port is free again for the next poll.
    const QString tip = temp->toolTip();
    QElapsedTimer closing;
    closing.start();
    QVERIFY(window->close());
    QVERIFY2(closing.elapsed() < kAbandonMs, qPrintable(QString::number(closing.elapsed())));
    QVERIFY(!window->isPollingModule());
    QCOMPARE(temp->toolTip(), tip);
    QCOMPARE(temp->text(), u("Quellix temperature stable"));
    QVERIFY(bench.control(u("MODULE FAULT silent=off")).isEmpty());
    QVERIFY(bench.control(u("MODULE FAULT unstable=on")).isEmpty());
    QVERIFY(pollNow(*window));
    QCOMPARE(temp->text(), u("Quellix warming up, please wait"));
}

// The console's interrupt reaches each item directly, not only through the window's thread.
void TestRunControl::stopSourceEndsTheItem()
{
    BenchProcess bench;
    QVERIFY(startBench(bench, 45, {QStringLiteral("--preset"), QStringLiteral("generic-1port")}));
    const QStringList before = bench.settings();
    auto window = makeWindow(bench);
    window->setAutoRun(true);
    child<QCheckBox>(*window, "chkAllowUnstable")->setChecked(true);
    window->setStopSource([] { return true; });
    window->startCalibration();
    QTRY_VERIFY_WITH_TIMEOUT(!window->isCalibrating(), kRunTimeoutMs);
    QCOMPARE(window->runOutcome(), CalOutcome::Stopped);
    const QStringList log = logLines(*window);
    QVERIFY2(log.contains(u("Calibration stopped by user.")), qPrintable(log.join('\n')));
    QVERIFY(!log.contains(u("verifying ...")));
    QCOMPARE(bench.settings(), before);
}

// Start pressed while a poll still waits on the module: the item opens the port only once the
// poll has closed it, and the run goes through.
void TestRunControl::startWaitsForPollInFlight()
{
    BenchProcess bench;
    QVERIFY(startBench(bench, 44, {QStringLiteral("--preset"), QStringLiteral("generic-1port")}));
    auto window = makeWindow(bench);
    window->setAutoRun(true);
    child<QCheckBox>(*window, "chkAllowUnstable")->setChecked(true);
    QVERIFY(bench.control(u("MODULE CLEARLOG")).isEmpty());
    QVERIFY(bench.control(u("MODULE FAULT silent-at=1")).isEmpty()); // the poll's first question

    window->pollQuellix();
    QVERIFY(window->isPollingModule());
    window->startCalibration();
    QVERIFY(window->isCalibrating());
    QTRY_VERIFY_WITH_TIMEOUT(!window->isCalibrating(), kRunTimeoutMs);
    QCOMPARE(window->runOutcome(), CalOutcome::Done);

    const QStringList poll{u(":TEMPerature?"), u(":TEMPerature:STABLE?"), u(":PORT 1 NONE"), u(":PORT 2 NONE"),
                           u(":PORT 3 NONE"), u(":PORT 4 NONE")};
    const QStringList moduleLog = bench.control(u("MODULE LOG?"));
    QCOMPARE(moduleLog.mid(0, poll.size()), poll);
    QVERIFY(moduleLog.size() > poll.size());
}

void TestRunControl::closeAndDestroyWhileRunning()
{
    BenchProcess bench;
    QVERIFY(startBench(bench, 16, {QStringLiteral("--preset"), QStringLiteral("generic-2port")}));
    auto window = makeWindow(bench);
    window->show();

    DialogAnswerer answerer;
    MeasuringSeen first(*window);
    child<QPushButton>(*window, "btnRun")->click();
    QTRY_VERIFY_WITH_TIMEOUT(first.seen, kRunTimeoutMs);
    QVERIFY(window->isCalibrating());
    QVERIFY(window->close()); // returns once the calibration thread has ended
    QVERIFY(!anyThreadRunning(*window));
    QVERIFY(!window->isCalibrating());
    QVERIFY(answerer.seen.isEmpty()); // closing shows no result dialog
    QStringList log = logLines(*window);
    QVERIFY(log.contains(u("Stopping the calibration before the window closes...")));
    QCOMPARE(log.last(), u("Calibration stopped"));

    // Destroyed outright mid-run: the destructor waits too, and the log file still records the end.
    window->show();
    MeasuringSeen second(*window);
    child<QPushButton>(*window, "btnRun")->click();
    QTRY_VERIFY_WITH_TIMEOUT(second.seen, kRunTimeoutMs);
    QPointer<QThread> thread = window->findChildren<QThread *>().value(0);
    QVERIFY(thread && thread->isRunning());
    window.reset();
    QVERIFY(answerer.seen.isEmpty());
    log = fileLines(logPath());
    QCOMPARE(log.last(), u("Calibration stopped"));
    QCOMPARE(countOf(log, u("Stopping the calibration before the window closes...")), 2);
}

// The link goes away while port 2's OPEN is measured: that row, not a later one, shows the failure.
void TestRunControl::failedStepTurnsRed()
{
    BenchProcess bench;
    QVERIFY(startBench(bench, 1, {QStringLiteral("--preset"), QStringLiteral("generic-2port")}, QString(), 160));
    auto window = makeWindow(bench);
    bool ok = false;
    bench.control(u("FAULT SET drop-on=S22"), &ok);
    QVERIFY(ok);

    DialogAnswerer answerer;
    child<QPushButton>(*window, "btnRun")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->isCalibrating(), kRunTimeoutMs);
    QCOMPARE(statuses(*window), (QStringList{u("Done"), u("Done"), u("Done"), u("Failed"), u("Pending"), u("Pending"),
                                             u("Pending")}));
    QCOMPARE(child<QTableWidget>(*window, "twSteps")->item(3, 3)->foreground(), QBrush(QColor(248, 81, 73)));
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.first().icon, QMessageBox::Critical);
    const QStringList details = answerer.seen.first().details.split(u("\n"));
    QCOMPARE(details.value(0), u("CH1 (ports 1,2) failed: VNA link failed"));
    QVERIFY2(details.value(1).startsWith(u("    ERROR: the VNA link failed while P2 OPEN")), qPrintable(details.value(1)));
}

void TestRunControl::resultFollowsOutcome_data()
{
    QTest::addColumn<int>("host");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QStringList>("details"); // regular expressions, one per line
    QTest::newRow("a port skipped") << 30 << u("module-stuck=2") << u("Calibration partly done")
                                    << QStringList{u("^CH1 \\(ports 1,2\\) in part: 1-port calibration over 201 points"),
                                                   u("^    not calibrated: port 2$"),
                                                   u("^    ERROR: port 2: OPEN, SHORT and LOAD all read ")};
    QTest::newRow("data not updating")
        << 31 << u("frozen") << u("Nothing calibrated")
        << QStringList{u("^CH1 \\(ports 1,2\\) not calibrated: channel 1 skipped: data not updating$"),
                       u("^    ERROR: channel 1 data is not updating ")};
}

// A run that ended well but left something out is neither "complete" nor green; the rows that
// failed are in view at the window's own size.
void TestRunControl::resultFollowsOutcome()
{
    QFETCH(int, host);
    QFETCH(QString, fault);
    QFETCH(QString, word);
    QFETCH(QStringList, details);
    BenchProcess bench;
    QVERIFY(startBench(bench, host, {QStringLiteral("--preset"), QStringLiteral("generic-2port"),
                                     QStringLiteral("--fault"), fault}));
    auto window = makeWindow(bench);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    DialogAnswerer answerer;
    child<QPushButton>(*window, "btnRun")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->isCalibrating(), kRunTimeoutMs);
    QTRY_COMPARE(answerer.seen.size(), 1);

    auto *result = child<QLabel>(*window, "lblResult");
    QCOMPARE(result->text(), word);
    QCOMPARE(result->styleSheet(), u("color:#d29922; font-weight:bold; font-size:15px;"));
    QCOMPARE(answerer.seen.first().title, word);
    QCOMPARE(answerer.seen.first().icon, QMessageBox::Warning);
    const QStringList lines = answerer.seen.first().details.split(u("\n"));
    QCOMPARE(lines.size(), details.size());
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(QRegularExpression(details.at(i)).match(lines.at(i)).hasMatch(), qPrintable(lines.at(i)));
    QVERIFY(logLines(*window).last().startsWith(word + u(": ")));
    QCOMPARE(window->runOutcome(), CalOutcome::Partial);

    auto *table = child<QTableWidget>(*window, "twSteps");
    QVERIFY(table->isVisible());
    for (int r = 0; r < table->rowCount(); ++r) {
        const QRect row = table->visualItemRect(table->item(r, 0));
        QVERIFY2(row.top() >= 0 && row.bottom() < table->viewport()->height(),
                 qPrintable(QStringLiteral("row %1 at %2-%3 of %4").arg(r + 1).arg(row.top()).arg(row.bottom())
                                .arg(table->viewport()->height())));
    }
}


// Crossed cables: the run finds them, calibrates, and the step rows say which module port each
// instrument port was on.
void TestRunControl::cablingShownOnTheSteps()
{
    BenchProcess bench;
    QVERIFY(startBench(bench, 33, {QStringLiteral("--preset"), QStringLiteral("generic-2port"),
                                   QStringLiteral("--cabling"), QStringLiteral("1:2,2:1")}));
    auto window = makeWindow(bench);
    auto *table = child<QTableWidget>(*window, "twSteps");
    QCOMPARE(table->item(0, 2)->text(), u("CH1 port 1: OPEN"));
    DialogAnswerer answerer;
    child<QPushButton>(*window, "btnRun")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->isCalibrating(), kRunTimeoutMs);
    QCOMPARE(child<QLabel>(*window, "lblResult")->text(), u("Calibration complete"));
    QCOMPARE(table->item(0, 2)->text(), u("CH1 port 1 (module port 2): OPEN"));
    QCOMPARE(table->item(5, 2)->text(), u("CH1 port 2 (module port 1): LOAD"));
    QCOMPARE(table->item(6, 2)->text(), u("CH1: port 1 (module port 2) to 2 (module port 1) (through)"));
    QVERIFY(logLines(*window).contains(QString::fromUtf8("  instrument port 1 \u2194 module port 2")));
}

// A reply quoted in an ERROR text reaches the result dialog as text.
void TestRunControl::failureTextStaysText()
{
    BenchProcess bench;
    const QString markup = u("<h1 style=\"color:#3fb950\">Calibration complete</h1>");
    QVERIFY(startBench(bench, 21, {QStringLiteral("--fault"), u("reply=:TRIG:SOUR?=>") + markup}));
    auto window = makeWindow(bench);

    DialogAnswerer answerer;
    child<QPushButton>(*window, "btnRun")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->isCalibrating(), kRunTimeoutMs);
    QTRY_COMPARE(answerer.seen.size(), 1);
    QVERIFY2(answerer.seen.at(0).details.contains(u("(reply '") + markup + u("')")), qPrintable(answerer.seen.at(0).details));
    QVERIFY(answerer.seen.at(0).plainText);
}

// In Chinese every line of the run is Chinese, the stop says it is under way, and the end box
// keeps its short text on one line.
void TestRunControl::chineseWindowStops()
{
    BenchProcess bench;
    QVERIFY(startBench(bench, 32, {QStringLiteral("--preset"), QStringLiteral("generic-2port")}));
    QSettings().setValue(QStringLiteral("ui/language"), QStringLiteral("zh"));
    auto window = std::make_unique<MainWindow>();
    QSettings().remove(QStringLiteral("ui/language"));
    QVERIFY(!useEnglish);
    window->setRunTimingScale(kRunWaitScale, kRunTimeoutScale);
    window->setHostText(bench.address);
    window->readInstrumentSettingsSync();
    QVERIFY(pollNow(*window));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    DialogAnswerer answerer;
    auto *stop = child<QPushButton>(*window, "btnStop");
    child<QPushButton>(*window, "btnRun")->click();
    QTRY_COMPARE_WITH_TIMEOUT(statuses(*window).value(0), u("已测量"), kRunTimeoutMs);
    stop->click();
    QCOMPARE(child<QLabel>(*window, "lblResult")->text(), u("正在停止…"));
    QVERIFY(!stop->isEnabled());
    QVERIFY(indexStarting(logLines(*window), u("正在停止：")) > 0);
    window->updateRunEnabled(); // as every module poll does: the stop stays pressed
    QVERIFY(!stop->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!window->isCalibrating(), kRunTimeoutMs);

    const QStringList log = logLines(*window);
    QCOMPARE(log.last(), u("校准已停止"));
    QVERIFY(log.contains(u("用户已停止校准。")));
    QVERIFY(log.contains(u("开始电子校准…")));
    QVERIFY2(indexStarting(log, u("  P1 开路 …")) > 0, qPrintable(log.join(u("\n"))));
    // No English sentence is left: two lower-case words in a row are one.
    const QRegularExpression english(u("\\b[a-z]{2,} [a-z]{2,}\\b"));
    for (const QString &line : log)
        QVERIFY2(!english.match(line).hasMatch(), qPrintable(line));
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.first().title, u("校准已停止"));
    QCOMPARE(answerer.seen.first().text, u("校准已停止；仪器设置和模块端口状态已恢复。"));
    QCOMPARE(answerer.seen.first().details, u("CH1（端口 1,2）：已停止"));
    QVERIFY(!answerer.seen.first().textWraps);
    QVERIFY(!answerer.seen.first().detailWraps);
    QCOMPARE(child<QLabel>(*window, "lblResult")->text(), u("校准已停止"));
    window.reset();
    useEnglish = true;
}

int main(int argc, char *argv[])
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quellix"));
    QCoreApplication::setApplicationName(QStringLiteral("Quellix-Asst"));
    if (qEnvironmentVariableIsEmpty("QUELLIX_SIM_BIN")) {
        qWarning("QUELLIX_SIM_BIN names the bench (run through ctest)");
        return 1;
    }
    TestRunControl test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_runcontrol.moc"
