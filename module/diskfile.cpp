#include "module/diskfile.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>

namespace {

// errno names what the last failing call met; Qt's own text where the system left none.
QString reasonAfterFailure(int savedErrno, const QString &qtText)
{
    if (savedErrno != 0)
        return qt_error_string(savedErrno);
    return qtText.isEmpty() ? QStringLiteral("unknown reason") : qtText;
}

} // namespace

bool saveFileAtomically(const QString &path, const QByteArray &bytes, QString *why)
{
    QSaveFile file(path);
    // Unbuffered: a refused write fails here, while errno still tells why.
    errno = 0;
    bool ok = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    if (ok) {
        errno = 0;
        ok = file.write(bytes) == bytes.size();
    }
    if (ok) {
        errno = 0;
        ok = file.commit();
    }
    if (ok)
        return true;
    const int saved = errno;
    const QString text = file.errorString();
    file.cancelWriting();
    *why = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), reasonAfterFailure(saved, text));
    return false;
}

bool makeFolder(const QString &path, QString *why)
{
    errno = 0;
    if (!path.isEmpty() && QDir().mkpath(path) && QFileInfo(path).isDir())
        return true;
    const int saved = errno;
    *why = QStringLiteral("cannot create %1: %2")
               .arg(QDir::toNativeSeparators(path), reasonAfterFailure(saved, QString()));
    return false;
}
