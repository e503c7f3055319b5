/*
 * Mounts and detaches a size-limited tmpfs for tests that need a disk to run full; on systems
 * other than Linux mounting just reports failure.
 */
#include "tests/support/smalldisk.h"

#include <QDir>

#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

bool mountSmallDisk(const QString &path, int kilobytes, QString *why)
{
#ifdef __linux__
    if (geteuid() != 0) {
        *why = QStringLiteral("needs root to mount a small file system");
        return false;
    }
    // The namespace is made once and reused. It belongs to the thread that made it, so later calls
    // must come from that same thread.
    static bool privateNamespace = false;
    if (!privateNamespace) {
        // A new namespace may still share mount events with the old one; making everything private
        // stops the tmpfs from showing up outside.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            *why = QStringLiteral("no private mount namespace: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        privateNamespace = true;
    }
    const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k";
    if (!QDir().mkpath(path)
        || mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, options.constData()) != 0) {
        *why = QStringLiteral("cannot mount a tmpfs on %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
#else
    Q_UNUSED(path);
    Q_UNUSED(kilobytes);
    *why = QStringLiteral("only on Linux");
    return false;
#endif
}

void unmountSmallDisk(const QString &path)
{
#ifdef __linux__
    // Detaching works even while a file on it is open.
    umount2(QFile::encodeName(path).constData(), MNT_DETACH);
#else
    Q_UNUSED(path);
#endif
}
