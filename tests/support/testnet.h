#pragma once

#include <QString>

// Every loopback address and X display a test or benchmark uses lies under one base:
// 127.0 unless QUELLIX_TEST_NET moves it (127.1, 127.2, ...), so two runs of the suite on one
// machine never meet. scripts/benchlib.sh has the same rule for the scripts.

// "<base>.<block>.<host>", e.g. testAddress(40, 7) is 127.0.40.7 by default.
QString testAddress(int block, int host);
// The X display number for `offset` (0 to 99): 100 + 100 * the base's second byte + offset.
int testDisplay(int offset);
