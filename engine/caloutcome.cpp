#include "engine/caloutcome.h"

#include <iterator>

namespace {

// In the order of CalOutcome. Stopped is the operator's own choice: neutral in the window, but
// no success for a caller that asked for a calibration.
constexpr OutcomeRow kOutcomeRows[] = {
    {"done", "OK", kExitDone, OutcomeTone::Success, OutcomeBox::Information, true, true},
    {"partial", "PARTIAL", kExitPartial, OutcomeTone::Caution, OutcomeBox::Warning, true, true},
    {"failed", "FAILED", kExitFailed, OutcomeTone::Failure, OutcomeBox::Critical, false, false},
    {"stopped", "FAILED", kExitFailed, OutcomeTone::Neutral, OutcomeBox::Information, false, false},
};

} // namespace

const OutcomeRow &outcomeRow(CalOutcome outcome)
{
    const auto row = static_cast<unsigned>(outcome);
    return row < std::size(kOutcomeRows) ? kOutcomeRows[row] : kOutcomeRows[int(CalOutcome::Failed)];
}
