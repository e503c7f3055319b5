#pragma once

#include "tests/support/environmentvalue.h"

#include <QString>
#include <QTemporaryDir>

// A cache folder (XDG_CACHE_HOME) of the test's own for as long as this object lives: runs in
// this process neither see the user's cached factory tables nor those of another test. Given a
// folder, that one is the cache instead (runs that share their tables on purpose).
class PrivateCacheHome
{
public:
    explicit PrivateCacheHome(const QString &folder = QString())
        : value(kVariable, folder.isNull() ? dir.path() : folder), where(folder.isNull() ? dir.path() : folder)
    {
    }
    PrivateCacheHome(const PrivateCacheHome &) = delete;
    PrivateCacheHome &operator=(const PrivateCacheHome &) = delete;

    QString path() const { return where; }

    static constexpr char kVariable[] = "XDG_CACHE_HOME";

private:
    QTemporaryDir dir; // before `value`, which takes its path
    EnvironmentValue value;
    QString where;
};
