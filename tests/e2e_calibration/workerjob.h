#pragma once

#include "engine/caljob.h"
#include "tests/support/benchprocess.h"

// A job for a worker in the test against `bench`: its raw socket and VXI-11 device, its module
// pseudo-terminal and the factory set.
inline CalJob jobFor(const BenchProcess &bench, const QString &ports, int level = 2, int stepBase = 0)
{
    CalJob job;
    job.host = bench.address;
    job.socketPort = bench.scpiPort;
    job.vxiName = QStringLiteral("inst0");
    job.serialPort = bench.pty;
    job.coefSet = QStringLiteral("FACTORY");
    job.ports = ports;
    job.level = level;
    job.stepBase = stepBase;
    return job;
}
