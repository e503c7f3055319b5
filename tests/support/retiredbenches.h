#pragma once

#include "benchprocess.h"

#include <memory>
#include <vector>

// Benches a test is done with, ending in the background: retire() asks a bench to stop at once
// and keeps it until this object goes, when each is waited for as BenchProcess always does. A
// bench with a portmapper takes a few hundred milliseconds to end; this way those overlap with
// the test's next rows instead of adding up.
class RetiredBenches
{
public:
    void retire(std::unique_ptr<BenchProcess> bench)
    {
        if (!bench)
            return;
        if (bench->process().state() != QProcess::NotRunning)
            bench->process().terminate();
        benches.push_back(std::move(bench));
    }

private:
    std::vector<std::unique_ptr<BenchProcess>> benches;
};
