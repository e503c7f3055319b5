#pragma once

#include "engine/trace.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>

#include <limits>

// One named curve over the record's frequency axis: "OPEN 1", "THROUGH 1-2", "|ED| 1".
// A curve may be shorter than the axis when its measurement came back short.
struct CalSeries
{
    QString name;
    QVector<double> values;
};

// One error-term array as it was written to the instrument.
struct CalArray
{
    QString term; // "ED", "ES", "ER", "EL", "ET", "EX"
    int first = 0;  // receiving port
    int second = 0; // driving port
    Trace values;
};

// One factory table the run read from the module.
struct CalTableUse
{
    QString name; // "P1_OPEN", "P12_THROUGH"
    int rows = 0;
    bool fromCache = false;
};

// One standard as the run measured it (uncorrected) and the module's reference values for it,
// both on the record's frequency axis, so that the calibration can be solved again.
struct CalStandardData
{
    QString name;       // the factory table's: "P1_OPEN", "P12_THROUGH"
    int port = 0;       // a through's driving port first
    int secondPort = 0; // 0 for a one-port standard
    // One-port: the reflection. Through: Saa, Sba, Sab, Sbb (a = port), or only Sba where the
    // run measured the transmission alone (response and enhanced-response terms).
    QVector<Trace> raw;
    // The same forms: the standard's reflection; the through's T11, T21, T12, T22 (or T21).
    QVector<Trace> reference;
};

struct CalVerifiedItem
{
    QString name; // as its residual series
    double worstError = 0.0;
};

// What one calibration run did, as far as it got: filled by the run, handed out by
// CalWorker::recorded just before `finished`, and written as the run's record folder.
struct CalRecord
{
    QString programName;
    QString programVersion;
    QDateTime timeUtc; // start of the run

    // Instrument; numbers stay 0 (identity empty) until the run has read them.
    QString instrumentIdentity;
    QString instrumentSerial; // third field of the identity
    QString transport;
    QString host;
    int channel = 0; // 0: not yet known
    int points = 0;
    double startHz = 0.0;
    double stopHz = 0.0;
    double ifBandwidthHz = 0.0;
    double sweepTimeS = 0.0;

    // Module.
    QString moduleIdentity;
    double temperatureC = -1.0; // -1: not read or no number
    bool temperatureStable = false;
    double temperatureEndC = -1.0; // after the last standard; -1: not read or no number
    QString coefficientSet;
    QVector<CalTableUse> tables;

    // Calibration; method empty until the upload began.
    QString method; // "SOLT2", "ERES", "THRU"
    QVector<int> methodPorts; // the method command's ports, as written
    QString requestedPorts;   // the job's port list
    QVector<CalArray> arrays;
    QVector<CalStandardData> standards; // in the order measured
    QVector<QPair<int, int>> modulePorts; // (instrument port, module port) of every job port

    // Result.
    bool ok = false;
    QString outcome;       // "done", "partial", "failed", "stopped"
    QString message;       // the finished text
    QString reason;        // on failure: the last error sentence
    QStringList errors;    // every error sentence of the run, in order
    QStringList warnings;  // every warning of the run, in order, without "WARNING: "

    // Verification.
    bool verified = false;
    double verificationLimit = std::numeric_limits<double>::quiet_NaN(); // NaN: none judged
    QVector<CalVerifiedItem> verifiedItems;

    FrequencyAxis frequencyHz;
    QVector<CalSeries> residuals;      // |measured - reference| per verified standard and through
    // Magnitudes of every term written ("|ED| 1", "|EL| 1→2": port 1 drives, port 2 receives),
    // or, when nothing was written, of every port solved before the run ended.
    QVector<CalSeries> termMagnitudes;
    QVector<CalArray> solvedTerms; // ED, ES, ER of each port as solved; only for termMagnitudes

    QString folder; // where the record was written; empty when it was not

    // Adds the residual curve of one verified item and its worst error as the run judged it.
    void addResidual(const QString &name, const Trace &measured, const Trace &reference,
                     double worstError);
    void addArray(const QString &term, int first, int second, const Trace &values);
    void addTable(const QString &name, int rows, bool fromCache = false);
    void addStandard(const QString &name, int port, int secondPort, const QVector<Trace> &raw,
                     const QVector<Trace> &reference);
    void addSolvedPort(int port, const Trace &ed, const Trace &es, const Trace &er);
    // From the arrays as written, in their order; from the solved terms when none was.
    void fillTermMagnitudes();
};

Q_DECLARE_METATYPE(CalRecord)

// Once per process, before a CalRecord crosses a queued connection.
void registerCalRecordType();

struct CalJob;
// A record of a run of `job` beginning now: program, time, host, coefficient set, ports.
CalRecord startRecord(const CalJob &job);
