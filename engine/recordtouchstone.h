#pragma once

#include "engine/calrecord.h"

#include <QString>

// The record's Touchstone files, for re-solving a calibration with any RF tool:
//   raw/<table>.s1p|.s2p        each standard as measured, uncorrected
//   reference/<table>.s1p|.s2p  the module's values for it on the sweep
//   terms/port<p>/              one-port terms under scikit-rf's one-port names
//   terms/<a>-<b>/              the twelve terms of a port pair under scikit-rf's names
//   terms/ET_<i>_<j>.s1p        a transmission term that has no pair folder (response runs)
// and README.txt saying so. A through measured for its transmission alone is
// <table>_S<b><a>.s1p. Written into `folder`; false with the system's reason in `why`.
bool writeRecordTouchstone(const CalRecord &record, const QString &folder, QString *why);

// The one-port term names scikit-rf uses, for ED, ES, ER.
extern const char *const kOnePortTermNames[3];

// File name (without folder) of a standard's Touchstone file.
QString standardFileName(const CalStandardData &standard);
