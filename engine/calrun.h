#pragma once

#include "engine/caljob.h"
#include "engine/calrecord.h"
#include "engine/errorterms.h"
#include "engine/calworker.h"
#include "engine/dialect.h"
#include "engine/instrumentsnapshot.h"
#include "engine/linkwatch.h"
#include "engine/trace.h"
#include "module/coefficienttable.h"

#include <QMap>
#include <QPair>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>

class FactoryTables;
class Scpi;
class SerialCal;

// The state of one calibration run and its phases. Made by CalWorker::run for one call and
// destroyed when it returns; reports through the worker's signals. Every phase returns false
// once the run has ended (its signals already emitted); the destructor then releases the
// module first, the instrument settings and the link after it.
class CalRun
{
public:
    CalRun(CalWorker &worker, const CalJob &job, CalRecord &record, std::function<bool()> checkStop);
    ~CalRun();
    CalRun(const CalRun &) = delete;
    CalRun &operator=(const CalRun &) = delete;

    void execute();

private:
    // Remapped: the port turned out to be on another module port; its standards start again.
    enum class StandardResult { Accepted, Skipped, Stopped, Ended, Remapped };

    // Phases, in the order the run goes through them.
    bool prepare();
    bool connectAndIdentify();
    bool fixChannelAndCapture(); // arms the restore guard
    bool openModule();
    // Waits (bounded) for a module that is not yet stable, or warns of it.
    bool checkModuleWarm();
    // The temperature after the last standard, and a warning when it moved too far.
    void checkTemperatureDrift();
    bool readSweep();
    bool prepareInstrument();
    bool readAxisAndPorts();
    bool checkCoverage();
    bool checkPorts();
    bool checkUpdating(Trace &first);
    // The job's module ports by hand, checked against its instrument ports.
    bool takeModulePorts();
    // Which module port each instrument port of the job is on, found by presenting SHORT on one
    // module port at a time; ports on none (or sharing one) are named and left unmapped. False
    // once the run has ended.
    StandardResult findModulePorts();
    // Every other module port released, `standard` presented on the port, settled and read into
    // `trace`: Accepted, or how the port's standards end (the port skipped, the run ended).
    StandardResult presentAndRead(int port, const QString &standard, int step, int lastStep, Trace &trace);
    void logModulePorts();
    int moduleOf(int port) const { return portMap.value(port, port); }
    QString moduleTableName(const QString &standard, int port, int secondPort = 0) const;
    bool fullPath();
    bool measurePorts();
    StandardResult measureStandard(int port, int position, int index, Trace &accepted,
                                   const Trace *previous);
    void skipPortSteps(int port, int fromStep, int lastStep);
    bool solvePort(int port, const QVector<Trace> &measured);
    bool measureThroughPairs();
    bool measureEnhancedResponse();
    bool uploadFull();
    bool verifyFull(double &worst);
    void completeFull(double worst);
    bool responsePath();
    bool uploadResponse(int a, int b, const Trace &et, const Trace &t21);
    bool saveAndSwitchOn();
    bool verifiedReading(const QString &what, const Trace &measured, const Trace &reference,
                         double &error);
    bool verificationWithinLimit(double worst);

    // A stop asked for, without ending the run.
    bool stopPending() const;
    // Ends the run when a stop was asked for: "stopped", or once the SAVE went out, what the
    // instrument holds. True when the run has ended.
    bool stopNow();
    // From the capture on, a stop is taken between any two commands: true (and from then on
    // always) once a stop is pending, and the command is not sent.
    bool heldByStop();

