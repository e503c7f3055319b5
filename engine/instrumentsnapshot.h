#pragma once

#include <QPair>
#include <QStringList>
#include <QString>
#include <QVector>

#include <functional>

class Scpi;
struct Dialect;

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
    bool siglent = false;  // the dialect the settings were recorded in
    QString trace1Def;
    QString corrType;      // recorded, never restored
    bool valid = false;
    // Settings whose reply did not fit their form (a number, a boolean, a known word), as
    // (query, reply): they are left empty, so not restored.
    QVector<QPair<QString, QString>> unrecorded;
    // The query at which the link failed; the capture stops there (later replies could be
    // an earlier query's) and the snapshot stays not valid.
    QString unanswered;
    QString unansweredWhy; // the link's failure there
    bool linkLost = false; // ... with the connection gone

    // The queries in the order the instrument expects to be asked before the run touches it.
    static InstrumentSnapshot capture(Scpi &link, int channel, const Dialect &dialect);
    // The first setting of `queries` that was not recorded, with its reply; empty when all were.
    QPair<QString, QString> firstUnrecorded(const QStringList &queries) const;
};

// The forms of the recorded settings.
enum class SettingForm { Number, Count, Boolean, TriggerSource, TriggerScope, Trace, Any };
bool replyFitsForm(SettingForm form, const QString &reply);

// Puts one recorded setting back unless the instrument still shows it: one query, and a write
// only when the trimmed reply differs from the trimmed record.
void restoreSetting(Scpi &link, const QString &query, const QString &saved);

// What a release could not put back, for the run to report. Empty `left`: every setting
// shows as found (or, after a calibration that did not verify, correction shows off).
struct RestoreReport
{
    // One text per setting not shown as found: "SETTING now X, found Y", or "not read back"
    // where the link gave no reply to trust.
    QStringList left;
    QString why;                 // the link failure that ended the last attempt
    bool correctionOff = false;  // a replaced calibration: correction shows off
    bool correctionWasOn = false; // ... and it was on before the run
};

// Owned by the run from the capture on; its release restores the snapshot and closes the link,
// on every return path. Neither link nor snapshot is owned.
class SettingsRestoreGuard
{
public:
    // Reconnects the link; false when it does not open.
    using Reopen = std::function<bool()>;

    SettingsRestoreGuard(Scpi &link, const InstrumentSnapshot &snapshot, int channel);
    // Restores (without a reopen) unless restore() ran, then closes the link.
    ~SettingsRestoreGuard();
    SettingsRestoreGuard(const SettingsRestoreGuard &) = delete;
    SettingsRestoreGuard &operator=(const SettingsRestoreGuard &) = delete;

    // A completed run keeps its new correction switched on.
    void setCompleted(bool value) { completed = value; }
    bool isCompleted() const { return completed; }
    // A new calibration may have replaced the instrument's: unless the run completes, the
    // correction ends off, whatever it was before, since it would now apply the new one.
    void setCalibrationReplaced(bool value) { replaced = value; }
    // The run sent a command that may change a setting: before that, a setting not read back
    // is still as found.
    void setTouched() { touched = true; }

    // Puts the settings back once, every call judged. A link that failed during the run
    // (`inStep` false) or during the restore is reopened and the restore starts again from
    // its first setting, at most kRestoreAttempts times in all.
    RestoreReport restore(const Reopen &reopen, bool inStep);

private:
    struct Step;
    QVector<Step> steps() const;

    Scpi &link;
    const InstrumentSnapshot &snapshot;
    int channel;
    bool completed = false;
    bool replaced = false;
    bool touched = false;
    bool restored = false;
};
