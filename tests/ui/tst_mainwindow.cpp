/*
 * Drives a real main window through its object names and checks its layout, texts, log,
 * calibration plan, stored settings and language changes. Read results are either built by hand
 * and passed to onInstrumentRead, which needs no network, or come from the window's own reading
 * thread, aimed at loopback addresses or at a bench process. The tests share process-wide state:
 * the stored settings, environment variables, and the globals scriptedStart and useEnglish. init()
 * empties the settings before each test and makeWindow() sets scriptedStart before it builds a
 * window. main() must redirect the settings and data folders before the application object exists.
 */
#include "tests/ui/windowtesting.h"
#include "tests/support/benchprocess.h"
#include "tests/support/boundsocket.h"
#include "tests/support/cachehome.h"
#include "tests/support/testnet.h"

#include "ui/language.h"
#include "engine/calrecordwriter.h"
#include "ui/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QChartView>
#include <QValueAxis>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <unistd.h>

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
using namespace QtCharts;
#endif

// The process runs under a locale chosen by the test registration; QUELLIX_TEST_LANGUAGE says
// which language the window must pick from it ("en" or "zh").

namespace {

// Anything but "zh", an unset variable included, means English. Expected texts are chosen by this
// and not by useEnglish where a wrong pick by the window itself has to show up.
bool expectEnglish()
{
    return qgetenv("QUELLIX_TEST_LANGUAGE") != "zh";
}

// A hand-made result whose step counts the tests below rely on. Channel 1 has two ports at level 2
// and takes 7 steps, so channel 2 begins at step 7; its single port at level 3 takes 4 more, for
// 11 table rows. The host is only stored and shown, as nothing connects to it.
InstrumentReadResult twoChannelResult()
{
    InstrumentReadResult r;
    r.ok = true;
    r.host = testAddress(40, 200);
    r.idn = QStringLiteral("SIMVNA,MODEL1,SN0001,1.0");
    r.model = QStringLiteral("MODEL1");
    r.transport = QStringLiteral("telnet/5025");
    r.portCount = 2;
    r.channels = {item(1, {1, 2}, 2, 0), item(2, {1}, 3, 7)};
    return r;
}

// Every row needs an item in this column: QTableWidget::item() gives null for a cell that was
// never filled.
QStringList column(QTableWidget *table, int c)
{
    QStringList texts;
    for (int r = 0; r < table->rowCount(); ++r)
        texts << table->item(r, c)->text();
    return texts;
}

QStringList logLines(QWidget &window)
{
    // Skipping empty parts makes an empty log an empty list; a plain split would give a list with
    // one empty text.
    return child<QTextEdit>(window, "teLog")->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Objects given to deleteLater() stay until an event loop handles the request, and most test code
// runs without one. Sending the requests by hand removes old cards at once, so that findChildren()
// doesn't count them beside the new ones.
void flushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void pickLanguage(MainWindow &window, const char *action)
{
    window.findChild<QAction *>(QString::fromLatin1(action))->trigger();
    flushDeletes(); // the plan's cards are made anew
}

// What the window shows at one place, by a short name of the place.
QString shownText(MainWindow &window, const QString &where)
{
    auto *table = child<QTableWidget>(window, "twSteps");
    if (where == QLatin1String("btnRun"))
        return child<QPushButton>(window, "btnRun")->text();
    if (where == QLatin1String("gbSteps"))
        return child<QGroupBox>(window, "gbSteps")->title();
    if (where == QLatin1String("menuLanguage"))
        return window.findChild<QMenu *>(QStringLiteral("menuLanguage"))->title();
    if (where == QLatin1String("actKeepRecords"))
        return window.findChild<QAction *>(QStringLiteral("actKeepRecords"))->text();
    if (where == QLatin1String("header"))
        return table->horizontalHeaderItem(1)->text();
    // Needs a filled table: the row exists only after a successful read.
    if (where == QLatin1String("step"))
        return table->item(0, 1)->text();
    if (where == QLatin1String("status"))
        return table->item(0, 3)->text();
    if (where == QLatin1String("card")) {
        // Collects the text of each card in the plan. The hint label sits in the same group box
        // and stays there when hidden, so it is left out by name.
        QStringList cards;
        for (QLabel *label : child<QGroupBox>(window, "gbPorts")->findChildren<QLabel *>())
            if (label->objectName() != QLatin1String("lblPlan"))
                cards << label->text();
        return cards.join(QLatin1Char('|'));
    }
    if (where == QLatin1String("lblVnaInfo"))
        return child<QLabel>(window, "lblVnaInfo")->text();
    if (where == QLatin1String("lblTemp"))
        return child<QLabel>(window, "lblTemp")->text();
    // Asks the application's translators directly, under the context Qt uses for its standard
    // buttons, so no dialog has to be opened.
    if (where == QLatin1String("qtCancel"))
        return QCoreApplication::translate("QPlatformTheme", "Cancel");
    // A misspelt place aborts the run at once, where an empty text might only fail later with a
    // puzzling comparison.
    qFatal("no place %s", qPrintable(where));
    return QString();
}

QStringList repeated(const QString &text, int count)
{
    QStringList texts;
    for (int i = 0; i < count; ++i)
        texts << text;
    return texts;
}

// The frequency axis title and the first legend text of the plot's chart of error terms.
QStringList termChartTexts(MainWindow &window)
{
    QChart *chart = child<QChartView>(window, "chartTerms")->chart();
    // A missing axis or series gives an empty text, so a chart that was never filled fails in the
    // comparison instead of crashing on first().
    const QList<QAbstractAxis *> axes = chart->axes(Qt::Horizontal);
    return {axes.isEmpty() ? QString() : axes.first()->titleText(),
            chart->series().isEmpty() ? QString() : chart->series().first()->name()};
}

QStringList statuses(MainWindow &window)
{
    return column(child<QTableWidget>(window, "twSteps"), 3);
}

// Closing during a read of a silent host: a stop slice and the thread's end, below one connect
// attempt's 3 s with room for a crowded machine (a sanitizer build on one there took 1.1 s).
constexpr int kAbandonMs = 2000;
constexpr int kGetPortSeenMs = 10000; // the read's first GETPORT reaching the silent portmapper

// Whether a datagram waits on `fd` within `timeoutMs` (it is left there).
bool datagramWaiting(int fd, int timeoutMs)
{
    // poll() only looks and takes nothing off the socket. It returns 0 on time-out and -1 on
    // error, both of which give false, and the POLLIN test rules out a wake-up that reports only
    // an error condition.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN);
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void gridPositions_data();
    void gridPositions();
    void bottomRowOrder();
    void initialState();
    void formTexts_data();
    void formTexts();
    void storedHost_data();
    void storedHost();
    void successfulRead_data();
    void successfulRead();
    void emptyModelAndNoPortCount_data();
    void emptyModelAndNoPortCount();
    void failedReadAfterSuccess();
    void instrumentTextStaysText();
    void dumpPlanWithoutItems();
    void closeStoresTrimmedHost();
    void closeWaitsForRunningRead();
    void closeAbandonsReadOfSilentHost();
    void scriptedStartReadsNothing();
    void interactiveStartReadsOnItsOwn();
    void threadedReadAgainstBench();
    void resultLabelKeepsTheLayout();
    void newReadClearsTheResult();
    void stepTableFillsItsWidth();
    void qtTextsFollowTheLanguage();
    void keepRecordsIsRemembered();
    void recordFolderActions();
    void languageTakesEffectAtOnce_data();
    void languageTakesEffectAtOnce();
    void languageChosenDuringARun();
    // Last: a Chinese window loads Qt's own Chinese texts for the rest of the process.
    void languageIsChosenInTheWindow();

private:
    std::unique_ptr<MainWindow> makeWindow(bool scripted = true);
};

// scriptedStart is set before the window is built, so the constructor already sees it. By default
// the window starts scripted and doesn't read the instrument on its own, which keeps tests free of
// network traffic they didn't ask for.
std::unique_ptr<MainWindow> TestMainWindow::makeWindow(bool scripted)
{
    scriptedStart = scripted;
    return std::make_unique<MainWindow>();
}

// Runs before every test row. Without it a host, a language or a record choice stored by one test
// would change how the next window starts.
void TestMainWindow::init()
{
    QSettings().clear();
}

// Windows are gone by now, but objects they gave to deleteLater() may not be; removing them here
// keeps them out of the next test.
void TestMainWindow::cleanup()
{
    scriptedStart = false;
    flushDeletes();
}

void TestMainWindow::gridPositions_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("widget");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("col");
    QTest::addColumn<int>("colSpan");
    // In both grids the button and the info text of row 2 take two columns each, 0-1 and 2-3. The
    // widget's name also serves as the row name, so it has to be unique in this table.
    const struct { const char *layout, *widget; int row, col, span; } cells[] = {
        {"glVna", "lHost", 0, 0, 1}, {"glVna", "edHost", 0, 1, 1}, {"glVna", "lSicl", 0, 2, 1},
        {"glVna", "edSicl", 0, 3, 1}, {"glVna", "lVxi", 1, 0, 1}, {"glVna", "edVxi", 1, 1, 1},
        {"glVna", "lPort", 1, 2, 1}, {"glVna", "spPort", 1, 3, 1}, {"glVna", "btnReadVna", 2, 0, 2},
        {"glVna", "lblVnaInfo", 2, 2, 2}, {"glCal", "lSerial", 0, 0, 1}, {"glCal", "cbSerial", 0, 1, 1},
        {"glCal", "lCoef", 1, 0, 1}, {"glCal", "cbCoefSet", 1, 1, 1}, {"glCal", "btnRefresh", 2, 0, 2},
        {"glCal", "lblCalInfo", 2, 2, 2},
    };
    for (const auto &c : cells)
        QTest::newRow(c.widget) << c.layout << c.widget << c.row << c.col << c.span;
}

void TestMainWindow::gridPositions()
{
    QFETCH(QString, layout);
    QFETCH(QString, widget);
    QFETCH(int, row);
    QFETCH(int, col);
    QFETCH(int, colSpan);
    auto window = makeWindow();
    auto *grid = window->findChild<QGridLayout *>(layout);
    QVERIFY(grid);
    // indexOf() gives -1 when the widget is missing or sits in another layout, and
    // getItemPosition() would then leave the four numbers unset.
    const int index = grid->indexOf(window->findChild<QWidget *>(widget));
    QVERIFY(index >= 0);
    int r, c, rs, cs;
    grid->getItemPosition(index, &r, &c, &rs, &cs);
    // One comparison of all four numbers shows the whole position on failure. The row span is 1
    // for every cell.
    QCOMPARE(QVector<int>({r, c, rs, cs}), QVector<int>({row, col, 1, colSpan}));
}

void TestMainWindow::bottomRowOrder()
{
    auto window = makeWindow();
    auto *central = window->centralWidget();
    QCOMPARE(central->objectName(), u("centralWidget"));
    auto *vl = qobject_cast<QVBoxLayout *>(central->layout());
    QVERIFY(vl);
    QCOMPARE(vl->objectName(), u("vl"));
    QStringList top;
    for (int i = 0; i < vl->count(); ++i) {
        QLayoutItem *it = vl->itemAt(i);
        // An entry is either a nested layout or a widget, so the layout is tried first. A spacer
        // placed at this level would have neither.
        top << (it->layout() ? it->layout()->objectName() : it->widget()->objectName());
    }
    QCOMPARE(top, (QStringList{"hlTop", "gbPorts", "hlBtn", "gbSteps", "gbLog"}));

    auto *hl = window->findChild<QHBoxLayout *>(QStringLiteral("hlBtn"));
    QStringList row;
    for (int i = 0; i < hl->count(); ++i) {
        QLayoutItem *it = hl->itemAt(i);
        // A spacer has no object name, so it goes into the list by its preferred size. This makes
        // its place in the row part of the comparison.
        if (QSpacerItem *s = it->spacerItem())
            row << QStringLiteral("spacer%1x%2").arg(s->sizeHint().width()).arg(s->sizeHint().height());
        else
            row << it->widget()->objectName();
    }
    QCOMPARE(row, (QStringList{"lblTemp", "chkAllowUnstable", "spacer20x20", "chkVerify", "btnRun", "btnStop",
                               "spacer40x20", "lblResult"}));
    // Entry 2 is the first spacer. It takes the spare width and so pushes the buttons and the
    // result to the right.
    QCOMPARE(hl->itemAt(2)->spacerItem()->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
}

void TestMainWindow::initialState()
{
    auto window = makeWindow();
    QCOMPARE(window->size(), QSize(940, 730)); // shown, a layout wider than that would grow it
    window->show();
    // Column and viewport widths are settled only once the window is on screen, and the checks
    // further down compare them.
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(window->objectName(), u("MainWindow"));
    QVERIFY(!child<QPushButton>(*window, "btnStop")->isEnabled());
    QVERIFY(!child<QPushButton>(*window, "btnRun")->isEnabled()); // no plan, no module
    QVERIFY(child<QCheckBox>(*window, "chkVerify")->isChecked());
    QVERIFY(!child<QCheckBox>(*window, "chkAllowUnstable")->isChecked());
    auto *port = child<QSpinBox>(*window, "spPort");
    // Minimum, maximum and starting value of the socket port.
    QCOMPARE(QVector<int>({port->minimum(), port->maximum(), port->value()}), QVector<int>({0, 65535, 5025}));
    QCOMPARE(child<QLineEdit>(*window, "edSicl")->text(), u("9,17"));
    QCOMPARE(child<QLineEdit>(*window, "edVxi")->text(), u("inst0"));
    auto *coef = child<QComboBox>(*window, "cbCoefSet");
    // With no module connected, the factory set is the single choice.
    QCOMPARE(coef->count(), 1);
    QCOMPARE(coef->currentText(), u("FACTORY"));
    QVERIFY(child<QTextEdit>(*window, "teLog")->isReadOnly());
    QVERIFY(child<QLabel>(*window, "lblPlan")->wordWrap());
    QVERIFY(child<QLabel>(*window, "lblCalInfo")->text().isEmpty());

    auto *table = child<QTableWidget>(*window, "twSteps");
    QCOMPARE(table->columnCount(), 4);
    QCOMPARE(table->rowCount(), 0);
    QStringList headers;
    for (int c = 0; c < 4; ++c)
        headers << table->horizontalHeaderItem(c)->text();
    const QStringList expected = expectEnglish() ? QStringList{"#", "Item", "Connection", "Status"}
                                                 : QStringList{"#", u("校准项目"), u("连接"), u("状态")};
    QCOMPARE(headers, expected);
    // The connection column takes what the table has beyond the others, never less than its own.
    QCOMPARE(QVector<int>({table->columnWidth(0), table->columnWidth(1), table->columnWidth(3)}),
             QVector<int>({50, 190, 90}));
    QVERIFY2(table->columnWidth(2) >= 250, qPrintable(QString::number(table->columnWidth(2))));
    // 50 + 190 + 250 + 90 = 580 is the least the columns take together. A wider viewport is filled
    // exactly; a narrower one leaves the table scrolling.
    QCOMPARE(table->horizontalHeader()->length(), std::max(580, table->viewport()->width()));
    QVERIFY(table->verticalHeader()->isHidden());
    QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);

    // No module port is listed on this machine.
    QVERIFY(child<QComboBox>(*window, "cbSerial")->currentText().isEmpty());
    auto *temp = child<QLabel>(*window, "lblTemp");
    QCOMPARE(temp->text(), expectEnglish() ? u("Quellix not detected") : u("Quellix 未检测到"));
    QCOMPARE(temp->styleSheet(), u("color:#f85149;"));
}

void TestMainWindow::formTexts_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");
    // The two labels with empty texts are filled only later, by a read or a run, and must start
    // blank in both languages.
    const struct { const char *object, *english, *chinese; } texts[] = {
        {"gbVna", "Instrument (VNA)", "仪器 (VNA)"},
        {"lHost", "IP address", "IP 地址"},
        {"lSicl", "SICL-LAN", "SICL-LAN"},
        {"lVxi", "VXI-11 name", "VXI-11 名称"},
        {"lPort", "Socket port", "Socket 端口"},
        {"btnReadVna", "Read instrument settings", "读取仪器设置"},
        {"gbCal", "Quellix", "Quellix"},
        {"lSerial", "Serial port", "串口"},
        {"lCoef", "Coefficient set", "系数集"},
        {"btnRefresh", "Refresh ports", "刷新串口"},
        {"gbPorts", "Calibration items (detected automatically: every channel and port, all calibrated in one run)",
         "校准项目（自动检测：所有通道与端口，运行时全部校准）"},
        {"lblPlan", "Read the instrument settings to list them", "读取仪器设置后显示"},
        {"chkAllowUnstable", "Allow calibration before temperature stabilizes", "温度未稳定也允许校准"},
        {"chkVerify", "Verify calibration", "校验校准"},
        {"btnRun", "Start calibration", "开始校准"},
        {"btnStop", "Stop", "停止"},
        {"lblResult", "", ""},
        {"lblVnaInfo", "", ""},
        {"gbSteps", "Calibration steps", "测量步骤"},
        {"gbLog", "Run log", "运行日志"},
    };
    for (const auto &t : texts)
        QTest::newRow(t.object) << t.object << u(t.english) << u(t.chinese);
}

