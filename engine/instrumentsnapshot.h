#pragma once

#include <QPair>
#include <QString>
#include <QVector>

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
