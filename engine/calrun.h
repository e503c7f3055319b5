#pragma once

#include "engine/caljob.h"
#include "engine/calrecord.h"
#include "engine/errorterms.h"
#include "engine/instrumentsnapshot.h"
#include "engine/trace.h"
#include "module/coefficienttable.h"

#include <QMap>
#include <QPair>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>

class CalWorker;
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
    enum class StandardResult { Accepted, Skipped, Stopped };

    // Phases, in the order the run goes through them.
    bool prepare();
    bool connectAndIdentify();
    bool fixChannelAndCapture(); // arms the restore guard
    bool openModule();
    bool readSweep();
    bool prepareInstrument();
    bool readAxisAndPorts();
    bool checkCoverage();
    bool checkUpdating(Trace &first);
    bool fullPath();
    bool measurePorts();
    StandardResult measureStandard(int port, int position, int index, Trace &accepted,
                                   const Trace *previous);
    void skipPortSteps(int port, int fromStep, int lastStep);
    bool solvePort(int port, const QVector<Trace> &measured);
    bool measureThroughPairs();
    void measureEnhancedResponse();
    void uploadFull();
    bool verifyFull(double &worst);
    void completeFull(double worst);
    bool responsePath();
    void uploadResponse(int a, int b, const Trace &et, const Trace &t21);

    // Instrument and module operations.
    Trace measure(const QString &parameter);
    CoefTable factoryTable(const QString &standard, int port, int secondPort = 0);
    FactoryTables &tableSource(); // made on first use, after the module identified itself
    void logTableSummary();
    // Every module port released, then `port` switched to `standard` (THROUGH to `partner`).
    void presentAlone(int port, const QString &standard, int partner = 0);
    void settle();
    void writeArray(const QString &term, int first, int second, const Trace &values);

    void log(const QString &line);
    void fail(const QString &error, const QString &reason);
    void releaseModule();

    CalWorker &worker;
    const CalJob &job;
    CalRecord &record; // what the run did, for the worker to hand out
    std::function<bool()> stopRequested;

    // Declared in acquisition order; released in reverse by the destructor.
    std::unique_ptr<Scpi> link;
    InstrumentSnapshot snapshot;
    std::unique_ptr<SettingsRestoreGuard> guard;
    std::unique_ptr<SerialCal> module;
    std::unique_ptr<FactoryTables> tables;
    QStringList moduleStates;
    bool moduleStatesRead = false;

    bool siglent = false;
    int channel = 1;
    QString prefix;
    int points = 0;
    int ioTimeout = 15000;
    FrequencyAxis axis;
    QVector<int> ports;

    ErrorTermSet terms;
    QVector<int> calibrated;
    QMap<QPair<int, int>, Trace> thruReferences;
    int nextStep = 0; // step index after the last through pair
    bool hasEnhanced = false;
    int enhancedReceiver = 0;
    int enhancedDriver = 0;
    Trace enhancedET;
};