    // Instrument and module operations. send and ask mark the link failed (and return false
    // or an empty reply) when the call did not go through; once failed, they send nothing.
    bool send(const QString &command);
    QString ask(const QString &command);
    // ask for a query that always has a reply: an empty one is a failed call.
    QString askRequired(const QString &command);
    bool reopenLink(int timeoutMs);
    // Empty when the instrument gave no data; `measureFault` tells a failed measurement.
    Trace measure(const QString &parameter);
    // Ends the run when the last measurement (or link call) failed: ERROR naming `step`.
    bool endIfFailed(const QString &step);
    QString afterSave() const;
    // A factory table that covers the sweep; empty (with the table and the cause in
    // `tableFault`) when it did not come whole or does not cover the sweep.
    CoefTable factoryTable(const QString &standard, int port, int secondPort = 0);
    CoefTable fetchTable(const QString &name); // as the module or the cache gave it
    // Ends the run when the module has gone: ERROR naming it and `step`.
    bool endIfModuleLost(const QString &step);
    FactoryTables &tableSource(); // made on first use, after the module identified itself
    // Settles, before anything is solved, which tables may come from the cache.
    bool confirmTables(bool fullPath);
    void logTableSummary();
    // One switching command, retried once; false (with the command in `moduleFault`) when the
    // module did not take it either time.
    bool switchPort(int port, const QString &standard, int partner = 0);
    // The same on a module port, whatever instrument port is on it.
    bool switchModulePort(int modulePort, const QString &standard, int modulePartner = 0);
    // Every module port released, then `port` switched to `standard` (THROUGH to `partner`).
    bool presentAlone(int port, const QString &standard, int partner = 0);
    // Every module port but `kept` (0: every port) to NONE; false at the first refusal.
    bool releasePortsBut(int kept);
    // presentAlone for a through measurement, or for a verification reading; false once the
    // run has ended because the module did not switch.
    bool presentThrough(int a, int b);
    // The presented through settled and read as S(b,a), and its factory transmission on the
    // axis; false once the run has ended.
    bool readThrough(int a, int b, Trace &measured, Trace &t21);
    bool presentForVerification(const QString &what, int port, const QString &standard,
                                int partner = 0);
    void settle();
    bool writeArray(const QString &term, int first, int second, const Trace &values);
    bool termsFinite();

    // The dialect and its timing, scaled as the job says, are set together.
    void useDialect(const Dialect &d);
    void log(const QString &line);
    void logTrackingMagnitude(const QString &indent, int from, int to, const Trace &et, int decimals);
    void warn(const QString &text); // a WARNING line, kept in the record too
    void fail(const QString &error, const QString &reason);
    void finish(CalOutcome outcome, const QString &message);
    // Writes the recorded port states back and closes the module; when the module did not take
    // them (asked twice), each port it does not show as found, named.
    QStringList releaseModule();
    // The guard's restore, reopening the link as needed; says what it could not put back and
    // fails a run that had ended well.
    void putSettingsBack();

    CalWorker &worker;
    const CalJob &job;
    CalRecord &record; // what the run did, for the worker to hand out
    std::function<bool()> stopRequested;

    // Declared in acquisition order; released in reverse by the destructor.
    std::unique_ptr<Scpi> link;
    std::unique_ptr<LinkWatch> watch;
    bool linkFailed = false;
    QString failedCommand; // the call at which the link failed, and why
    QString failedWhy;
    QString measureFault;  // why the last measurement failed; empty when it did not
    QString moduleFault;   // the switching command the module did not take
    QString tableFault;    // the table the last factoryTable() did not give, and why
    int portLimit = 0;     // the instrument's port count; 0 when it did not tell
    bool calibrationSaved = false;
    bool verified = false;           // the saved calibration passed its verification
    bool saveSent = false;           // the SAVE went out: the instrument may hold the new calibration
    bool stopBetweenCommands = false; // the capture is done: a stop holds every further command
    bool stopSeen = false;           // a command was held by a stop; the run ends as stopped
    bool enhancedMissing = false; // asked for, but the module did not present its through
    InstrumentSnapshot snapshot;
    std::unique_ptr<SettingsRestoreGuard> guard;
    std::unique_ptr<SerialCal> module;
    std::unique_ptr<FactoryTables> tables;
    QStringList moduleStates;
    bool moduleStatesRead = false;
    bool moduleGone = false; // the module disconnected before it was released

    const Dialect *dialect = nullptr; // with its timing, as useDialect sets them
    RunTiming timing;
    int channel = 1;
    QString prefix;
    int points = 0;
    int ioTimeout = 0; // the link's time-out in use
    FrequencyAxis axis;
    QVector<int> ports;
    QMap<int, int> portMap;     // instrument port -> module port; absent: the same number
    QVector<int> unmapped;      // instrument ports on no module port of their own
    bool mapSearched = false;   // found by the run or given by hand: not searched again

    ErrorTermSet terms;
    QVector<int> calibrated;
    QMap<QPair<int, int>, Trace> thruReferences;
    int nextStep = 0; // step index after the last through pair
    bool hasEnhanced = false;
    int enhancedReceiver = 0;
    int enhancedDriver = 0;
    Trace enhancedET;
};
