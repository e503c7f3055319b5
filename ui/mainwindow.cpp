#include "ui/mainwindow.h"

#include "engine/calrecordwriter.h"
#include "link/reply.h"
#include "module/serialcal.h"
#include "survey/instrumentreader.h"
#include "ui/jobthread.h"
#include "ui/language.h"
#include "ui/mainwindowform.h"
#include "ui/modulepoll.h"
#include "ui/plantexts.h"
#include "ui/recordplot.h"
#include "ui/runsequence.h"
#include "ui/runtexts.h"
#include "ui/utf8stream.h"

#include <QBrush>
#include <QCheckBox>
#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QMenuBar>
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QFontMetrics>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStringList>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QTextStream>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>

bool scriptedStart = false;

namespace {

const char kHostKey[] = "vna/host";
const char kKeepRecordsKey[] = "record/keep";
const char kRecordFolderKey[] = "record/folder";
constexpr int kPollIntervalMs = 3000;
constexpr int kStepColumnWidths[] = {50, 190, 250, 90};
constexpr int kConnectionColumn = 2; // takes the width the table has beyond the others
constexpr int kResultFontPx = 15;    // of the result word
constexpr int kMaxBoxTextWidthPx = 640; // a longer line wraps rather than widen the box past the window
constexpr int kPlotTab = 1;          // the plot's page beside the step table
constexpr int kStepRowPaddingPx = 8; // above and below a step row's text

// The result word's style: bold, in its colour, or the text colour when it has none.
QString resultStyle(const QString &colour)
{
    const QString base = QStringLiteral("font-weight:bold; font-size:%1px;").arg(kResultFontPx);
    return colour.isEmpty() ? base : QStringLiteral("color:%1; ").arg(colour) + base;
}

// A step row's state, kept on its status cell so the state never has to be read back from a
// text in one language or the other.
enum class StepState { Pending, Measuring, Done, Failed, Stopped };
constexpr int kStepStateRole = Qt::UserRole;

void setStepState(QTableWidgetItem *status, StepState state)
{
    struct Look
    {
        const char *english, *chinese;
        QColor colour;
    };
    static const Look looks[] = {{"Pending", "待测量", QColor(154, 167, 180)},
                                 {"Measuring...", "测量中…", QColor(76, 154, 255)},
                                 {"Done", "已测量", QColor(63, 185, 80)},
                                 {"Failed", "失败", QColor(248, 81, 73)},
                                 {"Stopped", "已停止", QColor(210, 153, 34)}};
    const Look &look = looks[int(state)];
    status->setText(bilingual(look.english, look.chinese));
    status->setForeground(QBrush(look.colour, Qt::SolidPattern));
    status->setData(kStepStateRole, int(state));
}

bool hasStepState(const QTableWidgetItem *status, StepState state)
{
    return status && status->data(kStepStateRole) == QVariant(int(state));
}

QMessageBox::Icon boxIcon(OutcomeBox box)
{
    switch (box) {
    case OutcomeBox::Warning: return QMessageBox::Warning;
    case OutcomeBox::Critical: return QMessageBox::Critical;
    case OutcomeBox::Information: break;
    }
    return QMessageBox::Information;
}

// The module's temperature and state as the poll found them.
QString moduleLine(const ModuleStatus &status)
{
    const QString state =
        status.stable ? bilingual("stable", "温度稳定") : bilingual("warming up, please wait", "升温中，建议等待");
    return status.celsius < 0 ? state : QString::fromUtf8("%1 °C · %2")
        .arg(QString::number(status.celsius, 'f', 1), state);
}

} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), form(new MainWindowForm)
{
    useEnglish = windowUsesEnglish();
    applyQtTranslations();
    form->setupUi(this);
    applyEnglishTexts();

    qRegisterMetaType<InstrumentReadResult>("InstrumentReadResult");

    // Before the first updateRunEnabled: the buttons follow the run.
    run = new RunSequence([this](int index) { return makeItemRunner(index); }, [this] { return int(items.size()); },
                          this);
    // The run's lines are English; the window shows them in its language.
    connect(run, &RunSequence::log, this, [this](const QString &line) { onLog(runText(line)); });
    connect(run, &RunSequence::stepStart, this, &MainWindow::onStepStart);
    connect(run, &RunSequence::stepDone, this, &MainWindow::onStepDone);
    connect(run, &RunSequence::error, this, &MainWindow::onError);
    connect(run, &RunSequence::progress, this, &MainWindow::onProgress);
    connect(run, &RunSequence::itemStarted, this, &MainWindow::onItemStarted);
    connect(run, &RunSequence::itemDone, this, &MainWindow::onItemDone);
    connect(run, &RunSequence::itemFinished, this, &MainWindow::onItemFinished);
    connect(run, &RunSequence::ended, this, &MainWindow::onRunEnded);

    const QString storedHost = QSettings().value(QString::fromLatin1(kHostKey)).toString();
    if (!storedHost.isEmpty())
        form->edHost->setText(storedHost);

    refreshPorts();

    QTableWidget *table = form->twSteps;
    table->setColumnCount(4);
    for (int c = 0; c < 4; ++c)
        table->setColumnWidth(c, kStepColumnWidths[c]);
    table->viewport()->installEventFilter(this);
    reserveResultWidth();
    connect(table, &QTableWidget::itemSelectionChanged, this, &MainWindow::showSelectedRecord);

    // The steps and the plot take turns in one place, so every step row has the room to show.
    stepTabs = new QTabWidget(form->gbSteps);
    stepTabs->setObjectName(QStringLiteral("tabSteps"));
    stepTabs->setDocumentMode(true);
    form->vlSteps->removeWidget(table);
    stepTabs->addTab(table, QString());
    plot = new RecordPlot(stepTabs);
    plot->setObjectName(QStringLiteral("plotRecord"));
    stepTabs->addTab(plot, QString());
    showStepTableTitles();
    stepTabs->setTabEnabled(kPlotTab, false); // until a run has recorded something
    form->vlSteps->addWidget(stepTabs);
    // Rows as high as their text needs; the log gives up room to the steps.
    table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + kStepRowPaddingPx);
    form->vl->setStretchFactor(form->gbSteps, 3);
    form->vl->setStretchFactor(form->gbLog, 1);
    buildRecordMenu();
    buildLanguageMenu();
    table->verticalHeader()->setVisible(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);

    connect(form->btnRefresh, &QPushButton::clicked, this, &MainWindow::refreshPorts);
    connect(form->btnReadVna, &QPushButton::clicked, this, &MainWindow::readInstrumentSettings);
    connect(form->btnRun, &QPushButton::clicked, this, &MainWindow::startCalibration);
    connect(form->btnStop, &QPushButton::clicked, this, &MainWindow::stopCalibration);
    connect(form->chkAllowUnstable, &QCheckBox::toggled, this, &MainWindow::updateRunEnabled);

    modulePoll = new ModulePoll(this);
    connect(modulePoll, &ModulePoll::polled, this, &MainWindow::onModulePolled);
    // A poll that began before the start, or in the pause before an item, may still have the port.
    run->setItemGate(modulePoll->portGate());
    pollTimer = new QTimer(this);
    pollTimer->setInterval(kPollIntervalMs);
    connect(pollTimer, &QTimer::timeout, this, &MainWindow::pollQuellix);
    pollTimer->start();

    updateRunEnabled();

    if (!scriptedStart) {
        QTimer::singleShot(200, this, &MainWindow::readInstrumentSettings);
        QTimer::singleShot(400, this, &MainWindow::pollQuellix);
    }
}

