#pragma once

#include "link/linkwait.h"
#include "survey/calitem.h"

#include <QObject>

#include <atomic>
#include <functional>

// Reads the instrument's channels, ports and sweeps into one result. Blocking: the whole read
// runs on the calling thread, with a link of its own. `progress`, when given, hears each
// connection attempt as it starts and what it met. `stop`, asked within every kLinkStopSliceMs
// of the link's opening and before each query, gives the read up: then it is not ok and says
// nothing (a query already sent still has its own time-out).
InstrumentReadResult readInstrument(const ReaderParams &params,
                                    const std::function<void(const QString &)> &progress = {},
                                    const LinkStop &stop = LinkStop());

// Siglent channel probe over its own raw connection: the channels answering a points query,
// asked channel by channel until `stop`. `timeoutScale` as ReaderParams has it.
QVector<int> probeSiglentChannels(const QString &host, quint16 port, const LinkStop &stop = LinkStop(),
                                  double timeoutScale = 1.0);

// Runs readInstrument on the thread it lives on and reports through done.
class InstrumentReader : public QObject
{
    Q_OBJECT
public:
    explicit InstrumentReader(const ReaderParams &params, QObject *parent = nullptr);
    // From any thread: the read gives up at its next check (see readInstrument) and still
    // reports done, with a result that is not ok; its owner drops it.
    void abandon() { abandoned = true; }

signals:
    void done(InstrumentReadResult result);

public slots:
    void run();

private:
    ReaderParams params;
    std::atomic_bool abandoned{false};
};
