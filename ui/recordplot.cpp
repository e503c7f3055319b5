#include "ui/recordplot.h"

#include "ui/language.h"

#include <QChart>
#include <QColor>
#include <QChartView>
#include <QGraphicsLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegend>
#include <QLineSeries>
#include <QPainter>
#include <QRegularExpression>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>
#include <cmath>

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
using namespace QtCharts;
#endif

namespace {

constexpr int minimumChartHeight = 250; // below this the chart elides its axis labels
// Tick spacings of the magnitude axis, the finest first that needs no more than maxDbTicks gaps.
constexpr double dbTickSteps[] = {10.0, 20.0, 50.0, 100.0};
constexpr int maxDbTicks = 8;
// Ten distinct colours: a four-port run has twelve term curves, the theme repeats after five.
const char *const curveColours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                    "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

double toDb(double magnitude)
{
    if (!std::isfinite(magnitude))
        return magnitude; // not drawn
    return magnitude > 0.0 ? std::max(RecordPlot::floorDb, 20.0 * std::log10(magnitude)) : RecordPlot::floorDb;
}

QChartView *makeView(const char *name, QWidget *parent)
{
    auto *view = new QChartView(new QChart(), parent);
    view->setObjectName(QString::fromLatin1(name));
    view->setRenderHint(QPainter::Antialiasing);
    view->setMinimumHeight(minimumChartHeight);
    view->setMinimumWidth(0);
    view->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding); // never widens the window
    QChart *chart = view->chart();
    chart->legend()->setAlignment(Qt::AlignRight);
    // The room goes to the curves, not to frames around them.
    chart->setMargins(QMargins(2, 2, 2, 2));
    chart->layout()->setContentsMargins(0, 0, 0, 0);
    chart->setBackgroundRoundness(0);
    return view;
}

// The magnitude axis spans [low, high] on whole ticks of a round spacing.
void setMagnitudeRange(QValueAxis *axis, double low, double high)
{
    double bottom = 0.0;
    double top = 0.0;
    int gaps = 0;
    for (double step : dbTickSteps) {
        bottom = std::floor(low / step) * step;
        top = std::ceil(high / step) * step;
        if (top <= bottom) { // a flat curve still gets a band around it
            bottom -= step;
            top += step;
        }
        gaps = static_cast<int>(std::lround((top - bottom) / step));
        if (gaps <= maxDbTicks)
            break;
    }
    axis->setRange(bottom, top);
    axis->setTickCount(gaps + 1);
}

// Replaces the chart's curves and axes; the axes span what is drawn.
void fill(QChartView *view, const QString &title, const QVector<double> &frequencyHz, const QVector<PlotCurve> &curves)
{
    QChart *chart = view->chart();
    chart->removeAllSeries();
    for (QAbstractAxis *axis : chart->axes()) {
        chart->removeAxis(axis);
        delete axis;
    }
    chart->setTitle(title);

    auto *x = new QValueAxis;
    x->setTitleText(bilingual("Frequency (GHz)", "频率 (GHz)"));
    x->setLabelFormat(QStringLiteral("%.2f"));
    auto *y = new QValueAxis;
    y->setTitleText(bilingual("Magnitude (dB)", "幅度 (dB)"));
    y->setLabelFormat(QStringLiteral("%.0f"));
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);

    double low = 0.0;
    double high = 0.0;
    bool any = false;
    for (int c = 0; c < curves.size(); ++c) {
        const PlotCurve &curve = curves.at(c);
        auto *series = new QLineSeries;
        series->setName(curveLegend(curve.name));
        series->setColor(QColor(QLatin1String(curveColours[c % std::size(curveColours)])));
        const int n = std::min(curve.values.size(), frequencyHz.size());
        for (int i = 0; i < n; ++i) {
            const double db = toDb(curve.values.at(i));
            if (!std::isfinite(db) || !std::isfinite(frequencyHz.at(i)))
                continue;
            series->append(frequencyHz.at(i) / 1e9, db);
            low = any ? std::min(low, db) : db;
            high = any ? std::max(high, db) : db;
            any = true;
        }
        chart->addSeries(series);
        series->attachAxis(x);
        series->attachAxis(y);
    }
    if (!frequencyHz.isEmpty())
        x->setRange(frequencyHz.first() / 1e9, frequencyHz.last() / 1e9);
    if (any)
        setMagnitudeRange(y, low, high);
    chart->legend()->setVisible(!curves.isEmpty());
}

QString residualTitle(bool verified)
{
    const QString title = bilingual("Verification residual |measured − reference|", "校验残差 |测量 − 参考|");
    return verified ? title : title + bilingual(" (not verified)", "（未校验）");
}

QString termTitle()
{
    return bilingual("Error terms |ED|, |ES|, |ER|", "误差项 |ED|、|ES|、|ER|");
}

} // namespace

QString curveLegend(const QString &name)
{
    static const QRegularExpression onePort(QStringLiteral("^(.+) (\\d+)$"));
    const QRegularExpressionMatch match = onePort.match(name);
    if (!match.hasMatch())
        return name; // "THROUGH 1-2" reads the same in both languages
    return bilingual("%1 · port %2", "%1 · 端口 %2").arg(match.captured(1), match.captured(2));
}

RecordPlot::RecordPlot(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    caption = new QLabel(this);
    caption->setObjectName(QStringLiteral("lblPlotCaption"));
    caption->setTextFormat(Qt::PlainText);
    caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(caption);
    auto *charts = new QHBoxLayout;
    residualView = makeView("chartResiduals", this);
    termView = makeView("chartTerms", this);
    charts->addWidget(residualView);
    charts->addWidget(termView);
    layout->addLayout(charts, 1);
}

void RecordPlot::showCurves(const QString &text, const QVector<double> &frequencyHz,
                            const QVector<PlotCurve> &residuals, const QVector<PlotCurve> &terms)
{
    caption->setText(text);
    fill(static_cast<QChartView *>(residualView), residualTitle(!residuals.isEmpty()), frequencyHz, residuals);
    fill(static_cast<QChartView *>(termView), termTitle(), frequencyHz, terms);
}

void RecordPlot::showNothing(const QString &text)
{
    showCurves(text, {}, {}, {});
    // Without curves "not verified" would say more than is known.
    static_cast<QChartView *>(residualView)->chart()->setTitle(residualTitle(true));
}
