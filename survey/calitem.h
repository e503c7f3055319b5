#pragma once

#include <QMetaType>
#include <QString>
#include <QVector>

// How to reach the instrument for one read.
struct ReaderParams
{
    QString host;
    QString siclName;   // may be empty
    QString vxiName;    // may be empty: the link then uses its default device
    quint16 socketPort = 5025; // raw-socket transport; the Siglent channel probe uses it too
    // Tests in this process only: the read's time-outs times this. The program reads at 1.
    double timeoutScale = 1.0;
};

// One calibration item of the plan: one VNA channel.
struct CalItem
{
    int channel = 0;          // 1-based
    QVector<int> ports;       // ascending, unique, never empty once built by the reader
    int stepBase = 0;         // first step row of this item in the window and first step index of its run
    int pts = 0;
    int ifbw = 0;             // Hz
    double startHz = 0.0;
    double stopHz = 0.0;
    int level = 0;            // CalKind: 0 thru only, 1 single-port, 2 full, 3 enhanced response
};

struct InstrumentReadResult
{
    bool ok = false;          // false only when the link could not be opened
    QString host;
    QString error;
    QString idn;
    QString model;
    QString transport;
    int portCount = 0;
    QVector<CalItem> channels; // ascending by channel number
};

Q_DECLARE_METATYPE(InstrumentReadResult)
