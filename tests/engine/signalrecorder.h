#pragma once

#include "engine/calworker.h"

#include <QStringList>

// Every signal of a worker as one text line, in emission order: "log:<line>",
// "stepStart:<i>", "stepDone:<i>:<0|1>", "error:<msg>", "finished:<0|1>:<message>" (1: the
// outcome is one that ended well, Done or Partial).
// Direct connections, so it also records a run on another thread in order.
class SignalRecorder
{
public:
    explicit SignalRecorder(CalWorker &worker)
    {
        QObject::connect(&worker, &CalWorker::log, &worker,
                         [this](const QString &l) { events << QStringLiteral("log:") + l; },
                         Qt::DirectConnection);
        QObject::connect(&worker, &CalWorker::stepStart, &worker,
                         [this](int i) { events << QStringLiteral("stepStart:%1").arg(i); },
                         Qt::DirectConnection);
        QObject::connect(&worker, &CalWorker::stepDone, &worker,
                         [this](int i, bool ok) {
                             events << QStringLiteral("stepDone:%1:%2").arg(i).arg(ok ? 1 : 0);
                         },
                         Qt::DirectConnection);
        QObject::connect(&worker, &CalWorker::error, &worker,
                         [this](const QString &m) { events << QStringLiteral("error:") + m; },
                         Qt::DirectConnection);
        QObject::connect(&worker, &CalWorker::finished, &worker,
                         [this](CalOutcome outcome, const QString &m) {
                             events << QStringLiteral("finished:%1:").arg(outcomeRow(outcome).endedWell ? 1 : 0) + m;
                         },
                         Qt::DirectConnection);
    }

    QStringList events;

    QStringList withPrefix(const QString &prefix) const
    {
        QStringList out;
        for (const QString &e : events)
            if (e.startsWith(prefix))
                out << e;
        return out;
    }
};
