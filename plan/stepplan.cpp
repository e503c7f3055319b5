/*
 * Lays out a calibration item's steps in the order from which standardStep and firstThroughStep
 * compute positions, so a change to the loops has to be matched there and in itemStepCount.
 */
#include "plan/stepplan.h"

#include <algorithm>
#include <limits>

QVector<ItemStep> itemSteps(const QVector<int> &ports, CalKind kind)
{
    QVector<ItemStep> steps;
    for (int p : ports)
        for (int s = 0; s < kPortStandards; ++s)
            steps.append({ItemStep::Standard, p, 0, s});
    for (const auto &[a, b] : portPairs(ports))
        steps.append({ItemStep::Through, a, b, 0});
    if (kind == CalKind::EnhancedResponse) {
        const int a = ports.isEmpty() ? 1 : ports.first();
        steps.append({ItemStep::TransmissionThrough, a, otherPort(a), 0});
    }
    return steps;
}

int itemStepCount(int nPorts, int level)
{
    // 64-bit arithmetic keeps n * (n - 1) from overflowing before the clamp. Four ports at level
    // Full give 12 + 6 = 18 steps.
    const qint64 n = std::max(nPorts, 0);
    const qint64 steps = kPortStandards * n + n * (n - 1) / 2
        + (calKind(level) == CalKind::EnhancedResponse ? 1 : 0);
    return steps > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(steps);
}

QVector<std::pair<int, int>> portPairs(const QVector<int> &ports)
{
    QVector<std::pair<int, int>> pairs;
    for (int i = 0; i < ports.size(); ++i)
        for (int j = i + 1; j < ports.size(); ++j)
            pairs.append({ports.at(i), ports.at(j)});
    return pairs;
}
