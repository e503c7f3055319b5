#pragma once

#include <QString>
#include <QVector>
#include <QWidget>

class QLabel;

// One named curve over a run's frequency axis, as the run recorded it ("OPEN 1", "|ED| 2").
struct PlotCurve
{
    QString name;
    QVector<double> values; // linear magnitudes; may be shorter than the axis
};

// The legend's form of a curve name, in the language in force: "OPEN 1" reads "OPEN · port 1".
QString curveLegend(const QString &name);

// One run's curves over frequency in dB, in two charts side by side: the verification residuals
// |measured − reference| of every verified standard and through ("chartResiduals"), and |ED|,
// |ES|, |ER| of every calibrated port ("chartTerms"). Texts in the language in force when shown.
class RecordPlot : public QWidget
{
    Q_OBJECT
public:
    // Where a zero (or anything smaller) is drawn: far below any residual a real bench leaves.
    static constexpr double floorDb = -200.0;

    explicit RecordPlot(QWidget *parent = nullptr);

    void showCurves(const QString &caption, const QVector<double> &frequencyHz, const QVector<PlotCurve> &residuals,
                    const QVector<PlotCurve> &terms);
    // Empty charts under a caption saying why.
    void showNothing(const QString &caption);

private:
    QLabel *caption;
    QWidget *residualView;
    QWidget *termView;
};
