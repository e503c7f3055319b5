#pragma once

#include <QFile>
#include <QString>
#include <QTextStream>

// The --log file of the console tools and the plan dump. A file that cannot be opened, or whose
// text did not all reach it, is reported on stderr with the system's reason.
class LogFile
{
public:
    // False, after a warning that the output goes to standard output instead, when the file
    // cannot be opened for writing (created or emptied).
    bool open(const QString &path);
    QTextStream &stream() { return text; }
    // Flushes and closes; false, after an error line, when anything written was lost.
    bool close();

private:
    QFile file;
    QTextStream text;
};