MainWindow::~MainWindow()
{
    shuttingDown = true;
    stopAndWaitForCalibration(false);
    // A QThread destroyed while it runs takes the process down: the read is given up and waited for.
    abandonRead();
    delete form;
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize && watched == form->twSteps->viewport())
        fitStepColumns();
    return QMainWindow::eventFilter(watched, event);
}

// The table fills its width: the connection texts are the long ones.
void MainWindow::fitStepColumns()
{
    QTableWidget *table = form->twSteps;
    int others = 0;
    for (int c = 0; c < 4; ++c)
        others += c == kConnectionColumn ? 0 : table->columnWidth(c);
    table->setColumnWidth(kConnectionColumn,
                          std::max(kStepColumnWidths[kConnectionColumn], table->viewport()->width() - others));
}

// The result's room is kept from the start, so its text appearing moves nothing and never
// widens the window.
void MainWindow::reserveResultWidth()
{
    QFont font = form->lblResult->font();
    font.setBold(true);
    font.setPixelSize(kResultFontPx);
    const QFontMetrics metrics(font);
    int widest = 0;
    for (const QString &text : {bilingual("Calibration complete", "校准完成"), bilingual("Calibration failed", "校准失败"),
                                bilingual("Calibration stopped", "校准已停止"), bilingual("Calibration partly done", "校准部分完成"),
                                bilingual("Nothing calibrated", "未校准任何通道")})
        widest = std::max(widest, metrics.horizontalAdvance(text));
    form->lblResult->setMinimumWidth(widest + metrics.averageCharWidth());
}

void MainWindow::applyEnglishTexts()
{
    if (useEnglish)
        form->applyEnglishTexts(this);
}

void MainWindow::setHostText(const QString &text)
{
    if (!text.isEmpty())
        form->edHost->setText(text);
}

void MainWindow::setAutoRun(bool on)
{
    autoRun = on;
}

bool MainWindow::isCalibrating() const
{
    return run->isActive();
}

void MainWindow::setRunTimingScale(double waits, double timeouts)
{
    waitScale = waits;
    timeoutScale = timeouts;
    modulePoll->setTimeouts(ModuleTimeouts().scaled(waits, timeouts));
}

void MainWindow::setItemPauseMs(int ms)
{
    run->setPauseMs(ms);
}

bool MainWindow::isPollingModule() const
{
    return modulePoll->inFlight();
}

// ---- instrument read ----

ReaderParams MainWindow::readerParams() const
{
    ReaderParams params;
    params.host = form->edHost->text().trimmed();
    params.siclName = form->edSicl->text().trimmed();
    params.vxiName = form->edVxi->text().trimmed();
    params.socketPort = static_cast<quint16>(form->spPort->value());
    return params;
}

void MainWindow::readInstrumentSettings()
{
    if (readerThread) {
        onLog(bilingual("Reading the instrument settings...", "正在读取仪器设置…"));
        return;
    }
    if (refuseReadDuringRun())
        return;
    const ReaderParams params = readerParams();
    vnaInfo = VnaInfo::Reading;
    showInstrumentInfo();

    reader = new InstrumentReader(params);
    readerThread = jobThread(reader, &InstrumentReader::run, this);
    connect(readerThread, &QThread::finished, reader, &QObject::deleteLater);
    connect(readerThread, &QThread::finished, readerThread, &QObject::deleteLater);
    connect(reader, &InstrumentReader::done, this, [this, number = ++readNumber](const InstrumentReadResult &result) {
        if (number == readNumber)
            onInstrumentRead(result);
    });
    startJobThread(readerThread);
    updateRunEnabled(); // no start while the plan is being replaced
}

