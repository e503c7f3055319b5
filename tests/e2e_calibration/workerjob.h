#pragma once

#include "engine/caljob.h"
#include "tests/support/benchprocess.h"

// A job for a worker in the test against `bench`: its raw socket and VXI-11 device, its module
// pseudo-terminal and the factory set. The bench settles at once, so the run's waits are a fiftieth
// of the program's; a time-out waited out takes a quarter of its real time.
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
    job.waitScale = 0.02;
    job.timeoutScale = 0.25;
    return job;
}
