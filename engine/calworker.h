#pragma once

#include "engine/caljob.h"

#include <QObject>
#include <QString>

#include <atomic>

// Calibrates one channel from connection to verification. `run` blocks its thread and emits
// `finished` exactly once, as its last signal; `stop` may be called from any thread meanwhile.
class CalWorker : public QObject
{
    Q_OBJECT
public:
    explicit CalWorker(const CalJob &job, QObject *parent = nullptr);

signals:
    void log(QString line);
    void stepStart(int index);
    void stepDone(int index, bool ok);
    void finished(bool ok, QString message);
    void error(QString msg);

public slots:
    void run();
    void stop();

private:
    bool checkStop();

    const CalJob job;
    std::atomic_bool stopRequested{false}; // written by the window's thread, read by the run
};