void MainWindow::finishReaderThread()
{
    if (!readerThread)
        return;
    QThread *thread = readerThread;
    readerThread = nullptr;
    reader = nullptr;
    endJobThread(thread);
}

void MainWindow::abandonRead()
{
    if (!readerThread)
        return;
    reader->abandon(); // alive until its thread ends, which finishReaderThread waits for
    ++readNumber;      // its result may already be queued for us
    finishReaderThread();
}

void MainWindow::onInstrumentRead(InstrumentReadResult result)
{
    finishReaderThread();
    applyInstrumentResult(result);
}

void MainWindow::readInstrumentSettingsSync()
{
    if (refuseReadDuringRun())
        return;
    // Nothing else shows while it waits: say what it tries (the unattended run prints the log).
    applyInstrumentResult(readInstrument(readerParams(), [this](const QString &line) { onLog(runText(line)); }));
}

// A read in the middle of a run would see the channel in its narrowed run state and rebuild
// the plan from that.
bool MainWindow::refuseReadDuringRun()
{
    if (!run->isActive())
        return false;
    onLog(bilingual("The instrument settings are not read while a calibration runs.", "校准进行中，不读取仪器设置。"));
    return true;
}

void MainWindow::applyInstrumentResult(const InstrumentReadResult &result)
{
    // The result and the records shown belong to the plan this read replaces.
    resultShown = ResultShown::None;
    showResult();
    clearRecords();
    if (!result.ok) {
        vnaInfo = VnaInfo::Failed;
        showInstrumentInfo();
        if (!result.error.isEmpty())
            onLog(QStringLiteral("ERROR: ") + runText(result.error));
        items.clear();
        rebuildPlanCards();
        rebuildSteps();
        updateRunEnabled();
        return;
    }

    items = result.channels;
    QSettings().setValue(QString::fromLatin1(kHostKey), result.host);

    QStringList cards;
    for (const CalItem &item : qAsConst(items))
        cards << cardText(item);
    const int steps = planStepCount(items);
    rebuildPlanCards();

    vnaInfo = VnaInfo::Read;
    instrumentRead = true;
    readModel = result.model;
    readPortCount = result.portCount;
    readTransport = result.transport;
    readChannels = items.size();
    showInstrumentInfo();

    onLog(bilingual("Instrument settings read: %1 channel(s), %2 calibration item(s)", "已读取仪器设置：%1 个通道，%2 个校准项目")
              .arg(QString::number(items.size()), QString::number(steps)));
    // A card's second line is a line of its own in the log, where a line break is not taken.
    for (const QString &card : qAsConst(cards)) {
        const QStringList lines = card.split(QLatin1Char('\n'));
        for (int i = 0; i < lines.size(); ++i)
            onLog(i == 0 ? QStringLiteral("  ") + lines.at(i) : lines.at(i));
    }

    rebuildSteps();
    updateRunEnabled();
}

// What the instrument read left on show, in the language in force.
void MainWindow::showInstrumentInfo()
{
    if (instrumentRead) {
        const QString model = readModel.isEmpty() ? bilingual("unknown", "未知") : readModel;
        setWindowTitle(QString::fromUtf8("Quellix-Asst · %1").arg(model));
        form->lblVnaInfo->setToolTip(bilingual(
            "Point count and IFBW belong to each channel; they are shown under \"Calibration items\"",
            "点数与 IFBW 属于每个通道，显示在下方「校准项目」里"));
    }
    switch (vnaInfo) {
    case VnaInfo::Empty: break;
    case VnaInfo::Reading: form->lblVnaInfo->setText(bilingual("Reading...", "正在读取…")); break;
    case VnaInfo::Failed: form->lblVnaInfo->setText(bilingual("Connection failed", "连接失败")); break;
    case VnaInfo::Read: {
        const QString model = readModel.isEmpty() ? bilingual("unknown", "未知") : readModel;
        // One pass, so a '%' in the instrument's model name cannot take a later field.
        form->lblVnaInfo->setText(QString::fromUtf8("%1 · %2 %3 · %4 · %5")
                                      .arg(model, readPortCount < 1 ? QStringLiteral("?") : QString::number(readPortCount),
                                           bilingual("ports", "端口"), readTransport,
                                           bilingual("%1 channel(s)", "%1 个通道").arg(readChannels)));
        break;
    }
    }
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    abandonRead(); // a silent host would hold the closing for every connect attempt's wait
    modulePoll->abandon(); // a silent module would hold the closing for its commands' time-outs
    QSettings().setValue(QString::fromLatin1(kHostKey), form->edHost->text().trimmed());
    shuttingDown = true;
    stopAndWaitForCalibration(true);
    shuttingDown = false;
    event->accept();
}

// ---- plan ----

void MainWindow::rebuildPlanCards()
{
    for (QWidget *card : qAsConst(planCards)) {
        form->vlPlan->removeWidget(card);
        card->deleteLater();
    }
    planCards.clear();

    if (items.isEmpty()) {
        form->lblPlan->show();
        form->lblPlan->setText(bilingual("Read the instrument settings to list them", "读取仪器设置后显示"));
        return;
    }
    form->lblPlan->hide();
    for (const CalItem &item : qAsConst(items)) {
        auto *card = new QWidget(form->gbPorts);
        card->setStyleSheet(QStringLiteral("QWidget{border:2px solid %1; border-radius:4px;}QLabel{border:none;}")
                                .arg(calKindColour(item.level)));
        auto *layout = new QVBoxLayout(card);
        layout->setContentsMargins(6, 4, 6, 4);
        layout->setSpacing(2);
        auto *label = new QLabel(card);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setText(cardText(item));
        layout->addWidget(label);
        form->vlPlan->addWidget(card);
        planCards.append(card);
    }
}

