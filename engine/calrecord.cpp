/*
 * Gathers what a calibration run did into one record. startRecord opens it from the job, the add
 * methods append traces and figures as the run hands them over, and fillTermMagnitudes then
 * derives the magnitude curves from the stored arrays. It must therefore come after the terms have
 * been added.
 */
#include "engine/calrecord.h"

#include "engine/caljob.h"

#include <QCoreApplication>

#include <algorithm>

void CalRecord::addResidual(const QString &name, const Trace &measured, const Trace &reference,
                            double worstError)
{
    CalSeries series{name, {}};
    // The curve ends with the shorter trace: 201 measured points against 1601 reference points
    // give 201 values.
    const int n = std::min(measured.size(), reference.size());
    series.values.reserve(n);
    for (int i = 0; i < n; ++i)
        series.values.append(std::abs(measured.at(i) - reference.at(i)));
    residuals.append(series);
    verifiedItems.append(CalVerifiedItem{name, worstError});
    // Says that something was compared, not that it passed; worstError is stored as given and not
    // recomputed from the curve.
    verified = true;
}

void CalRecord::addArray(const QString &term, int first, int second, const Trace &values)
{
    arrays.append(CalArray{term, first, second, values});
}

void CalRecord::addStandard(const QString &name, int port, int secondPort, const QVector<Trace> &raw,
                            const QVector<Trace> &reference)
{
    standards.append(CalStandardData{name, port, secondPort, raw, reference});
}

void CalRecord::addTable(const QString &name, int rows, bool fromCache)
{
    tables.append(CalTableUse{name, rows, fromCache});
}

void CalRecord::addSolvedPort(int port, const Trace &ed, const Trace &es, const Trace &er)
{
    solvedTerms.append({QStringLiteral("ED"), port, port, ed});
    solvedTerms.append({QStringLiteral("ES"), port, port, es});
    solvedTerms.append({QStringLiteral("ER"), port, port, er});
}

void CalRecord::fillTermMagnitudes()
{
    // Cleared first, so a repeated call does not double the curves.
    termMagnitudes.clear();
    // One source or the other, never a mix: a single written array hides all solved terms. An EL
    // with first 2 and second 1 is labelled "|EL| 1→2".
    for (const CalArray &a : arrays.isEmpty() ? solvedTerms : arrays) {
        // A pair's term is named by the driving port, then the receiving one.
        const QString ports = a.first == a.second ? QString::number(a.first)
                                                  : QString::fromUtf8("%1\u2192%2")
                                                      .arg(QString::number(a.second), QString::number(a.first));
        CalSeries series{QStringLiteral("|%1| %2").arg(a.term, ports), {}};
        series.values.reserve(a.values.size());
        for (const Complex &z : a.values)
            series.values.append(std::abs(z));
        termMagnitudes.append(series);
    }
}

void registerCalRecordType()
{
    qRegisterMetaType<CalRecord>("CalRecord");
}

CalRecord startRecord(const CalJob &job)
{
    CalRecord r;
    r.programName = QCoreApplication::applicationName();
    if (r.programName.isEmpty())
        r.programName = QStringLiteral("Quellix-Asst");
    r.programVersion = QCoreApplication::applicationVersion();
    if (r.programVersion.isEmpty())
        r.programVersion = QStringLiteral(QUELLIX_VERSION);
    r.timeUtc = QDateTime::currentDateTimeUtc();
    r.host = job.host;
    // Channels below 1 ask for the active channel, whose number is not known yet, so -1 is
    // recorded as 0.
    r.channel = std::max(job.channel, 0);
    r.coefficientSet = job.coefSet;
    r.requestedPorts = job.ports;
    return r;
}