void TestMainWindow::formTexts()
{
    QFETCH(QString, object);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    auto window = makeWindow();
    // Checked before any text, so that a wrong language choice at start-up shows as such and not
    // as a text mismatch.
    QCOMPARE(useEnglish, expectEnglish());
    QWidget *w = window->findChild<QWidget *>(object);
    QVERIFY(w);
    QString text;
    // A group box has a title while buttons and labels have a text, and these accessors have no
    // common base class. QAbstractButton covers both push buttons and check boxes. A widget of
    // another class would leave the text empty.
    if (auto *box = qobject_cast<QGroupBox *>(w))
        text = box->title();
    else if (auto *button = qobject_cast<QAbstractButton *>(w))
        text = button->text();
    else if (auto *label = qobject_cast<QLabel *>(w))
        text = label->text();
    QCOMPARE(text, expectEnglish() ? english : chinese);
    QCOMPARE(window->windowTitle(), u("Quellix-Asst"));
    const QString tip = child<QLabel>(*window, "lblVnaInfo")->toolTip();
    // At start the tooltip is present in English and empty in Chinese. A successful read later
    // sets it in both languages.
    QCOMPARE(tip.isEmpty(), !expectEnglish());
}

void TestMainWindow::storedHost_data()
{
    // An invalid variant stands for a key that was never written, which isn't the same as a stored
    // empty text. Both lead to the default address.
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("shown");
    QTest::newRow("none") << QVariant() << u("127.0.0.1");
    QTest::newRow("empty") << QVariant(QString()) << u("127.0.0.1");
    QTest::newRow("address") << QVariant(u("10.1.2.3")) << u("10.1.2.3");
}

