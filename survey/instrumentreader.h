#pragma once

#include "survey/calitem.h"

#include <QObject>

#include <functional>

// Reads the instrument's channels, ports and sweeps into one result. Blocking: the whole read
// runs on the calling thread, with a link of its own. `progress`, when given, hears each
// connection attempt as it starts and what it met.
InstrumentReadResult readInstrument(const ReaderParams &params,
                                    const std::function<void(const QString &)> &progress = {});

// Siglent channel probe over its own raw connection: the channels answering a points query.
QVector<int> probeSiglentChannels(const QString &host, quint16 port);

// Runs readInstrument on the thread it lives on and reports through done.
class InstrumentReader : public QObject
{
    Q_OBJECT
public:
    explicit InstrumentReader(const ReaderParams &params, QObject *parent = nullptr);

signals:
    void done(InstrumentReadResult result);

public slots:
    void run();

private:
    ReaderParams params;
};
