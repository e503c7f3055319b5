#pragma once

#include "engine/errorterms.h"

#include <array>

// Two-port S-parameters at one point, [receiving][driving] relative to a pair (a, b): [0][0] is
// Saa, [1][0] Sba, [0][1] Sab, [1][1] Sbb.
using SMatrix2 = std::array<std::array<Complex, 2>, 2>;

// The device's S-parameters from raw readings between ports a and b at point i, with the full
// twelve-term correction by the solved terms: what an instrument holding those terms reports.
SMatrix2 correct(const ErrorTermSet &terms, int a, int b, int i, const SMatrix2 &raw);