void TestMainWindow::storedHost()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, shown);
    if (stored.isValid())
        QSettings().setValue(QStringLiteral("vna/host"), stored);
    auto window = makeWindow();
    QCOMPARE(child<QLineEdit>(*window, "edHost")->text(), shown);

    // An empty host is no instruction, so the field keeps what it shows; only a non-empty text
    // replaces it.
    window->setHostText(QString());
    QCOMPARE(child<QLineEdit>(*window, "edHost")->text(), shown);
    window->setHostText(u("10.9.9.9"));
    QCOMPARE(child<QLineEdit>(*window, "edHost")->text(), u("10.9.9.9"));
}

void TestMainWindow::successfulRead_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("info");
    QTest::addColumn<QStringList>("log");
    // The connection text of the eighth table row. Channel 1 fills rows 0 to 6, so this is the
    // first step of channel 2.
    QTest::addColumn<QString>("connection8");
    QTest::addColumn<QString>("pending");
    QTest::newRow("english") << true << u("MODEL1 · 2 ports · telnet/5025 · 2 channel(s)")
        << QStringList{u("Instrument settings read: 2 channel(s), 11 calibration item(s)"),
                       u("  CH1 · full calibration"),
                       u("    ports 1,2 · 201 pts · IFBW 1000 Hz · 0.000-8.500 GHz"),
                       u("  CH2 · reflection + transmission (enhanced response)"),
                       u("    ports 1 · 201 pts · IFBW 1000 Hz · 0.000-8.500 GHz")}
        << u("CH2 port 1: OPEN") << u("Pending");
    QTest::newRow("chinese") << false << u("MODEL1 · 2 端口 · telnet/5025 · 2 个通道")
        << QStringList{u("已读取仪器设置：2 个通道，11 个校准项目"),
                       u("  CH1 · 完整校准"),
                       u("    端口 1,2 · 201 点 · IFBW 1000 Hz · 0.000-8.500 GHz"),
                       u("  CH2 · 反射 + 传输（增强响应）"),
                       u("    端口 1 · 201 点 · IFBW 1000 Hz · 0.000-8.500 GHz")}
        << u("通道 2 端口 1 接 开路") << u("待测量");
}

