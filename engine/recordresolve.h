#pragma once

#include <QString>
#include <QStringList>

// Solving a calibration record again from its own files: the raw standards and the module's
// reference values (raw/, reference/), with the program's solver, compared with the terms the
// record says were written (terms.csv). With other reference values (a corrected
// characterisation: a folder of Touchstone files named as reference/ holds them, on any
// frequencies that cover the sweep) the new terms go into a new record folder beside the
// first; no instrument is involved.
struct ResolveOutcome
{
    enum Status { Agree = 0, Differ = 1, NotARecord = 2 };
    Status status = NotARecord;
    QStringList lines;  // what to print, in order
    QString newFolder;  // the record written with other reference values
};

// terms.csv holds the arrays as written (%.9e): agreement to rounding is within this, relative
// to the term where it exceeds 1.
constexpr double kResolveTolerance = 1e-8;

ResolveOutcome resolveRecord(const QString &folder, const QString &otherReferences = QString());
