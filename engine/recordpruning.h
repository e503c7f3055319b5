#pragma once

#include <QDateTime>
#include <QString>

// How long a record folder keeps the records of past runs. A record goes when it is older than
// keepDays or beyond the newest keepRuns (0 turns a limit off), unless it is the newest record
// of its instrument and channel: the record of the calibration that instrument may still hold.
struct RecordRetention
{
    // A month of runs, at the pace of a busy lab (about twenty runs a working day) within the
    // count; the count bounds the disk a fast loop of runs can fill.
    static constexpr int kDefaultKeepDays = 31;
    static constexpr int kDefaultKeepRuns = 500;

    int keepDays = kDefaultKeepDays;
    int keepRuns = kDefaultKeepRuns;
};

// The limits kept in the settings store as "record/keepDays" and "record/keepRuns"; a value that
// is not a whole number of at least 0 counts as absent (the default).
RecordRetention recordRetentionSetting();

// The rule in one line for the run log: "older than 31 days or beyond the newest 500".
QString retentionText(const RecordRetention &retention);

struct PruneResult
{
    int removed = 0;
    QString problem; // the first folder that could not be removed, and why
    int problems = 0;
};

// Applies the rule to the record folders directly under root: folders named as records
// ("<UTC time>_<serial>_CH<channel>", "_2" ... for another run of the same second) that hold
// a calibration.json. The age is the time in the name. A folder that holds anything besides a
// record's own three files stays as it is.
PruneResult pruneCalRecords(const QString &root, const RecordRetention &retention,
                            const QDateTime &nowUtc);