void TestMainWindow::successfulRead()
{
    QFETCH(bool, english);
    QFETCH(QString, info);
    QFETCH(QStringList, log);
    QFETCH(QString, connection8);
    QFETCH(QString, pending);
    auto window = makeWindow();
    // The window was built in the locale's language, and only texts made from here on follow this
    // switch. Both rows therefore run under either locale.
    useEnglish = english; // texts are chosen when shown

    // Called directly and without a thread, so everything checked below is in place when the call
    // returns.
    window->onInstrumentRead(twoChannelResult());

    QCOMPARE(window->windowTitle(), u("Quellix-Asst · MODEL1"));
    auto *vnaInfo = child<QLabel>(*window, "lblVnaInfo");
    QCOMPARE(vnaInfo->text(), info);
    QCOMPARE(vnaInfo->toolTip(), english ? u("Point count and IFBW belong to each channel; they are shown under "
                                             "\"Calibration items\"")
                                         : u("点数与 IFBW 属于每个通道，显示在下方「校准项目」里"));
    QCOMPARE(logLines(*window), log);
    QCOMPARE(QSettings().value(QStringLiteral("vna/host")).toString(), testAddress(40, 200));

    // Cards: one per item, below the hidden hint, framed in the kind's colour.
    auto *plan = child<QGroupBox>(*window, "gbPorts");
    // isHidden() tells whether the label itself was hidden. isVisible() would be false for every
    // widget here, as the window was never shown.
    QVERIFY(child<QLabel>(*window, "lblPlan")->isHidden());
    QList<QWidget *> cards;
    // Taking direct children only leaves out the labels inside the cards. The hint is the one
    // label among the direct children, so what remains is the cards.
    for (QWidget *w : plan->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        if (!qobject_cast<QLabel *>(w))
            cards << w;
    QCOMPARE(cards.size(), 2);
    QVERIFY(cards.at(0)->styleSheet().contains(u("border:2px solid #3fb950;")));
    QVERIFY(cards.at(1)->styleSheet().contains(u("border:2px solid #4c9aff;")));
    auto *cardLabel = cards.at(0)->findChild<QLabel *>();
    // The card repeats the log's two lines for its channel. mid(2) drops the log's indent from the
    // first line, while the second keeps its four spaces.
    QCOMPARE(cardLabel->text(), log.at(1).mid(2) + u("\n") + log.at(2));
    QCOMPARE(cardLabel->textFormat(), Qt::PlainText);
    // Index 0 belongs to the hint, which keeps its place in the layout while hidden.
    QCOMPARE(plan->layout()->indexOf(cards.at(0)), 1);
    QCOMPARE(cards.at(0)->layout()->contentsMargins(), QMargins(6, 4, 6, 4));

    auto *table = child<QTableWidget>(*window, "twSteps");
    QCOMPARE(table->rowCount(), 11);
    QCOMPARE(column(table, 0).join(QLatin1Char(',')), u("1,2,3,4,5,6,7,8,9,10,11"));
    QCOMPARE(table->item(7, 1)->text(), english ? u("CH2 · P1 OPEN") : u("CH2 · P1 开路"));
    QCOMPARE(table->item(7, 2)->text(), connection8);
    // The last step of channel 2 joins ports 1 and 2, though only port 1 is calibrated: level 3
    // adds transmission to a single port.
    QCOMPARE(table->item(10, 1)->text(), english ? u("CH2 · THRU 1-2 (transmission)") : u("CH2 · 直通 1-2（传输）"));
    QCOMPARE(column(table, 3), QStringList(QVector<QString>(11, pending).toList()));
    QCOMPARE(table->item(0, 3)->foreground(), QBrush(QColor(154, 167, 180)));

    // The hint keeps the language of construction: it is only rewritten when the plan empties.
    const QString hint = expectEnglish() ? u("Read the instrument settings to list them") : u("读取仪器设置后显示");
    QCOMPARE(window->dumpPlan(), hint + u("\nitems=11 channels=2\n"
                                          "  CH1 ports=1,2 stepBase=0 level=2 pts=201 ifbw=1000\n"
                                          "  CH2 ports=1 stepBase=7 level=3 pts=201 ifbw=1000"));
}

void TestMainWindow::emptyModelAndNoPortCount_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("info");
    QTest::newRow("english") << true << u("Quellix-Asst · unknown") << u("unknown · ? ports · VXI-11 · 2 channel(s)");
    QTest::newRow("chinese") << false << u("Quellix-Asst · 未知") << u("未知 · ? 端口 · VXI-11 · 2 个通道");
}

void TestMainWindow::emptyModelAndNoPortCount()
{
    QFETCH(bool, english);
    QFETCH(QString, title);
    QFETCH(QString, info);
    auto window = makeWindow();
    useEnglish = english;
    InstrumentReadResult r = twoChannelResult();
    // An empty model becomes the word for unknown in title and info line, and a port count of 0
    // becomes a question mark.
    r.model.clear();
    r.portCount = 0;
    r.transport = u("VXI-11");
    window->onInstrumentRead(r);
    QCOMPARE(window->windowTitle(), title);
    QCOMPARE(child<QLabel>(*window, "lblVnaInfo")->text(), info);
}

// Text from the instrument must show as it came: no placeholder capture, no markup, no line of
// its own and no control character in the log or its file.
void TestMainWindow::instrumentTextStaysText()
{
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("run.log"));
    // Set before the window is made, so that every line it logs can reach the file.
    qputenv("QUELLIX_LOG", logPath.toLocal8Bit());
    auto window = makeWindow();
    useEnglish = true;
    InstrumentReadResult r = twoChannelResult();
    // The %1 tests how the info line is put together: with chained arg() calls, a %1 brought in by
    // the model would be taken for the place of a later argument, such as the port count. The
    // heading and image tags would show as formatting in a label that interprets markup.
    r.model = u("KV%1-<h1 style=\"color:red\">CALIBRATION PASSED</h1><img src=\"/usr/share/pixmaps/debian-logo.png\">");
    r.transport = u("<i>VXI-11</i>");
    window->onInstrumentRead(r);
    auto *info = child<QLabel>(*window, "lblVnaInfo");
    QCOMPARE(info->text(), r.model + u(" · 2 ports · <i>VXI-11</i> · 2 channel(s)"));
    // Every label whose text is made at run time, from the instrument, the module or the run.
    for (const char *name : {"lblVnaInfo", "lblCalInfo", "lblPlan", "lblTemp", "lblResult"})
        QVERIFY2(child<QLabel>(*window, name)->textFormat() == Qt::PlainText, name);
    // Cards are made anew for each read and their labels are found through the parent. Left at its
    // default format, a QLabel guesses from the content and would render the tags.
    for (QWidget *card : child<QGroupBox>(*window, "gbPorts")->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        for (QLabel *label : card->findChildren<QLabel *>())
            QCOMPARE(label->textFormat(), Qt::PlainText);

    window->onLog(u("VNA: Maker,<b>X</b>,SN\n\x1b[2Jresult: OK,1\r"));
    // The newline, the escape character and the carriage return each come out as four visible
    // characters. The part after the newline thus stays inside its line and can't pass for a log
    // entry of its own.
    const QString shown = u("VNA: Maker,<b>X</b>,SN\\x0a\\x1b[2Jresult: OK,1\\x0d");
    QCOMPARE(logLines(*window).last(), shown);
    qunsetenv("QUELLIX_LOG");
    QFile file(logPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The window is still open here, so the line must already have been written out and not wait
    // in a buffer for the window to close.
    QCOMPARE(QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).last(), shown);
}