void MainWindow::rebuildSteps()
{
    const QVector<PlanStep> steps = planSteps(items);
    QTableWidget *table = form->twSteps;
    table->setRowCount(steps.size());
    for (int r = 0; r < steps.size(); ++r) {
        table->setItem(r, 0, new QTableWidgetItem(QString::number(r + 1)));
        table->setItem(r, 1, new QTableWidgetItem(steps.at(r).item));
        table->setItem(r, 2, new QTableWidgetItem(steps.at(r).connection));
        auto *status = new QTableWidgetItem;
        setStepState(status, StepState::Pending);
        table->setItem(r, 3, status);
    }
}

// The rows' texts in the language in force; each row keeps its state and the selection stays.
void MainWindow::retranslateSteps()
{
    const QVector<PlanStep> steps = planSteps(items);
    QTableWidget *table = form->twSteps;
    for (int r = 0; r < std::min(int(steps.size()), table->rowCount()); ++r) {
        if (QTableWidgetItem *cell = table->item(r, 1))
            cell->setText(steps.at(r).item);
        if (QTableWidgetItem *cell = table->item(r, 2))
            cell->setText(steps.at(r).connection);
        if (QTableWidgetItem *status = table->item(r, 3)) {
            const QVariant state = status->data(kStepStateRole);
            if (state.isValid())
                setStepState(status, StepState(state.toInt()));
        }
    }
    for (auto it = records.cbegin(); it != records.cend(); ++it)
        showModulePorts(it.key());
}

QStringList MainWindow::recordFolders() const
{
    QStringList folders;
    for (const CalRecord &record : records)
        if (!record.folder.isEmpty())
            folders << record.folder;
    return folders;
}

QString MainWindow::dumpPlan() const
{
    return planDumpText(form->lblPlan->text(), form->twSteps->rowCount(), items);
}

// ---- module ----

void MainWindow::refreshPorts()
{
    const QString remembered = form->cbSerial->currentText();
    form->cbSerial->clear();
    form->cbSerial->addItems(SerialCal::findPorts());
    const int index = form->cbSerial->findText(remembered, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0)
        form->cbSerial->setCurrentIndex(index);
    moduleFound = !form->cbSerial->currentText().isEmpty();
    updateRunEnabled();
}

void MainWindow::pollQuellix()
{
    if (run->itemRunning()) // the worker owns the serial port
        return;
    const QString portName = form->cbSerial->currentText();
    if (portName.isEmpty()) {
        moduleFound = false;
        form->lblTemp->setToolTip(QString());
        updateRunEnabled();
        return;
    }
    modulePoll->start(portName); // not while the last poll is still under way
}

void MainWindow::onModulePolled(const ModuleStatus &status)
{
    if (!status.opened) {
        moduleFound = false;
        form->lblTemp->setToolTip(QString());
        updateRunEnabled();
        return;
    }
    moduleFound = true;
    const bool stable = status.stable;
    moduleStable = stable;

    lastModule = status;
    const QString line = moduleLine(status);
    form->lblTemp->setText(line);
    form->lblTemp->setStyleSheet(stable ? QStringLiteral("color:#3fb950; font-weight:bold;")
                                        : QStringLiteral("color:#d29922; font-weight:bold;"));
    // The state text below replaces the label at once; the temperature stays readable here.
    form->lblTemp->setToolTip(line);
    updateRunEnabled();
}

void MainWindow::updateRunEnabled()
{
    const bool allowed = moduleStable || form->chkAllowUnstable->isChecked();
    const bool idle = !run->isActive();
    form->btnRun->setEnabled(!run->itemRunning() && !readerThread && !items.isEmpty() && moduleFound && allowed);
    form->btnStop->setEnabled(!idle && !stopping);
    // What the plan and the next item's job are made of stays as it was while a run goes on.
    form->btnReadVna->setEnabled(idle && !readerThread);
    for (QWidget *w : std::initializer_list<QWidget *>{form->edHost, form->edSicl, form->edVxi, form->spPort,
                                                       form->cbSerial, form->cbCoefSet, form->btnRefresh,
                                                       form->chkVerify, form->chkTableCache})
        w->setEnabled(idle);

    if (!moduleFound) {
        form->lblTemp->setText(bilingual("Quellix not detected", "Quellix 未检测到"));
        form->lblTemp->setStyleSheet(QStringLiteral("color:#f85149;"));
    } else if (!moduleStable) {
        form->lblTemp->setText(bilingual("Quellix warming up, please wait", "Quellix 升温中，建议等待"));
        form->lblTemp->setStyleSheet(QStringLiteral("color:#d29922; font-weight:bold;"));
    } else {
        form->lblTemp->setText(bilingual("Quellix temperature stable", "Quellix 温度稳定"));
        form->lblTemp->setStyleSheet(QStringLiteral("color:#3fb950; font-weight:bold;"));
    }
}

// ---- run control ----

QString MainWindow::channelListText() const
{
    QStringList lines;
    for (const CalItem &item : qAsConst(items))
        lines << QString::fromUtf8("CH%1 · %2 %3").arg(QString::number(item.channel), bilingual("ports", "端口"),
                                                       portsText(item.ports));
    return lines.join(QLatin1Char('\n'));
}

// Unattended nobody can close a box, so the log carries it.
void MainWindow::tellOperator(const QString &title, const QString &logLine, const QString &boxText)
{
    if (autoRun)
        onLog(logLine);
    else
        QMessageBox::warning(this, title, boxText, QMessageBox::Ok);
}

