#pragma once

#include <QByteArray>
#include <QString>

// Files written whole or not at all, with the system's own reason when the disk refuses
// ("No space left on device"), which Qt's atomic-file class does not keep.

// Replaces `path` by `bytes` in one step: the old file or the new one, never a part.
// False with "<path>: <reason>" in `why`.
bool saveFileAtomically(const QString &path, const QByteArray &bytes, QString *why);

// Makes `path` and its parents; false with "cannot create <path>: <reason>".
bool makeFolder(const QString &path, QString *why);
