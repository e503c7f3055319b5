#include "app/vxi11probe.h"

#include <QTextStream>

// Interim until the VXI-11 client exists.
int runVxi11Probe(const QStringList &, QTextStream &out)
{
    out << "connect failed: VXI-11 client not built yet\n";
    return 1;
}