CalJob MainWindow::jobFor(const CalItem &item) const
{
    CalJob job;
    job.host = form->edHost->text().trimmed();
    job.socketPort = static_cast<quint16>(form->spPort->value());
    job.siclName = form->edSicl->text().trimmed();
    job.vxiName = form->edVxi->text().trimmed();
    job.serialPort = form->cbSerial->currentText();
    job.coefSet = form->cbCoefSet->currentText();
    job.ports = portsText(item.ports); // the run reads the sweep from the channel itself
    job.verify = form->chkVerify->isChecked();
    job.tableCache = form->chkTableCache->isChecked();
    job.channel = item.channel;
    job.level = item.level;
    job.stepBase = item.stepBase;
    job.recordRoot = keepRecords() ? recordFolder() : QString();
    job.waitStableSeconds = waitStableSeconds;
    job.waitScale = waitScale;
    job.timeoutScale = timeoutScale;
    return job;
}

void MainWindow::startCalibration()
{
    if (run->isActive() || readerThread)
        return;
    lastOutcome = CalOutcome::Failed;

    if (items.isEmpty()) {
        const QString text = bilingual("No calibration items detected. Press \"Read instrument settings\" first.",
                                       "没有检测到需要校准的项目，请先点「读取仪器设置」。");
        tellOperator(bilingual("Calibration items", "校准项目"), QStringLiteral("ERROR: ") + text, text);
        return;
    }

    if (!form->chkAllowUnstable->isChecked() && !moduleStable) {
        tellOperator(QStringLiteral("Quellix"),
                     QStringLiteral("WARNING: ")
                         + bilingual("Quellix temperature is not stable yet.", "Quellix 温度尚未稳定，建议等待稳定后再校准。"),
                     bilingual("Quellix temperature is not stable yet; please wait before calibrating.\n"
                               "To calibrate anyway, check \"Allow calibration before temperature stabilizes\".",
                               "Quellix 温度尚未稳定，建议等待稳定后再校准。\n"
                               "若要强制校准，请勾选「温度未稳定也允许校准」。"));
        if (!autoRun) // unattended, the run goes ahead on the warning
            return;
    }

    if (form->cbSerial->currentText().isEmpty()) {
        const QString text = bilingual("No serial port available. Check that Quellix is connected.",
                                       "没有可用的串口，请检查 Quellix 是否已插入。");
        tellOperator(QStringLiteral("Quellix"), QStringLiteral("ERROR: ") + text, text);
        return;
    }

    if (items.size() > 1 && !autoRun) {
        const QString text =
            bilingual("This instrument has %1 measurement channels; they will be calibrated in turn:\n\n%2\n\n"
                      "Each channel's sweep and calibration data are independent.\n"
                      "Do not touch the instrument during the run. Start?",
                      "检测到 %1 个测量通道，软件会依次校准：\n\n%2\n\n"
                      "每个通道的扫描与校准数据互相独立。整个过程中不要改动仪器。是否开始？")
                .arg(QString::number(items.size()), channelListText());
        const auto answer = QMessageBox::question(this, bilingual("Multi-channel instrument", "多通道仪器"), text,
                                                  QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok);
        if (answer != QMessageBox::Ok) {
            onLog(bilingual("Cancelled.", "已取消。"));
            return;
        }
    }

    rebuildSteps();
    lastStartedStep = -1;
    clearRecords();
    form->teLog->clear();
    resultShown = ResultShown::None;
    showResult();

    onLog(bilingual("Starting calibration of %1 channel(s)", "开始校准 %1 个通道").arg(items.size()));
    run->start();
}

ItemRunner *MainWindow::makeItemRunner(int index)
{
    const CalJob job = jobFor(items.at(index));
    onLog(bilingual("---- calibrating CH%1 (ports %2) ----", "---- 开始校准 CH%1（端口 %2）----")
              .arg(QString::number(items.at(index).channel), job.ports));
    auto *worker = new CalWorker(job);
    worker->setStopSource(stopSource);
    return worker;
}

void MainWindow::onItemStarted(int)
{
    updateRunEnabled();
}

void MainWindow::onItemDone(int index, const QString &message)
{
    onLog(bilingual("CH%1 done: %2", "CH%1 完成：%2").arg(QString::number(items.value(index).channel), runText(message)));
}

void MainWindow::stopCalibration()
{
    // The item ends at its next stop check, which can be a sweep or a table row away.
    if (run->itemRunning() && !stopping && !shuttingDown) {
        stopping = true;
        onLog(bilingual("Stopping: the run ends at its next check, then writes back the module's port states and "
                        "puts back the instrument's settings ...",
                        "正在停止：运行在下一个检查点结束，然后写回模块的端口状态并恢复仪器设置…"));
        resultShown = ResultShown::Stopping;
        showResult();
        updateRunEnabled();
    }
    run->stop();
}

void MainWindow::stopAndWaitForCalibration(bool keepPainting)
{
    if (run->itemRunning()) {
        onLog(bilingual("Stopping the calibration before the window closes...", "正在停止校准，窗口随后关闭…"));
        form->btnRun->setEnabled(false);
        form->btnStop->setEnabled(false);
    }
    run->stopAndWait(keepPainting);
}

void MainWindow::onStepStart(int index)
{
    QTableWidget *table = form->twSteps;
    if (index < 0 || index >= table->rowCount())
        return;
    lastStartedStep = index;
    if (QTableWidgetItem *status = table->item(index, 3))
        setStepState(status, StepState::Measuring);
    table->selectRow(index);
}

