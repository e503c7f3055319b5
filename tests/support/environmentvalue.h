#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// An environment variable set (or removed, for a null value) for as long as this object lives;
// what it was before comes back after.
class EnvironmentValue
{
public:
    EnvironmentValue(const char *name, const QString &value)
        : name(name), wasSet(qEnvironmentVariableIsSet(name)), previous(qgetenv(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value.toLocal8Bit());
    }
    ~EnvironmentValue()
    {
        if (wasSet)
            qputenv(name, previous);
        else
            qunsetenv(name);
    }
    EnvironmentValue(const EnvironmentValue &) = delete;
    EnvironmentValue &operator=(const EnvironmentValue &) = delete;

private:
    const char *name;
    bool wasSet;
    QByteArray previous;
};