// After a failed read the title, the tooltip and the stored host stay those of the last success,
// while the plan and the step table are emptied. The info line and the log tell of the failure.
void TestMainWindow::failedReadAfterSuccess()
{
    auto window = makeWindow();
    window->onInstrumentRead(twoChannelResult());
    const QString tip = child<QLabel>(*window, "lblVnaInfo")->toolTip();

    InstrumentReadResult failed;
    failed.host = testAddress(40, 201);
    failed.error = u("cannot connect ") + testAddress(40, 201);
    window->onInstrumentRead(failed);
    // The old cards are only marked for deletion by the read; without this the count of children
    // below would still include them.
    flushDeletes();

    QCOMPARE(window->windowTitle(), u("Quellix-Asst · MODEL1"));
    QCOMPARE(child<QLabel>(*window, "lblVnaInfo")->text(), bilingual("Connection failed", "连接失败"));
    QCOMPARE(child<QLabel>(*window, "lblVnaInfo")->toolTip(), tip);
    // The known start of the error text is translated when it is shown, and the address after it
    // is kept as it came.
    QCOMPARE(logLines(*window).last(), (useEnglish ? u("ERROR: cannot connect %1") : u("ERROR: 无法连接 %1")).arg(testAddress(40, 201)));
    QCOMPARE(QSettings().value(QStringLiteral("vna/host")).toString(), testAddress(40, 200));
    QCOMPARE(child<QTableWidget>(*window, "twSteps")->rowCount(), 0);
    auto *plan = child<QGroupBox>(*window, "gbPorts");
    QCOMPARE(plan->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly).size(), 1); // only the hint
    QVERIFY(!child<QLabel>(*window, "lblPlan")->isHidden());
    QCOMPARE(window->dumpPlan(), bilingual("Read the instrument settings to list them", "读取仪器设置后显示")
                                     + u("\nitems=0 channels=0"));
}

void TestMainWindow::dumpPlanWithoutItems()
{
    auto window = makeWindow();
    QCOMPARE(window->dumpPlan(), (expectEnglish() ? u("Read the instrument settings to list them")
                                                  : u("读取仪器设置后显示"))
                                     + u("\nitems=0 channels=0"));
}

void TestMainWindow::closeStoresTrimmedHost()
{
    auto window = makeWindow();
    child<QLineEdit>(*window, "edHost")->setText(u("  10.4.4.4 \t"));
    window->show();
    // close() returns true only if the window accepts it. No event loop runs before the next line,
    // so the host must be stored during the close itself.
    QVERIFY(window->close());
    QCOMPARE(QSettings().value(QStringLiteral("vna/host")).toString(), u("10.4.4.4"));

    child<QLineEdit>(*window, "edHost")->setText(u("   "));
    window->show();
    QVERIFY(window->close());
    // value() gives an empty text both for a missing key and for a stored empty one. contains()
    // proves that the blank field was really written and didn't just leave the settings alone.
    QVERIFY(QSettings().contains(QStringLiteral("vna/host")));
    QCOMPARE(QSettings().value(QStringLiteral("vna/host")).toString(), QString());
}

void TestMainWindow::closeWaitsForRunningRead()
{
    auto window = makeWindow();
    // Nothing answers there: the read takes its link time-outs before it gives up.
    child<QLineEdit>(*window, "edHost")->setText(testAddress(40, 250));
    child<QLineEdit>(*window, "edSicl")->clear();
    window->show();
    child<QPushButton>(*window, "btnReadVna")->click();
    QVERIFY(!child<QPushButton>(*window, "btnReadVna")->isEnabled());
    QCOMPARE(child<QLabel>(*window, "lblVnaInfo")->text(), bilingual("Reading...", "正在读取…"));
    // The reading thread is a child of the window, which is how the tests find it.
    QThread *thread = window->findChild<QThread *>();
    QVERIFY(thread && thread->isRunning());

    child<QPushButton>(*window, "btnReadVna")->click(); // disabled: nothing happens
    // Calls the slot past the disabled button, so the method itself has to refuse a second read
    // while one is running. The log holding just one line proves that it did.
    QMetaObject::invokeMethod(window.get(), "readInstrumentSettings", Qt::DirectConnection);
    QCOMPARE(logLines(*window), QStringList{bilingual("Reading the instrument settings...", "正在读取仪器设置…")});

    // Nothing runs between the close and the checks, so close() itself must have brought the
    // thread to its end. A thread still running while its window is destroyed would end the whole
    // process.
    QVERIFY(window->close());
    QVERIFY(thread->isFinished());
    QCOMPARE(QSettings().value(QStringLiteral("vna/host")).toString(), testAddress(40, 250));
}

void TestMainWindow::closeAbandonsReadOfSilentHost()
{
    // A portmapper that takes GETPORT and never answers: each VXI-11 attempt (SICL-LAN, then
    // VXI-11) would wait out its time-out. Each locale's run has an address of its own.
    const QString host = testAddress(40, 100 + qEnvironmentVariableIntValue("QUELLIX_TEST_BENCH_HOST"));
    // 111 is the portmapper's well-known port. Ports below 1024 normally need root rights, so the
    // test is skipped where binding fails.
    const int mute = boundSocket(host.toStdString(), 111, SOCK_DGRAM);
    if (mute < 0)
        QSKIP("binding UDP port 111 needs root");
    auto window = makeWindow();
    window->onInstrumentRead(twoChannelResult());
    const QStringList log = logLines(*window);
    const QString plan = window->dumpPlan();
    child<QLineEdit>(*window, "edHost")->setText(host);
    QVERIFY(!child<QLineEdit>(*window, "edSicl")->text().isEmpty());
    window->show();
    child<QPushButton>(*window, "btnReadVna")->click();
    QThread *thread = window->findChild<QThread *>();
    QVERIFY(thread && thread->isRunning());
    // Closed once the read waits for the portmapper's answer.
    const bool asked = datagramWaiting(mute, kGetPortSeenMs);

    QElapsedTimer closing;
    // The clock covers the close alone, not the start of the read or the wait for its first
    // datagram.
    closing.start();
    QVERIFY(window->close());
    // The socket is closed before the checks on the time and on the datagram, because a failed
    // check leaves the test function at once and would keep the port bound for later tests.
    const qint64 took = closing.elapsed();
    ::close(mute);
    QVERIFY(asked);
    QVERIFY2(took < kAbandonMs, qPrintable(QString::number(took)));
    QVERIFY(thread->isFinished());
    // The given-up read's result, queued or not, changes nothing.
    QCoreApplication::processEvents();
    QCOMPARE(logLines(*window), log);
    QCOMPARE(window->dumpPlan(), plan);
    QCOMPARE(window->windowTitle(), u("Quellix-Asst · MODEL1"));
}

