#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// One quellix-sim process for a test: started with the given options, ready once it printed
// its ready line, stopped by SIGTERM (then killed) when the object goes.
class BenchProcess
{
public:
    // extraArgs follow "--addr address"; a non-empty json is written to a file given as --config.
    BenchProcess(const QString &address, const QStringList &extraArgs, const QString &json = QString());
    ~BenchProcess();

    bool isReady() const { return scpiPort > 0; }
    QString failure() const { return problem; }
    int port() const { return scpiPort; }
    // Lines the control channel answered before its final "OK" (empty on any failure).
    QStringList control(const QString &command);

private:
    QProcess process;
    QTemporaryDir dir;
    QString addr;
    int scpiPort = 0;
    int controlPort = 0;
    QString problem;
};
