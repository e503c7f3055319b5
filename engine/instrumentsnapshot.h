#pragma once

#include <QString>

class Scpi;

// A channel's settings as the instrument reported them, stored unparsed. An empty text means
// nothing was recorded and is never restored.
struct InstrumentSnapshot
{
    QString freqStart;
    QString freqStop;
    QString points;
    QString ifbw;
    QString corrStat;
    QString trigSource;
    QString initCont;
    QString trigScope;     // other instruments only
    QString activeChannel; // other instruments only
    QString traceCount;    // other instruments only
    bool siglent = false;
    QString trace1Def;
    QString corrType;      // recorded, never restored
    bool valid = false;

    // The queries in the order the instrument expects to be asked before the run touches it.
    static InstrumentSnapshot capture(Scpi &link, int channel, bool siglent);
};

// Puts one recorded setting back unless the instrument still shows it: one query, and a write
// only when the trimmed reply differs from the trimmed record.
void restoreSetting(Scpi &link, const QString &query, const QString &saved);

// Owned by the run from the capture on; its release restores the snapshot and closes the link,
// on every return path. Neither link nor snapshot is owned.
class SettingsRestoreGuard
{
public:
    SettingsRestoreGuard(Scpi &link, const InstrumentSnapshot &snapshot, int channel);
    ~SettingsRestoreGuard();
    SettingsRestoreGuard(const SettingsRestoreGuard &) = delete;
    SettingsRestoreGuard &operator=(const SettingsRestoreGuard &) = delete;

    // A completed run keeps its new correction switched on.
    void setCompleted(bool value) { completed = value; }
    bool isCompleted() const { return completed; }

private:
    void restore();
    void restoreCompared(const QString &query, const QString &saved, Qt::CaseSensitivity cs,
                         const QString &command);

    Scpi &link;
    const InstrumentSnapshot &snapshot;
    int channel;
    bool completed = false;
};
