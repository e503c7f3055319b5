#pragma once

#include "engine/caljob.h"
#include "engine/calrecord.h"
#include "engine/dialect.h"
#include "engine/errorterms.h"
#include "engine/instrumentsnapshot.h"
#include "engine/itemrunner.h"
#include "engine/linkwatch.h"
#include "engine/runending.h"
#include "engine/trace.h"
#include "module/coefficienttable.h"
#include "module/serialcal.h"
#include "plan/stepplan.h"

#include <QMap>
#include <QPair>
#include <QStringList>
#include <QThread>
#include <QVector>

#include <cmath>
#include <functional>
#include <memory>

class FactoryTables;
class Scpi;

// The module's names of the plan's standards, in step order.
inline const char *const kStandards[kPortStandards] = {ModuleStandard::kOpen, ModuleStandard::kShort,
                                                       ModuleStandard::kLoad};

inline void sleepMs(int ms)
{
    QThread::msleep(static_cast<unsigned long>(ms));
}

inline QString fixed(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

inline QString sParameter(int receiver, int driver)
{
    return QStringLiteral("S%1%2").arg(QString::number(receiver), QString::number(driver));
}

inline double firstMagnitude(const Trace &t)
{
    return t.isEmpty() ? 0.0 : std::abs(t.first());
}

// What every stage of one run shares: the job, the record, the links and what the run has
// learnt so far, with the operations on the instrument and the module that every stage uses.
// Each operation returns false (or an empty result) once the run has ended; the stage that
// sees it returns at once. Members are grouped by the stage that fills most of them.
struct RunContext
{
    RunContext(RunSignals &out, RunEnding &ending, const CalJob &job, CalRecord &record,
               std::function<bool()> stopFlag);
    ~RunContext();
    RunContext(const RunContext &) = delete;
    RunContext &operator=(const RunContext &) = delete;

    // The dialect and its timing, scaled as the job says, are set together.
    void useDialect(const Dialect &d);

    // ---- reporting ----
    void log(const QString &line);
    void logTrackingMagnitude(const QString &indent, int from, int to, const Trace &et, int decimals);
    void warn(const QString &text); // a WARNING line, kept in the record too
    void fail(const QString &error, const QString &reason);
    void finish(CalOutcome outcome, const QString &message);

    // ---- stops ----
    // A stop asked for, without ending the run.
    bool stopPending() const;
    // A stop asked for ends the run as "stopped": true when it did.
    bool stopRequested();
    // Ends the run when a stop was asked for: "stopped", or once the SAVE went out, what the
    // instrument holds. True when the run has ended.
    bool stopNow();
    // From the capture on, a stop is taken between any two commands: true (and from then on
    // always) once a stop is pending, and the command is not sent.
    bool heldByStop();

    // ---- the instrument ----
    // send and ask mark the link failed (and return false or an empty reply) when the call did
    // not go through; once failed, they send nothing.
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

    // ---- the module and its tables ----
    // A factory table that covers the sweep; empty (with the table and the cause in
    // `tableFault`) when it did not come whole or does not cover the sweep.
    CoefTable factoryTable(const QString &standard, int port, int secondPort = 0);
    CoefTable fetchTable(const QString &name); // as the module or the cache gave it
    // Ends the run when the module has gone: ERROR naming it and `step`.
    bool endIfModuleLost(const QString &step);
    FactoryTables &tableSource(); // made on first use, after the module identified itself
    int moduleOf(int port) const { return portMap.value(port, port); }
    QString moduleTableName(const QString &standard, int port, int secondPort = 0) const;
    void logModulePorts();
    // One switching command, retried once; false (with the command in `moduleFault`) when the
    // module did not take it either time.
    bool switchPort(int port, const QString &standard, int partner = 0);
    // The same on a module port, whatever instrument port is on it.
    bool switchModulePort(int modulePort, const QString &standard, int modulePartner = 0);
    // Every module port released, then `port` switched to `standard` (THROUGH to `partner`).
    bool presentAlone(int port, const QString &standard, int partner = 0);
    // Every module port but `kept` (0: every port) to NONE; false at the first refusal.
    bool releasePortsBut(int kept);
    void settle();

    RunSignals &out;
    RunEnding &ending;
    const CalJob &job;
    CalRecord &record; // what the run did, for the worker to hand out
    std::function<bool()> stopFlag;

    // The owners (link, watch, guard, module, tables) are declared in acquisition order and
    // released in reverse by the release stage.
    // Connect and identify.
    std::unique_ptr<Scpi> link;
    std::unique_ptr<LinkWatch> watch;
    bool linkFailed = false;
    QString failedCommand; // the call at which the link failed, and why
    QString failedWhy;
    QString measureFault;             // why the last measurement failed; empty when it did not
    const Dialect *dialect = nullptr; // with its timing, as useDialect sets them
    RunTiming timing;
    int portLimit = 0; // the instrument's port count; 0 when it did not tell
    QVector<int> ports;
    // Channel and sweep.
    int channel = 1;
    QString prefix;
    int points = 0;
    int ioTimeout = 0; // the link's time-out in use
    FrequencyAxis axis;
    // Capture and guard.
    InstrumentSnapshot snapshot;
    std::unique_ptr<SettingsRestoreGuard> guard;
    bool stopBetweenCommands = false; // the capture is done: a stop holds every further command
    bool stopSeen = false;            // a command was held by a stop; the run ends as stopped
    // The module and its tables.
    std::unique_ptr<SerialCal> module;
    std::unique_ptr<FactoryTables> tables;
    QStringList moduleStates;
    bool moduleStatesRead = false;
    bool moduleGone = false; // the module disconnected before it was released
    QString moduleFault;     // the switching command the module did not take
    QString tableFault;      // the table the last factoryTable() did not give, and why
    // Standards and the cabling (given by hand: set when the ports are checked).
    QMap<int, int> portMap;   // instrument port -> module port; absent: the same number
    QVector<int> unmapped;    // instrument ports on no module port of their own
    bool mapSearched = false; // found by the run or given by hand: not searched again
    ErrorTermSet terms;
    QVector<int> calibrated;
    // Throughs.
    QMap<QPair<int, int>, Trace> thruReferences;
    int nextStep = 0; // step index after the last through pair
    bool hasEnhanced = false;
    bool enhancedMissing = false; // asked for, but the module did not present its through
    int enhancedReceiver = 0;
    int enhancedDriver = 0;
    Trace enhancedET;
    // Upload, save and verification.
    bool saveSent = false; // the SAVE went out: the instrument may hold the new calibration
    bool calibrationSaved = false;
    bool verified = false; // the saved calibration passed its verification
};
