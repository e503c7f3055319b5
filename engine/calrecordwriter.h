#pragma once

#include "engine/calrecord.h"

#include <QByteArray>
#include <QString>

// "<UTC time>_<serial>_CH<channel>", e.g. 20261221T034000Z_SIM0001_CH1; characters that do
// not belong in a file name (a path separator or a NUL among them) become '-', a serial beyond
// 64 characters is cut and followed by '-' and 8 hex digits of a hash of the whole.
QString calRecordFolderName(const CalRecord &record);

// The three files of a record folder.
QByteArray calibrationJson(const CalRecord &record);
QByteArray termsCsv(const CalRecord &record);
QByteArray verificationCsv(const CalRecord &record);

// Writes the three files into a new folder under `root` (created when missing), which appears
// under its name only once all three are whole. Returns the folder's path, or empty with the
// system's reason in `why`; nothing is left behind then.
QString writeCalRecord(const CalRecord &record, const QString &root, QString *why);

// The user's own place for records: the application data folder's "records".
QString defaultRecordRoot();
