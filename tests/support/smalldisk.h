#pragma once

#include <QString>

// A folder that is a small file system of its own (a tmpfs of `kilobytes`), mounted in a
// private mount namespace of the calling thread, so that nothing outside the test sees it and
// it goes with the process. Needs root; false with the reason otherwise. Files written from
// the calling thread see it; other threads of the process do not.
bool mountSmallDisk(const QString &path, int kilobytes, QString *why);
// Takes it away again, so that the folder can be removed.
void unmountSmallDisk(const QString &path);
