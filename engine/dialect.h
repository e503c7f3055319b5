#pragma once

#include <QString>
#include <QStringList>

// What differs between the instrument families a run speaks to. Query and command texts hold
// %1 for the channel number; an empty query means the family has no such setting.
struct Dialect
{
    bool siglent = false;
    QString family;             // names the channel in the run log
    QString announcement;       // logged after the identity
    // `:DATA:CORR? Sij` measures Sij as it is now: no trace definition, no trigger.
    bool readsDirectly = false;
    int directReadSettleMs = 0; // before such a reading
    int switchSettleMs = 0;     // after the module presents a standard
    int updateCheckGapMs = 0;   // between the two readings of the data-updating check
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
