#pragma once

// The rules every plan the reader builds keeps, shared by the plan and the reader targets:
// ports ascending, unique, 1..4, never empty; finite frequencies; a known level; step bases
// that add up without overflow.

#include "fuzz/fuzzcheck.h"
#include "plan/stepplan.h"
#include "survey/calitem.h"
#include "survey/surveyparsers.h"

#include <QVector>

#include <cmath>

namespace planrules {

inline void checkItems(const QVector<CalItem> &items)
{
    qint64 expected = 0;
    for (const CalItem &item : items) {
        FUZZ_CHECK(std::isfinite(item.startHz) && std::isfinite(item.stopHz));
        FUZZ_CHECK(item.level >= 0 && item.level <= 3);
        const QVector<int> &ports = item.ports;
        FUZZ_CHECK(!ports.isEmpty() && ports.size() <= kModulePorts);
        for (int i = 0; i < ports.size(); ++i)
            FUZZ_CHECK(ports.at(i) >= 1 && ports.at(i) <= kModulePorts && (i == 0 || ports.at(i) > ports.at(i - 1)));
        FUZZ_CHECK(item.stepBase == expected);
        const int steps = itemStepCount(ports.size(), item.level);
        const qint64 n = ports.size();
        FUZZ_CHECK(steps == 3 * n + n * (n - 1) / 2 + (item.level == 3 ? 1 : 0));
        expected += steps;
    }
}

} // namespace planrules
