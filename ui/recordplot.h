#pragma once

#include <QString>
#include <QVector>
#include <QWidget>

#include <limits>

class QComboBox;
class QLabel;

// One named curve over a run's frequency axis, as the run recorded it ("OPEN 1", "|ED| 2").
struct PlotCurve
{
    QString name;
    QVector<double> values; // linear magnitudes; may be shorter than the axis
};

// The legend's form of a curve name, in the language in force: "OPEN 1" reads "OPEN · port 1"
// ("开路 · 端口 1"), "THROUGH 1-2" "THRU 1-2" ("直通 1-2").
QString curveLegend(const QString &name);

// One run's curves over frequency in dB, in two charts side by side: the verification residuals
// |measured − reference| of every verified standard and through with the limit they were judged
// against ("chartResiduals"), and the run's error terms ("chartTerms"), one group at a time
// (|ED|, |ES|, |ER| of each port; |EL|, |ET|, |EX| of each pair), chosen in "cbTermGroup". A
// curve on the floor has the floor named. Texts in the language in force when shown.
class RecordPlot : public QWidget
{
    Q_OBJECT
public:
    // Where a zero (or anything smaller) is drawn: far below any residual a real bench leaves.
    static constexpr double kFloorDb = -200.0;

    explicit RecordPlot(QWidget *parent = nullptr);

    // `limit`: the largest residual the run accepted (linear), NaN when it judged none.
    void showCurves(const QString &caption, const QVector<double> &frequencyHz, const QVector<PlotCurve> &residuals,
                    const QVector<PlotCurve> &terms, double limit = std::numeric_limits<double>::quiet_NaN());
    // Empty charts under a caption saying why.
    void showNothing(const QString &caption);

private:
    void showTerms();

    QLabel *caption;
    QComboBox *termChoice;
    QVector<double> axis;
    QVector<PlotCurve> allTerms;
    QWidget *residualView;
    QWidget *termView;
};
