#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A cache folder (XDG_CACHE_HOME) of the test's own for as long as this object lives: runs in
// this process neither see the user's cached factory tables nor those of another test.
class PrivateCacheHome
{
public:
    PrivateCacheHome();
    ~PrivateCacheHome();
    PrivateCacheHome(const PrivateCacheHome &) = delete;
    PrivateCacheHome &operator=(const PrivateCacheHome &) = delete;

    QString path() const { return dir.path(); }

    static constexpr char kVariable[] = "XDG_CACHE_HOME";

private:
    QTemporaryDir dir;
    bool wasSet = false;
    QByteArray previous;
};
