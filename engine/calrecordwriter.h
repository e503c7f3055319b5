#pragma once

#include "engine/calrecord.h"

#include <QByteArray>
#include <QString>

// "<UTC time>_<serial>_CH<channel>", e.g. 20261221T034000Z_SIM0001_CH1; characters that do
// not belong in a file name become '-'.
QString calRecordFolderName(const CalRecord &record);

// The three files of a record folder.
QByteArray calibrationJson(const CalRecord &record);
QByteArray termsCsv(const CalRecord &record);
QByteArray verificationCsv(const CalRecord &record);

// Makes a new folder under `root` (created when missing) and writes the three files into it.
// Returns the folder's path, or empty with the reason in `why`.
QString writeCalRecord(const CalRecord &record, const QString &root, QString *why);

// The user's own place for records: the application data folder's "records".
QString defaultRecordRoot();
