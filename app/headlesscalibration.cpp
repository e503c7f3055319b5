#include "app/headlesscalibration.h"

#include <QTextStream>

// Interim until the calibration engine exists.
int runHeadlessCalibration(const QStringList &, QTextStream &out)
{
    out << "\nresult: FAILED \u2014 calibration engine not built yet\n";
    return 1;
}