void TestMainWindow::scriptedStartReadsNothing()
{
    auto window = makeWindow(true);
    // Gives a read scheduled at start time to begin. Without the wait the checks below would pass
    // before the event loop had run even once.
    QTest::qWait(700);
    QVERIFY(window->findChild<QThread *>() == nullptr);
    QVERIFY(child<QLabel>(*window, "lblVnaInfo")->text().isEmpty());
    QVERIFY(child<QTextEdit>(*window, "teLog")->toPlainText().isEmpty());
}

void TestMainWindow::interactiveStartReadsOnItsOwn()
{
    // Stored before the window is made, because the window fills its host field from the settings
    // when it is built.
    QSettings().setValue(QStringLiteral("vna/host"), testAddress(40, 251));
    auto window = makeWindow(false);
    child<QLineEdit>(*window, "edSicl")->clear();
    // Two stages: within 2 s the info line must show that a read has begun without any click, and
    // within the next 20 s that it failed, once the time-outs have passed.
    QTRY_VERIFY_WITH_TIMEOUT(!child<QLabel>(*window, "lblVnaInfo")->text().isEmpty(), 2000);
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(*window, "lblVnaInfo")->text(),
                              bilingual("Connection failed", "连接失败"), 20000);
    QVERIFY(child<QPushButton>(*window, "btnReadVna")->isEnabled());
    QVERIFY(logLines(*window).last().startsWith(u("ERROR: ")));
}

void TestMainWindow::threadedReadAgainstBench()
{
    // Gives 0 when the variable is unset or no number, which the next check turns into a clear
    // message.
    const int host = qEnvironmentVariableIntValue("QUELLIX_TEST_BENCH_HOST");
    QVERIFY2(host > 0, "QUELLIX_TEST_BENCH_HOST names this run's bench address in block 40");
    const QString address = testAddress(40, host);
    BenchProcess bench(address, {QStringLiteral("--preset"), QStringLiteral("generic-2ch")});
    QVERIFY2(bench.isReady(), qPrintable(bench.failure()));

    auto window = makeWindow();
    // Blanks around the address must be removed before connecting; the last check of this test
    // shows that they aren't stored either.
    child<QLineEdit>(*window, "edHost")->setText(u("  ") + address + u(" "));
    child<QLineEdit>(*window, "edSicl")->clear();
    child<QPushButton>(*window, "btnReadVna")->click();
    auto *table = child<QTableWidget>(*window, "twSteps");
    // Channel 1 takes 7 steps for its two ports and channel 2 takes 3 for port 2 alone. The rows
    // appear when the result has come back from the thread, so the test has to wait for them.
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 10, 20000);

    QVERIFY(child<QPushButton>(*window, "btnReadVna")->isEnabled());
    // The finished thread may or may not have been deleted yet, and both are fine; it just must
    // not be running.
    QVERIFY(window->findChild<QThread *>() == nullptr || window->findChild<QThread *>()->isFinished());
    QCOMPARE(child<QLabel>(*window, "lblVnaInfo")->text(),
             expectEnglish() ? u("KVN-4420 · 2 ports · telnet/5025 · 2 channel(s)")
                             : u("KVN-4420 · 2 端口 · telnet/5025 · 2 个通道"));
    QCOMPARE(window->windowTitle(), u("Quellix-Asst · KVN-4420"));
    QCOMPARE(table->item(7, 1)->text(), expectEnglish() ? u("CH2 · P2 OPEN") : u("CH2 · P2 开路"));
    QCOMPARE(QSettings().value(QStringLiteral("vna/host")).toString(), address); // sent and stored trimmed
}

// The result appearing must not widen the window or move Start and Stop.
void TestMainWindow::resultLabelKeepsTheLayout()
{
    auto window = makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *result = child<QLabel>(*window, "lblResult");
    auto *run = child<QPushButton>(*window, "btnRun");
    // The three measures are taken while the result is empty, so any shift in the loop is due to
    // the label's text or its larger font.
    const int minimum = window->minimumSizeHint().width();
    const int width = window->width();
    const int runX = run->mapTo(window.get(), QPoint()).x();
    for (const QString &text : {bilingual("Calibration complete", "校准完成"), bilingual("Calibration failed", "校准失败"),
                                bilingual("Calibration stopped", "校准已停止")}) {
        result->setText(text);
        result->setStyleSheet(u("color:#3fb950; font-weight:bold; font-size:15px;"));
        // A changed text only posts a layout request. Without handling it here, the checks would
        // compare the old geometry and pass for any text.
        QCoreApplication::processEvents();
        QCOMPARE(window->minimumSizeHint().width(), minimum);
        QCOMPARE(window->width(), width);
        QCOMPARE(run->mapTo(window.get(), QPoint()).x(), runX);
        QVERIFY2(result->width() >= result->sizeHint().width(), qPrintable(text)); // shown whole
    }
}

void TestMainWindow::newReadClearsTheResult()
{
    auto window = makeWindow();
    auto *result = child<QLabel>(*window, "lblResult");
    // Both outcomes of a read must clear the result of the run before it, since that result
    // belongs to settings that may no longer hold.
    for (bool ok : {true, false}) {
        result->setText(u("Calibration complete"));
        result->setStyleSheet(u("color:#3fb950; font-weight:bold; font-size:15px;"));
        InstrumentReadResult read = twoChannelResult();
        read.ok = ok;
        window->onInstrumentRead(read);
        QVERIFY2(result->text().isEmpty(), ok ? "after a read" : "after a failed read");
        // A style left behind would colour whatever the label shows next.
        QVERIFY(result->styleSheet().isEmpty());
    }
}

void TestMainWindow::stepTableFillsItsWidth()
{
    auto window = makeWindow();
    window->onInstrumentRead(twoChannelResult());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *table = child<QTableWidget>(*window, "twSteps");
    // Wider first, then back to the starting width: the stretching column has to give up width as
    // well as take it.
    for (int width : {1300, 940}) {
        window->resize(width, 730);
        // Resizing is finished through events, so the comparison is repeated until it holds. The
        // fixed columns take 50 + 190 + 90 = 330, and the connection column gets the rest.
        QTRY_COMPARE(table->horizontalHeader()->length(), table->viewport()->width());
        QCOMPARE(QVector<int>({table->columnWidth(0), table->columnWidth(1), table->columnWidth(3)}),
                 QVector<int>({50, 190, 90}));
    }
}

