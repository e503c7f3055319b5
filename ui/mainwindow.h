#pragma once

#include "engine/caljob.h"
#include "engine/calrecord.h"
#include "engine/calworker.h"
#include "survey/calitem.h"
#include "ui/modulepoll.h"
#include "ui/runsequence.h"

#include <QMainWindow>
#include <QMap>
#include <QVector>

class InstrumentReader;
class ItemRunner;
class MainWindowForm;
class ModulePoll;
class QCloseEvent;
class QMessageBox;
class QThread;
class QTabWidget;
class QTimer;
class QWidget;
class RecordPlot;
class RunSequence;
struct ModuleStatus;
struct ReaderParams;
struct ItemOutcome;
struct RunOutcome;

// Set by the window start-ups before the window is built when the plan is dumped or run
// unattended: the window then schedules no instrument read or module poll of its own.
extern bool scriptedStart;

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    void setHostText(const QString &text);
    void setAutoRun(bool on);
    bool isCalibrating() const;
    // Stops the item under way, if any, and returns once it has ended (its release done).
    void stopAndWaitForCalibration(bool keepPainting);
    // A module poll is under way off the GUI thread; its status is not shown yet.
    bool isPollingModule() const;
    // How the last run over the plan went, as its worst item; Failed when none ended.
    CalOutcome runOutcome() const { return lastOutcome; }
    // The last run's result text, as the engine gave it (English).
    QString runMessage() const { return lastMessage; }
    // Where the last run's records were written, in the order of the plan's items.
    QStringList recordFolders() const;
    // Unattended runs: how long each item waits for the module to settle (0: warn only).
    void setWaitStableSeconds(int seconds) { waitStableSeconds = seconds; }
    // Tests in this process only: each item's waits and time-outs shortened (CalJob::waitScale,
    // CalJob::timeoutScale), and the module poll's alike. The program runs them as they are.
    void setRunTimingScale(double waits, double timeouts);
    // Tests in this process only: another pause between items (RunSequence::setPauseMs).
    void setItemPauseMs(int ms);
    // A further stop each item asks at its stop checks, on its own thread (the console's
    // interrupt in an unattended run): a stop that goes through the window's thread may come
    // after the item's last check on a busy machine. Set before the run; it must outlive it.
    void setStopSource(std::function<bool()> asked) { stopSource = std::move(asked); }
    QString dumpPlan() const;

    QString channelListText() const;

signals:
    // Every run-log line as the log shows it, for a start-up that prints the log as well.
    void logged(const QString &line);

public slots:
    void refreshPorts();
    void readInstrumentSettings();
    void readInstrumentSettingsSync();
    void onInstrumentRead(InstrumentReadResult result);
    void pollQuellix();
    void rebuildSteps();
    void startCalibration();
    void stopCalibration();
    void onLog(QString line);
    void onStepStart(int index);
    void onStepDone(int index, bool ok);
    void onError(QString msg);
    void onProgress(QString what, int done, int total);
    void updateRunEnabled();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyEnglishTexts();
    // The window's own texts set again in the language now chosen; the log stays as written.
    void applyLanguage();
    void showInstrumentInfo();
    void showResult();
    void showStepTableTitles();
    void retranslateSteps();
    void setMenuText(QObject *menuOrAction, const char *english, const char *chinese);
    void fitStepColumns();
    void reserveResultWidth();
    ReaderParams readerParams() const;
    void applyInstrumentResult(const InstrumentReadResult &result);
    void onModulePolled(const ModuleStatus &status);
    bool refuseReadDuringRun();
    void rebuildPlanCards();
    void finishReaderThread();
    // Gives a read in flight up and waits for its thread (a stop slice, or a query already sent
    // out to its time-out); its result is dropped.
    void abandonRead();
    CalJob jobFor(const CalItem &item) const;
    // A refusal or warning before a run: a log line when unattended, else a warning box.
    void tellOperator(const QString &title, const QString &logLine, const QString &boxText);
    ItemRunner *makeItemRunner(int index);
    void onItemStarted(int index);
    void onItemDone(int index, const QString &message);
    void onItemFinished(const ItemOutcome &outcome);
    void onRunEnded(const RunOutcome &outcome);
    void showFirstFailedStep();
    void giveBoxTextRoom(QMessageBox &box);
    QString stoppedText(const RunOutcome &outcome) const;
    void buildRecordMenu();
    void buildLanguageMenu();
    bool keepRecords() const;
    QString recordFolder() const;
    void clearRecords();
    void showRecord(int index);
    // The item's step rows name the module ports its run found the instrument's ports on.
    void showModulePorts(int index);
    void showSelectedRecord();

    MainWindowForm *form;
    QVector<QWidget *> planCards;
    RunSequence *run = nullptr; // the items' run: their threads, the pause, the stop
    QThread *readerThread = nullptr;
    InstrumentReader *reader = nullptr;
    // Which read's result is awaited: one from a read given up since is dropped.
    quint64 readNumber = 0;
    QTimer *pollTimer = nullptr;
    ModulePoll *modulePoll = nullptr; // the poll's thread; each item waits at its gate before opening the port
    bool moduleFound = false;
    bool moduleStable = false;
    QVector<CalItem> items;
    bool autoRun = false;
    int waitStableSeconds = 0;
    double waitScale = 1.0;
    double timeoutScale = 1.0;
    std::function<bool()> stopSource;
    bool stopping = false;     // a stop was asked for and the item has not ended yet
    bool shuttingDown = false; // window closing: no dialogs, the run's end only logged
    CalOutcome lastOutcome = CalOutcome::Failed;
    QString lastMessage;
    int lastStartedStep = -1;  // the row a failure or a stop leaves
    QTabWidget *stepTabs = nullptr; // the step table and the plot
    RecordPlot *plot = nullptr;
    QMap<int, CalRecord> records; // of the last run, by plan item
    int shownRecord = -1;         // the plan item whose record the plot shows

    // What the texts that follow the window's state were made from, to make them again in
    // another language.
    enum class VnaInfo { Empty, Reading, Failed, Read };
    VnaInfo vnaInfo = VnaInfo::Empty;
    bool instrumentRead = false; // a read succeeded: the title and tool tip name its instrument
    QString readModel;
    int readPortCount = 0;
    QString readTransport;
    int readChannels = 0;
    enum class ResultShown { None, Stopping, Ended };
    ResultShown resultShown = ResultShown::None;
    RunOutcome endedRun;
    ModuleStatus lastModule;
    QString progressWhat;
    int progressDone = -1;
    int progressTotal = 0;
    struct MenuText
    {
        QObject *object; // a QMenu ("title") or a QAction ("text")
        const char *english;
        const char *chinese;
    };
    QVector<MenuText> menuTexts;
};