void MainWindow::onStepDone(int index, bool ok)
{
    QTableWidget *table = form->twSteps;
    if (index < 0 || index >= table->rowCount())
        return;
    if (QTableWidgetItem *status = table->item(index, 3))
        setStepState(status, ok ? StepState::Done : StepState::Failed);
}

void MainWindow::showModulePorts(int index)
{
    if (index < 0 || index >= items.size())
        return;
    const CalItem &item = items.at(index);
    const QVector<PlanStep> steps = itemStepsOnModule(item, records.value(index).modulePorts);
    for (int k = 0; k < steps.size(); ++k)
        if (QTableWidgetItem *cell = form->twSteps->item(item.stepBase + k, 2))
            cell->setText(steps.at(k).connection);
}

void MainWindow::onItemFinished(const ItemOutcome &outcome)
{
    if (outcome.recorded) {
        records.insert(outcome.index, outcome.record);
        showModulePorts(outcome.index);
        showRecord(outcome.index);
        if (!outcome.record.folder.isEmpty())
            onLog(bilingual("CH%1 record: %2", "CH%1 记录：%2")
                      .arg(QString::number(items.value(outcome.index).channel),
                           QDir::toNativeSeparators(outcome.record.folder)));
    }
    if (outcome.ok || outcome.message == QLatin1String("stopped") || outcome.outcome == CalOutcome::Stopped) {
        // The row that was being measured when the stop came is neither done nor failed.
        QTableWidgetItem *status = form->twSteps->item(lastStartedStep, 3);
        if (!outcome.ok && hasStepState(status, StepState::Measuring))
            setStepState(status, StepState::Stopped);
        return;
    }
    // The step the run was in when it failed, unless the run had not reached this item's steps.
    const CalItem item = items.value(outcome.index);
    if (lastStartedStep >= item.stepBase && lastStartedStep < item.stepBase + planStepCount({item}))
        onStepDone(lastStartedStep, false);
}