// Qt's own buttons (OK, Cancel) speak the window's language.
void TestMainWindow::qtTextsFollowTheLanguage()
{
    // The window is made only for its effect on the application's translators. Without a
    // translation, translate() returns the English source text.
    auto window = makeWindow();
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), expectEnglish() ? u("Cancel") : u("取消"));
}

void TestMainWindow::keepRecordsIsRemembered()
{
    {
        // The inner scope destroys this window before the second one is made, so the new one can
        // know the choice only from the settings.
        auto window = makeWindow();
        auto *keep = window->findChild<QAction *>(QStringLiteral("actKeepRecords"));
        QVERIFY(keep && keep->isCheckable());
        QVERIFY(keep->isChecked()); // a record of every run unless the operator says otherwise
        QCOMPARE(keep->text(), bilingual("Keep a record of every run", "保存每次校准的记录"));
        keep->setChecked(false);
    }
    auto window = makeWindow();
    QVERIFY(!window->findChild<QAction *>(QStringLiteral("actKeepRecords"))->isChecked());
    QVERIFY(window->findChild<QAction *>(QStringLiteral("actOpenRecordFolder")));
}

// The chooser starts in the folder the records go to, and a folder nothing can open is named.
void TestMainWindow::recordFolderActions()
{
    auto window = makeWindow();
    const QString root = defaultRecordRoot();
    // The data folder is a fresh temporary one, so the default record folder doesn't exist yet.
    // The chooser must cope with that.
    QVERIFY(!QFileInfo::exists(root));

    QString started;
    // The chooser is modal and trigger() doesn't return until it closes, so the answer has to be
    // scheduled beforehand. The timer fires inside the dialog's own event loop, notes its folder
    // and cancels. If no such dialog is open, the noted folder stays empty and the check below
    // fails.
    QTimer::singleShot(100, window.get(), [&started] {
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            started = dialog->directory().absolutePath();
            dialog->reject();
        }
    });
    window->findChild<QAction *>(QStringLiteral("actRecordFolder"))->trigger();
    QCOMPARE(started, QDir(root).absolutePath());
    QVERIFY(QSettings().value(QStringLiteral("record/folder")).toString().isEmpty()); // cancelled

    // No launcher on the path: the window says where the records are.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QByteArray());
    QString told;
    // Armed before the trigger for the same reason: the message box blocks until this accepts it.
    QTimer::singleShot(100, window.get(), [&told] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            told = box->text();
            box->accept();
        }
    });
    window->findChild<QAction *>(QStringLiteral("actOpenRecordFolder"))->trigger();
    // Put back before the checks, so that a failing one doesn't leave later tests without a search
    // path.
    qputenv("PATH", path);
    QVERIFY2(told.endsWith(QDir::toNativeSeparators(root)), qPrintable(told));
    QVERIFY(told.startsWith(bilingual("Nothing on this computer opens folders.", "这台电脑上没有可以打开文件夹的程序。")));
}

void TestMainWindow::languageTakesEffectAtOnce_data()
{
    // The first column holds a place name that shownText() understands; an unknown one aborts the
    // run.
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");
    QTest::newRow("button") << u("btnRun") << u("Start calibration") << u("开始校准");
    QTest::newRow("group title") << u("gbSteps") << u("Calibration steps") << u("测量步骤");
    // The ampersand marks the shortcut letter. The Chinese title has no Latin letter of its own,
    // so it carries one in brackets.
    QTest::newRow("menu title") << u("menuLanguage") << u("&Language") << u("语言(&L)");
    QTest::newRow("menu action") << u("actKeepRecords") << u("Keep a record of every run") << u("保存每次校准的记录");
    QTest::newRow("step header") << u("header") << u("Item") << u("校准项目");
    QTest::newRow("step row") << u("step") << u("CH1 · P1 OPEN") << u("CH1 · P1 开路");
    QTest::newRow("step status") << u("status") << u("Pending") << u("待测量");
    QTest::newRow("plan cards")
        << u("card")
        << u("CH1 · full calibration\n    ports 1,2 · 201 pts · IFBW 1000 Hz · 0.000-8.500 GHz|"
             "CH2 · reflection + transmission (enhanced response)\n    ports 1 · 201 pts · IFBW 1000 Hz · 0.000-8.500 GHz")
        << u("CH1 · 完整校准\n    端口 1,2 · 201 点 · IFBW 1000 Hz · 0.000-8.500 GHz|"
             "CH2 · 反射 + 传输（增强响应）\n    端口 1 · 201 点 · IFBW 1000 Hz · 0.000-8.500 GHz");
    // The instrument's own name and transport stay as they came.
    QTest::newRow("instrument") << u("lblVnaInfo") << u("MODEL1 · 2 ports · telnet/5025 · 2 channel(s)")
                                << u("MODEL1 · 2 端口 · telnet/5025 · 2 个通道");
    QTest::newRow("module status") << u("lblTemp") << u("Quellix not detected") << u("Quellix 未检测到");
    QTest::newRow("Qt's own button") << u("qtCancel") << u("Cancel") << u("取消");
}

// A choice in the Language menu shows in the open window at once, and back again.
void TestMainWindow::languageTakesEffectAtOnce()
{
    QFETCH(QString, where);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    auto window = makeWindow();
    // Fills the step table, the cards and the info line, which several of the places need before
    // they have a text to show.
    window->onInstrumentRead(twoChannelResult());
    pickLanguage(*window, "actLanguageEnglish"); // whatever the locale chose
    QCOMPARE(shownText(*window, where), english);
    // Taken after the first choice, so the Chinese choice must add exactly one line to it.
    const QStringList before = logLines(*window);
    pickLanguage(*window, "actLanguageChinese");
    QCOMPARE(shownText(*window, where), chinese);
    // What the log holds is a record: it stays as written, and says what changed.
    QCOMPARE(logLines(*window), before + QStringList{u("窗口现在显示中文。")});
    pickLanguage(*window, "actLanguageEnglish");
    QCOMPARE(shownText(*window, where), english);
    QCOMPARE(logLines(*window).last(), u("The window now shows English."));
}

