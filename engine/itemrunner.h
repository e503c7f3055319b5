#pragma once

#include "engine/caloutcome.h"
#include "engine/calrecord.h"

#include <QMetaType>
#include <QObject>
#include <QString>

// `finished` carries it across threads.
Q_DECLARE_METATYPE(CalOutcome)

// What a calibration tells as it goes. Declared here once: the item's runner gives them, and
// the run sequence passes them on to whoever shows the run.
class RunSignals : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void log(QString line);
    void stepStart(int index);
    void stepDone(int index, bool ok);
    void error(QString msg);
    // A long download under way: rows so far of `what` against `total` (0 when unknown);
    // `done` -1 when it is over.
    void progress(QString what, int done, int total);
};

// One item's calibration as the run sequence drives it: `run` blocks its thread and ends with
// `recorded` (what the run did) and then `finished` (how it ended, and its short result text),
// its last signal; `stop` may be called from any thread meanwhile. The window runs a CalWorker,
// the tests a scripted stand-in.
class ItemRunner : public RunSignals
{
    Q_OBJECT
public:
    using RunSignals::RunSignals;
    virtual void stop() = 0;

signals:
    void finished(CalOutcome outcome, QString message);
    void recorded(CalRecord record);

public slots:
    virtual void run() = 0;
};
