#pragma once

#include "link/scpi.h"

#include <QString>

// Everything one calibration run is given. The run never reads pts, ifbw, startHz or stopHz:
// it works with the sweep the instrument's channel is set to.
struct CalJob
{
    QString host;
    quint16 socketPort = 5025;
    QString siclName;
    QString vxiName;
    ScpiTransport transport = ScpiTransport::NotConnected; // only this one; NotConnected: each in turn
    QString serialPort;
    QString coefSet;
    QString ports;       // VNA ports, decimal, comma separated; parsed by the run
    int pts = 0;
    int ifbw = 0;        // Hz
    double startHz = 300000.0;
    double stopHz = 8.5e9;
    bool verify = true;
    bool tableCache = true; // factory tables may come from the user's cache folder
    int channel = 0;     // below 1: the instrument's active channel
    int level = 2;       // a CalKind value
    int stepBase = 0;    // first step index the step signals report against
    QString recordRoot;  // each run's record folder is made under it; empty: none written
    // Largest |measured - reference| the verification accepts. The bench verifies below 1e-5;
    // a sound calibration in the field stays within a few hundredths, while a standard that
    // was not presented, or a wrong term, shows tenths or more.
    double verifyLimit = 0.05;
    // Above 0: how long the run waits for the module's temperature to settle before it
    // changes anything, ending the run when it does not; 0: a module not yet stable is only
    // a warning.
    int waitStableSeconds = 0;
    // The module port each of `ports` is cabled to, in the same order ("3,4"), or "auto": the
    // run takes port p on module port p and looks for the cabling when a port's OPEN says
    // otherwise.
    QString modulePorts = QStringLiteral("auto");
    // 1 in the program. Tests in this process shorten the run's waits, and the time-outs it
    // gives the module and the link, by these factors where real time proves nothing.
    double waitScale = 1.0;
    double timeoutScale = 1.0;
};