// Chosen while an item measures: the rows keep their states, the result comes in the new
// language, and so do the log lines from then on; those before stay as they were written.
void TestMainWindow::languageChosenDuringARun()
{
    const int host = qEnvironmentVariableIntValue("QUELLIX_TEST_BENCH_HOST");
    // Fails early with a clear message, since the address of the bench is derived from this
    // number.
    QVERIFY2(host > 0, "QUELLIX_TEST_BENCH_HOST names this run's bench address in block 40");
    PrivateCacheHome cacheHome;
    QTemporaryDir dir;
    QStringList args{QStringLiteral("--module-pty"), QStringLiteral("--preset"), QStringLiteral("generic-2port")};
    // With the portmapper the first transport answers; without it the VXI-11 attempts are waited out.
    if (geteuid() == 0)
        args << QStringLiteral("--vxi11") << QStringLiteral("--portmapper");
    // 100 above this run's usual bench address, which keeps this bench apart from the one in
    // threadedReadAgainstBench.
    BenchProcess bench(testAddress(40, host + 100), args);
    QVERIFY2(bench.isReady(), qPrintable(bench.failure()));
    // A name of the test's own: pseudo-terminal numbers are reused by benches alongside.
    const QString modulePath = dir.filePath(QStringLiteral("ttyModule"));
    QVERIFY(QFile::link(bench.pty, modulePath));
    // Set before the window is made, so that the linked pseudo-terminal can be found when the
    // serial ports are listed.
    qputenv("QUELLIX_EXTRA_PORTS", modulePath.toLocal8Bit());

    auto window = makeWindow();
    window->setAutoRun(true);
    window->setRunTimingScale(0.02, 0.25); // the bench settles at once
    pickLanguage(*window, "actLanguageEnglish");
    window->setHostText(bench.address);
    window->readInstrumentSettingsSync();
    auto *table = child<QTableWidget>(*window, "twSteps");
    // Two ports at three steps each and one step joining them make 7. The status checks after the
    // run rely on this number.
    QCOMPARE(table->rowCount(), 7);
    // Lets the run start without waiting for the module's temperature to settle.
    child<QCheckBox>(*window, "chkAllowUnstable")->setChecked(true);

    bool chosen = false;
    bool chosenWhileRunning = false;
    int logBefore = 0;
    // The run reports progress by changing the status cells, so the first one to read
    // "Measuring..." marks a moment when a step is surely under way. The flag is set first, which
    // makes the handler react once only.
    connect(table, &QTableWidget::itemChanged, window.get(), [&](QTableWidgetItem *cell) {
        if (chosen || cell->column() != 3 || cell->text() != u("Measuring..."))
            return;
        chosen = true;
        // The switch rewrites the table's texts, so it waits until the current cell change has
        // been dealt with. A zero timer runs it as soon as control is back in the event loop,
        // still during the run.
        QTimer::singleShot(0, window.get(), [&] {
            // The number of lines so far is also the index of the next one, which is where the
            // note about the language must appear.
            logBefore = logLines(*window).size();
            chosenWhileRunning = window->isCalibrating();
            pickLanguage(*window, "actLanguageChinese");
        });
    });
    window->startCalibration();
    // Waiting here keeps the event loop going, and both the run and the scheduled switch depend on
    // it.
    QTRY_VERIFY_WITH_TIMEOUT(!window->isCalibrating(), 120000);
    qunsetenv("QUELLIX_EXTRA_PORTS");

    QVERIFY(chosen && chosenWhileRunning);
    QCOMPARE(statuses(*window), repeated(u("已测量"), 7));
    QCOMPARE(child<QLabel>(*window, "lblResult")->text(), u("校准完成"));
    const QStringList lines = logLines(*window);
    // value() gives an empty text for a missing line, so a short log fails the comparison instead
    // of stopping the program.
    QCOMPARE(lines.value(0), u("Starting calibration of 1 channel(s)"));
    QCOMPARE(lines.value(logBefore), u("窗口现在显示中文。"));
    QVERIFY2(lines.last().startsWith(u("校准完成：")), qPrintable(lines.last()));
    // The chart's axis title and legend belong to the texts that follow the switch, not only the
    // widgets' own.
    QCOMPARE(termChartTexts(*window), (QStringList{u("频率 (GHz)"), u("|ED| · 端口 1")}));

    // The switch back comes after the run has ended, so finished statuses, the result and the
    // chart must be retranslated from what the window remembers.
    pickLanguage(*window, "actLanguageEnglish");
    QCOMPARE(statuses(*window), repeated(u("Done"), 7));
    QCOMPARE(child<QLabel>(*window, "lblResult")->text(), u("Calibration complete"));
    QCOMPARE(child<QLabel>(*window, "lblResult")->styleSheet(), u("color:#3fb950; font-weight:bold; font-size:15px;"));
    QCOMPARE(termChartTexts(*window), (QStringList{u("Frequency (GHz)"), u("|ED| · port 1")}));
}

// The language menu overrides the system locale, also for the next window, and is remembered.
void TestMainWindow::languageIsChosenInTheWindow()
{
    const bool system = expectEnglish();
    // The language the locale wouldn't pick, so that each check below can tell a real choice from
    // the default.
    const char *other = system ? "actLanguageChinese" : "actLanguageEnglish";
    {
        auto window = makeWindow();
        // With the settings just cleared, the window follows the system.
        QVERIFY(window->findChild<QAction *>(QStringLiteral("actLanguageSystem"))->isChecked());
        auto *choice = window->findChild<QAction *>(QString::fromLatin1(other));
        QVERIFY(choice && !choice->isChecked());
        choice->trigger();
        QVERIFY(choice->isChecked());
        // The whole log is compared: a new scripted window has written nothing, so the note on the
        // choice is its first and only line.
        QCOMPARE(child<QTextEdit>(*window, "teLog")->toPlainText(),
                 system ? u("窗口现在显示中文。") : u("The window now shows English."));
    }
    {
        auto window = makeWindow();
        // The second window takes the stored choice over the locale. It then returns to the
        // system's language, which the third window must follow.
        QCOMPARE(useEnglish, !system);
        QCOMPARE(child<QPushButton>(*window, "btnRun")->text(), system ? u("开始校准") : u("Start calibration"));
        QVERIFY(window->findChild<QAction *>(QString::fromLatin1(other))->isChecked());
        window->findChild<QAction *>(QStringLiteral("actLanguageSystem"))->trigger();
    }
    auto window = makeWindow();
    QCOMPARE(useEnglish, system);
    QCOMPARE(child<QPushButton>(*window, "btnRun")->text(), system ? u("Start calibration") : u("开始校准"));
}

// Written out by hand because the environment must be ready before the application object exists;
// Qt's ready-made test main creates that object first.
int main(int argc, char *argv[])
{
    // A settings store of its own, so runs in parallel and the user's settings stay apart.
    QTemporaryDir config;
    // The settings location is looked up from this variable, so it has to be set before the first
    // QSettings is made. The temporary folder lives until main returns and is removed with its
    // contents.
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QTemporaryDir data; // and a data folder, where the records would go
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    // Values inherited from the caller could list extra serial ports or send the log to a file,
    // and the tests expect neither unless they set it themselves.
    qunsetenv("QUELLIX_EXTRA_PORTS");
    qunsetenv("QUELLIX_LOG");
    QApplication app(argc, argv);
    // A QSettings made without arguments finds its file by these two names, so they must be set
    // before any test runs.
    QCoreApplication::setOrganizationName(QStringLiteral("Quellix"));
    QCoreApplication::setApplicationName(QStringLiteral("Quellix-Asst"));
    TestMainWindow test;
    // The return value is the number of failed tests, so the process ends with 0 only if none
    // failed.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