void MainWindow::onRunEnded(const RunOutcome &outcome)
{
    form->pbDownload->setVisible(false);
    stopping = false;
    lastOutcome = runVerdict(outcome);
    lastMessage = outcome.message;
    const RunResultWord word = runResultWord(outcome);
    const QString message = runText(outcome.message);
    QString text = message;
    const QMessageBox::Icon icon = boxIcon(outcomeRow(lastOutcome).box);
    // Where this run's records went, when it left any: said before the result line.
    const auto written = std::find_if(outcome.items.cbegin(), outcome.items.cend(),
                                      [](const ItemOutcome &item) { return !item.record.folder.isEmpty(); });
    const QString folderLine =
        written == outcome.items.cend()
        ? QString()
        : bilingual("Records are in %1", "记录位于 %1")
              .arg(QDir::toNativeSeparators(QFileInfo(written->record.folder).absolutePath()));
    if (!folderLine.isEmpty())
        onLog(folderLine);
    if (lastOutcome == CalOutcome::Stopped) {
        // The operator's own choice: the run ends where it was, nothing failed.
        text = stoppedText(outcome);
        if (text != bilingual("The calibration was stopped.", "校准已停止。"))
            onLog(text);
        onLog(word.title);
    }
    // Over several channels the last one's result is not the run's: the box counts them, and
    // its list says what each did.
    if (items.size() > 1 && (lastOutcome == CalOutcome::Done || lastOutcome == CalOutcome::Partial)) {
        const int whole = int(std::count_if(outcome.items.cbegin(), outcome.items.cend(), [](const ItemOutcome &item) {
            return item.outcome == CalOutcome::Done && itemCalibrated(item);
        }));
        text = lastOutcome == CalOutcome::Done
            ? bilingual("All %1 channels calibrated.", "%1 个通道全部校准完成。").arg(items.size())
            : bilingual("%1 of %2 channels calibrated in full.", "%2 个通道中 %1 个完整校准。")
                .arg(QString::number(whole), QString::number(items.size()));
    }
    if (lastOutcome != CalOutcome::Stopped)
        onLog(bilingual("%1: %2", "%1：%2").arg(word.title, message));
    endedRun = outcome;
    resultShown = ResultShown::Ended;
    showResult();
    // A run that went through shows its plot; any other shows the rows to look at.
    if (lastOutcome == CalOutcome::Done && stepTabs->isTabEnabled(kPlotTab))
        stepTabs->setCurrentIndex(kPlotTab);
    else
        showFirstFailedStep();
    updateRunEnabled();
    if (autoRun || shuttingDown)
        return;
    // A single item that ended well needs no list; everything else says what each channel did.
    QStringList details;
    if (lastOutcome != CalOutcome::Done || items.size() > 1)
        details << runDetails(outcome, items);
    if (!folderLine.isEmpty())
        details << folderLine;
    QMessageBox box(icon, word.title, text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(details.join(QStringLiteral("\n\n")));
    // Qt leaves the informative text to guess its format; the run's ERROR texts hold replies.
    if (auto *informative = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    giveBoxTextRoom(box);
    box.exec();
}

// A stopped item has put back what it changed unless its ERROR texts say otherwise; a stop
// between items stopped nothing that was running.
QString MainWindow::stoppedText(const RunOutcome &outcome) const
{
    const bool itemStopped = !outcome.items.isEmpty()
        && (outcome.items.last().message == QLatin1String("stopped") || outcome.items.last().outcome == CalOutcome::Stopped);
    if (!itemStopped)
        return bilingual("The calibration was stopped.", "校准已停止。");
    if (notPutBack(outcome.items.last()).isEmpty())
        return bilingual("The calibration was stopped; the instrument's settings and the module's port states "
                         "were put back.",
                         "校准已停止；仪器设置和模块端口状态已恢复。");
    return bilingual("The calibration was stopped; not everything could be put back (see below).",
                     "校准已停止；有些设置没有恢复（见下）。");
}

// Chinese has no blanks to break at: a box left to its own width breaks a short text one
// character a line. Its texts get the width of their longest line, up to a bound.
void MainWindow::giveBoxTextRoom(QMessageBox &box)
{
    for (const char *name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
        auto *label = box.findChild<QLabel *>(QString::fromLatin1(name));
        if (!label)
            continue;
        int widest = 0;
        for (const QString &line : label->text().split(QLatin1Char('\n')))
            widest = std::max(widest, label->fontMetrics().horizontalAdvance(line));
        label->setMinimumWidth(std::min(widest + label->fontMetrics().averageCharWidth(), kMaxBoxTextWidthPx));
    }
}

// The rows that did not go well are the ones to look at.
void MainWindow::showFirstFailedStep()
{
    QTableWidget *table = form->twSteps;
    for (int r = 0; r < table->rowCount(); ++r) {
        if (hasStepState(table->item(r, 3), StepState::Failed)) {
            table->scrollToItem(table->item(r, 0), QAbstractItemView::PositionAtTop);
            return;
        }
    }
}

// ---- records ----

void MainWindow::buildRecordMenu()
{
    QMenu *menu = menuBar()->addMenu(QString());
    setMenuText(menu, "&Records", "记录(&R)");
    menu->setObjectName(QStringLiteral("menuRecords"));
    QAction *keep = menu->addAction(QString());
    setMenuText(keep, "Keep a record of every run", "保存每次校准的记录");
    keep->setObjectName(QStringLiteral("actKeepRecords"));
    keep->setCheckable(true);
    keep->setChecked(keepRecords());
    connect(keep, &QAction::toggled, this,
            [](bool on) { QSettings().setValue(QString::fromLatin1(kKeepRecordsKey), on); });
    QAction *choose = menu->addAction(QString());
    setMenuText(choose, "Record folder...", "记录文件夹…");
    choose->setObjectName(QStringLiteral("actRecordFolder"));
    connect(choose, &QAction::triggered, this, [this] {
        // A folder not there yet would start the chooser in the working directory instead.
        const QString current = recordFolder();
        QDir().mkpath(current);
        QFileDialog dialog(this, bilingual("Record folder", "记录文件夹"), current);
        dialog.setObjectName(QStringLiteral("dlgRecordFolder"));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            QSettings().setValue(QString::fromLatin1(kRecordFolderKey), dialog.selectedFiles().first());
    });
    QAction *open = menu->addAction(QString());
    setMenuText(open, "Open record folder", "打开记录文件夹");
    open->setObjectName(QStringLiteral("actOpenRecordFolder"));
    connect(open, &QAction::triggered, this, [this] {
        const QString folder = recordFolder();
        QDir().mkpath(folder); // before the first run it may not be there yet
        if (QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
            return;
        // Without a desktop's file launcher nothing happens: say where the folder is instead.
        tellOperator(bilingual("Record folder", "记录文件夹"),
                     bilingual("Nothing here opens folders; the records are in %1", "没有可以打开文件夹的程序；记录位于 %1")
                         .arg(folder),
                     bilingual("Nothing on this computer opens folders.\nThe records are in:\n%1",
                               "这台电脑上没有可以打开文件夹的程序。\n记录位于：\n%1")
                         .arg(QDir::toNativeSeparators(folder)));
    });
}

void MainWindow::buildLanguageMenu()
{
    QMenu *menu = menuBar()->addMenu(QString());
    setMenuText(menu, "&Language", "语言(&L)");
    menu->setObjectName(QStringLiteral("menuLanguage"));
    auto *group = new QActionGroup(menu);
    const struct
    {
        const char *name, *code, *english, *chinese;
    } choices[] = {{"actLanguageSystem", "", "System language (LANG)", "系统语言（LANG）"},
                   {"actLanguageEnglish", "en", "English", "English"},
                   {"actLanguageChinese", "zh", "中文 (Chinese)", "中文"}};
    const QString chosen = chosenLanguage();
    for (const auto &choice : choices) {
        QAction *action = menu->addAction(QString());
        setMenuText(action, choice.english, choice.chinese);
        action->setObjectName(QString::fromLatin1(choice.name));
        action->setCheckable(true);
        action->setChecked(chosen == QLatin1String(choice.code));
        group->addAction(action);
        const QString code = QString::fromLatin1(choice.code);
        connect(action, &QAction::triggered, this, [this, code] {
            chooseLanguage(code);
            if (windowUsesEnglish() == useEnglish)
                return;
            applyLanguage();
            onLog(bilingual("The window now shows English.", "窗口现在显示中文。"));
        });
    }
}

// A menu's or an action's text, kept to be set again when the language changes.
void MainWindow::setMenuText(QObject *menuOrAction, const char *english, const char *chinese)
{
    menuTexts.append({menuOrAction, english, chinese});
    if (auto *menu = qobject_cast<QMenu *>(menuOrAction))
        menu->setTitle(bilingual(english, chinese));
    else if (auto *action = qobject_cast<QAction *>(menuOrAction))
        action->setText(bilingual(english, chinese));
}

// Everything the window shows of its own is made again from what it was made of; the log and
// the texts that came from outside stay as they are. A run goes on undisturbed: the step rows
// keep their states, and the run's own texts are English until they are shown.
void MainWindow::applyLanguage()
{
    useEnglish = windowUsesEnglish();
    applyQtTranslations();
    form->setTexts(this, useEnglish);
    showInstrumentInfo();
    showStepTableTitles();
    reserveResultWidth();
    const QVector<MenuText> texts = menuTexts;
    menuTexts.clear();
    for (const MenuText &text : texts)
        setMenuText(text.object, text.english, text.chinese);
    rebuildPlanCards();
    retranslateSteps();
    showResult();
    updateRunEnabled(); // the module's state
    if (!form->lblTemp->toolTip().isEmpty())
        form->lblTemp->setToolTip(moduleLine(lastModule));
    if (!form->pbDownload->isHidden())
        onProgress(progressWhat, progressDone, progressTotal);
    if (!records.isEmpty() && shownRecord >= 0)
        showRecord(shownRecord);
}

// The step table's column titles and the titles of its tab and the plot's.
void MainWindow::showStepTableTitles()
{
    form->twSteps->setHorizontalHeaderLabels({QStringLiteral("#"), bilingual("Item", "校准项目"),
                                              bilingual("Connection", "连接"), bilingual("Status", "状态")});
    stepTabs->setTabText(0, bilingual("Steps", "步骤"));
    stepTabs->setTabText(kPlotTab, bilingual("Plot", "曲线图"));
}

// The result word, or that a stop is under way, or nothing.
void MainWindow::showResult()
{
    switch (resultShown) {
    case ResultShown::None:
        form->lblResult->setText(QString());
        form->lblResult->setStyleSheet(QString());
        break;
    case ResultShown::Stopping:
        form->lblResult->setStyleSheet(resultStyle(QString()));
        form->lblResult->setText(bilingual("Stopping...", "正在停止…"));
        break;
    case ResultShown::Ended: {
        const RunResultWord word = runResultWord(endedRun);
        form->lblResult->setStyleSheet(resultStyle(word.colour));
        form->lblResult->setText(word.title);
        break;
    }
    }
}

bool MainWindow::keepRecords() const
{
    return QSettings().value(QString::fromLatin1(kKeepRecordsKey), true).toBool();
}

QString MainWindow::recordFolder() const
{
    const QString stored = QSettings().value(QString::fromLatin1(kRecordFolderKey)).toString();
    return stored.isEmpty() ? defaultRecordRoot() : stored;
}

void MainWindow::clearRecords()
{
    records.clear();
    shownRecord = -1;
    stepTabs->setCurrentIndex(0);
    stepTabs->setTabEnabled(kPlotTab, false);
}

void MainWindow::showRecord(int index)
{
    if (records.isEmpty())
        return;
    shownRecord = index;
    const CalItem item = items.value(index);
    const QString name = bilingual("CH%1 (ports %2)", "CH%1（端口 %2）")
        .arg(QString::number(item.channel), portsText(item.ports));
    const auto found = records.constFind(index);
    if (found == records.constEnd()) {
        plot->showNothing(bilingual("%1: no record of this run yet", "%1：本次运行尚无记录").arg(name));
    } else {
        const auto curves = [](const QVector<CalSeries> &series) {
            QVector<PlotCurve> out;
            for (const CalSeries &s : series)
                out.append({s.name, s.values});
            return out;
        };
        QString result = found->outcome == QLatin1String("stopped") ? bilingual("stopped", "已停止")
            : found->outcome == QLatin1String("failed") ? bilingual("failed: %1", "失败：%1").arg(runText(found->message))
                                                        : runText(found->message);
        // A run that ended before its upload still shows the ports it had solved.
        if (found->arrays.isEmpty() && !found->termMagnitudes.isEmpty())
            result += bilingual(" (terms as solved, not written)", "（误差项为求解值，未写入）");
        plot->showCurves(bilingual("%1: %2", "%1：%2").arg(name, result), found->frequencyHz,
                         curves(found->residuals), curves(found->termMagnitudes), found->verificationLimit);
    }
    stepTabs->setTabEnabled(kPlotTab, true);
}

// The plot follows the item whose step row is selected.
void MainWindow::showSelectedRecord()
{
    const QList<QTableWidgetItem *> selected = form->twSteps->selectedItems();
    if (selected.isEmpty())
        return;
    const int row = selected.first()->row();
    for (int i = 0; i < items.size(); ++i) {
        const CalItem &item = items.at(i);
        if (row >= item.stepBase && row < item.stepBase + planStepCount({item})) {
            showRecord(i);
            return;
        }
    }
}

void MainWindow::onError(QString msg)
{
    onLog(QStringLiteral("ERROR: ") + runText(msg));
}

void MainWindow::onProgress(QString what, int done, int total)
{
    QProgressBar *bar = form->pbDownload;
    progressWhat = what;
    progressDone = done;
    progressTotal = total;
    if (done < 0) {
        bar->setVisible(false);
        return;
    }
    // Without an estimate the bar runs as a busy indicator, so the window still shows life.
    bar->setRange(0, total > 0 ? std::max(total, done) : 0);
    bar->setValue(done);
    bar->setFormat(bilingual("%1: %2 rows", "%1：%2 行").arg(what, QString::number(done)));
    bar->setVisible(true);
}

void MainWindow::onLog(QString line)
{
    // Instrument replies end up in log lines: never let them be taken for markup, a line of
    // their own or a control sequence in the log file.
    line = printableText(line);
    const bool first = form->teLog->document()->isEmpty();
    form->teLog->moveCursor(QTextCursor::End);
    form->teLog->insertPlainText(first ? line : QLatin1Char('\n') + line);
    form->teLog->ensureCursorVisible();
    emit logged(line);

    const QString path = QString::fromLocal8Bit(qgetenv("QUELLIX_LOG"));
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    QTextStream out(&file);
    useUtf8(out);
    out << line << '\n';
}
