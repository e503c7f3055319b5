#pragma once

#include "module/serialcal.h"

#include <QString>
#include <QStringList>

// The waits of a run and the time-outs it gives its links, in ms. Each wait is the least the
// instrument or the module needs at that point: a shorter one may read what was there before.
struct RunTiming
{
    int connectTimeoutMs = 15000;     // the first open of the link, and its I/O until the sweep is known
    int directReadSettleMs = 0;       // before a reading that triggers no sweep
    int triggeredReadSettleMs = 120;  // after a triggered sweep is complete, before its data is read
    int switchSettleMs = 0;           // after the module presents a standard
    int updateCheckGapMs = 0;         // between the two readings of the data-updating check
    int retryGapMs = 1500;            // before an implausible reading is taken again
    int prepareSettleMs = 300;        // after the trigger set-up
    int methodApplyMs = 200;          // the instrument applies the method before taking arrays
    int saveSettleMs = 800;           // the instrument stores the calibration before *OPC?
    int verifySettleMs = 800;         // the module settles before a verification reading
    ModuleTimeouts module;

    // For tests in this process only: the waits times `waits`, the module's time-outs times
    // `timeouts`. The link's stay: the I/O time-out rule compares with the real ones (the run
    // scales only what it gives the link).
    RunTiming scaled(double waits, double timeouts) const;
};

// What differs between the instrument families a run speaks to. Query and command texts hold
// %1 for the channel number; an empty query means the family has no such setting.
struct Dialect
{
    bool siglent = false;
    QString family;             // names the channel in the run log
    QString announcement;       // logged after the identity
    // `:DATA:CORR? Sij` measures Sij as it is now: no trace definition, no trigger.
    bool readsDirectly = false;
    RunTiming timing;
    QStringList prepareCommands; // trigger set-up once correction is off, in this order
    QString axisQuery;
    QString initContQuery;
    QString trigScopeQuery;
    QString activeChannelQuery;
    QString traceCountQuery;
    QString traceDefQuery;      // trace 1's definition; the command is the query without '?'
    QString corrTypeQuery;      // recorded, never restored
    // After a 1-port calibration, say so when the channel also measures the transmission.
    bool notesUncorrectedTransmission = false;
};

const Dialect &dialectForIdentity(const QString &identity);
const Dialect &dialectFor(bool siglent);
// A dialect text for one channel.
QString forChannel(const QString &text, int channel);
