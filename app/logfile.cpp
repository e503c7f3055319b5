/*
 * Opens, flushes and closes a text log, looking for lost output only at close, when both buffers
 * have been emptied.
 */
#include "app/logfile.h"

#include <cstdio>

namespace {

void warn(const QString &line)
{
    std::fputs(line.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

} // namespace

bool LogFile::open(const QString &path)
{
    file.setFileName(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        warn(QStringLiteral("quellix-asst: cannot write log file '%1': %2; writing to standard output\n")
                 .arg(path, file.errorString()));
        return false;
    }
    text.setDevice(&file);
    return true;
}

bool LogFile::close()
{
    // The stream's buffer goes into the file's first, then the file's to the system; the reason is
    // read before closing, because closing resets the error text.
    text.flush();
    const bool written = text.status() == QTextStream::Ok && file.flush() && file.error() == QFileDevice::NoError;
    const QString reason = file.errorString();
    file.close();
    if (!written)
        warn(QStringLiteral("quellix-asst: error writing log file '%1': %2\n").arg(file.fileName(), reason));
    return written;
}
