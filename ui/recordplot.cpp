#include "ui/recordplot.h"

#include "ui/language.h"
#include "ui/plantexts.h"

#include <QChart>
#include <QColor>
#include <QComboBox>
#include <QChartView>
#include <QGraphicsLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegend>
#include <QLineSeries>
#include <QPainter>
#include <QPen>
#include <QRegularExpression>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>
#include <cmath>
#include <limits>

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
using namespace QtCharts;
#endif

namespace {

constexpr int kMinimumChartHeight = 250; // below this the chart elides its axis labels
// Tick spacings of the magnitude axis, the finest first that needs no more than kMaxDbTicks gaps.
constexpr double kDbTickSteps[] = {10.0, 20.0, 50.0, 100.0};
constexpr int kMaxDbTicks = 8;
// Frequency tick spacings, mantissas of a power of ten, the finest first that needs no more than
// kMaxFrequencyTicks gaps: ticks fall on round frequencies, not on the sweep's own ends.
constexpr double kFrequencyTickMantissas[] = {1.0, 2.0, 2.5, 5.0};
constexpr int kMaxFrequencyTicks = 6;
constexpr int kMaxTickDecimals = 6; // a step of 1 kHz in GHz
// Lines to read the curves against, not data: the floor grey, the limit in the failure red.
const char *const kFloorColour = "#6e7681";
const char *const kLimitColour = "#f85149";
// Ten distinct colours: a four-port run has twelve term curves, the theme repeats after five.
const char *const kCurveColours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                    "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

double toDb(double magnitude)
{
    if (!std::isfinite(magnitude))
        return magnitude; // not drawn
    return magnitude > 0.0 ? std::max(RecordPlot::kFloorDb, 20.0 * std::log10(magnitude)) : RecordPlot::kFloorDb;
}

QChartView *makeView(const char *name, QWidget *parent)
{
    auto *view = new QChartView(new QChart(), parent);
    view->setObjectName(QString::fromLatin1(name));
    view->setRenderHint(QPainter::Antialiasing);
    view->setMinimumHeight(kMinimumChartHeight);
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
    for (double step : kDbTickSteps) {
        bottom = std::floor(low / step) * step;
        top = std::ceil(high / step) * step;
        if (top <= bottom) { // a flat curve still gets a band around it
            bottom -= step;
            top += step;
        }
        gaps = static_cast<int>(std::lround((top - bottom) / step));
        if (gaps <= kMaxDbTicks)
            break;
    }
    axis->setRange(bottom, top);
    axis->setTickCount(gaps + 1);
}

// Round ticks over [lowGHz, highGHz]: every step from 0 on, the labels as fine as the step.
void setFrequencyTicks(QValueAxis *axis, double lowGHz, double highGHz)
{
    const double span = highGHz - lowGHz;
    if (!(span > 0.0))
        return;
    double step = 0.0;
    for (double decade = std::pow(10.0, std::floor(std::log10(span)) - 1.0); step == 0.0; decade *= 10.0)
        for (double m : kFrequencyTickMantissas)
            if (step == 0.0 && span / (m * decade) <= kMaxFrequencyTicks)
                step = m * decade;
    axis->setTickType(QValueAxis::TicksDynamic);
    axis->setTickAnchor(0.0);
    axis->setTickInterval(step);
    int decimals = 0; // as many as the step needs: 0.25 GHz has two
    while (decimals < kMaxTickDecimals
           && std::abs(step * std::pow(10.0, decimals) - std::round(step * std::pow(10.0, decimals))) > 1e-9)
        ++decimals;
    axis->setLabelFormat(QStringLiteral("%.%1f").arg(decimals));
}

// A dashed horizontal line across the axis, named for the legend.
QLineSeries *referenceLine(const QString &name, double db, const QVector<double> &frequencyHz, const char *colour)
{
    auto *line = new QLineSeries;
    line->setName(name);
    QPen pen{QColor(QLatin1String(colour))};
    pen.setStyle(Qt::DashLine);
    pen.setWidth(1);
    line->setPen(pen);
    line->append(frequencyHz.first() / 1e9, db);
    line->append(frequencyHz.last() / 1e9, db);
    return line;
}

QString dbText(double db)
{
    // The typographic minus, as the floor's label has it.
    return QString::number(db, 'f', 1).replace(QLatin1Char('-'), QChar(0x2212));
}

// Replaces the chart's curves and axes; the axes span what is drawn. A curve on the floor gets
// the floor named; a limit (linear, NaN for none) is drawn as a line.
void fill(QChartView *view, const QString &title, const QVector<double> &frequencyHz, const QVector<PlotCurve> &curves,
          double limit = std::numeric_limits<double>::quiet_NaN())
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
    bool onFloor = false;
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
        series->setColor(QColor(QLatin1String(kCurveColours[c % std::size(kCurveColours)])));
        const int n = std::min(curve.values.size(), frequencyHz.size());
        for (int i = 0; i < n; ++i) {
            const double db = toDb(curve.values.at(i));
            if (!std::isfinite(db) || !std::isfinite(frequencyHz.at(i)))
                continue;
            series->append(frequencyHz.at(i) / 1e9, db);
            onFloor = onFloor || db <= RecordPlot::kFloorDb;
            low = any ? std::min(low, db) : db;
            high = any ? std::max(high, db) : db;
            any = true;
        }
        chart->addSeries(series);
        series->attachAxis(x);
        series->attachAxis(y);
    }
    QVector<QLineSeries *> references;
    if (any && onFloor)
        references << referenceLine(bilingual("exact (≤ −200 dB)", "精确（≤ −200 dB）"), RecordPlot::kFloorDb, frequencyHz,
                                    kFloorColour);
    if (any && std::isfinite(limit) && limit > 0.0) {
        const double db = std::max(RecordPlot::kFloorDb, 20.0 * std::log10(limit));
        references << referenceLine(bilingual("limit %1 dB", "限值 %1 dB").arg(dbText(db)), db, frequencyHz, kLimitColour);
        low = std::min(low, db);
        high = std::max(high, db);
    }
    for (QLineSeries *line : references) {
        line->setObjectName(QStringLiteral("referenceLine"));
        chart->addSeries(line);
        line->attachAxis(x);
        line->attachAxis(y);
    }
    if (!frequencyHz.isEmpty()) {
        x->setRange(frequencyHz.first() / 1e9, frequencyHz.last() / 1e9);
        setFrequencyTicks(x, frequencyHz.first() / 1e9, frequencyHz.last() / 1e9);
    }
    if (any)
        setMagnitudeRange(y, low, high);
    chart->legend()->setVisible(!curves.isEmpty());
}

QString residualTitle(bool verified)
{
    const QString title = bilingual("Verification residual |measured − reference|", "校验残差 |测量 − 参考|");
    return verified ? title : title + bilingual(" (not verified)", "（未校验）");
}

// The term charts, one group of terms at a time: a four-port run has 48 term curves.
struct TermGroup
{
    const char *prefixes; // of the curve names, separated by blanks
    const char *english;
    const char *chinese;
    const char *englishTitle;
    const char *chineseTitle;
};

const TermGroup kTermGroups[] = {
    {"|ED| |ES| |ER|", "ED, ES, ER of each port", "每个端口的 ED、ES、ER", "Error terms |ED|, |ES|, |ER|",
     "误差项 |ED|、|ES|、|ER|"},
    {"|EL|", "EL load match", "EL 负载匹配", "Load match |EL|", "负载匹配 |EL|"},
    {"|ET|", "ET transmission tracking", "ET 传输跟踪", "Transmission tracking |ET|", "传输跟踪 |ET|"},
    {"|EX|", "EX isolation", "EX 隔离", "Isolation |EX|", "隔离 |EX|"},
};

bool inGroup(const PlotCurve &curve, const TermGroup &group)
{
    for (const QString &prefix : QString::fromLatin1(group.prefixes).split(QLatin1Char(' ')))
        if (curve.name.startsWith(prefix + QLatin1Char(' ')))
            return true;
    return false;
}

QVector<PlotCurve> curvesOf(const QVector<PlotCurve> &terms, const TermGroup &group)
{
    QVector<PlotCurve> out;
    for (const PlotCurve &c : terms)
        if (inGroup(c, group))
            out.append(c);
    return out;
}

} // namespace

QString curveLegend(const QString &name)
{
    static const QRegularExpression onePort(QStringLiteral("^(.+) (\\d+)$"));
    static const QRegularExpression pair(QStringLiteral("^(\\S+) (\\d+-\\d+)$"));
    const QRegularExpressionMatch match = onePort.match(name);
    if (match.hasMatch())
        return bilingual("%1 · port %2", "%1 · 端口 %2").arg(standardText(match.captured(1)), match.captured(2));
    const QRegularExpressionMatch through = pair.match(name);
    if (through.hasMatch()) // "THROUGH 1-2"
        return QStringLiteral("%1 %2").arg(standardText(through.captured(1)), through.captured(2));
    return name; // "|EL| 1→2"
}

RecordPlot::RecordPlot(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *top = new QHBoxLayout;
    caption = new QLabel(this);
    caption->setObjectName(QStringLiteral("lblPlotCaption"));
    caption->setTextFormat(Qt::PlainText);
    caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    top->addWidget(caption, 1);
    termChoice = new QComboBox(this);
    termChoice->setObjectName(QStringLiteral("cbTermGroup"));
    termChoice->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    top->addWidget(termChoice);
    layout->addLayout(top);
    auto *charts = new QHBoxLayout;
    residualView = makeView("chartResiduals", this);
    termView = makeView("chartTerms", this);
    charts->addWidget(residualView);
    charts->addWidget(termView);
    layout->addLayout(charts, 1);
    connect(termChoice, QOverload<int>::of(&QComboBox::activated), this, [this] { showTerms(); });
}

void RecordPlot::showCurves(const QString &text, const QVector<double> &frequencyHz,
                            const QVector<PlotCurve> &residuals, const QVector<PlotCurve> &terms, double limit)
{
    caption->setText(text);
    fill(static_cast<QChartView *>(residualView), residualTitle(!residuals.isEmpty()), frequencyHz, residuals, limit);
    axis = frequencyHz;
    allTerms = terms;
    // The groups this run has; the one looked at stays chosen while the next item has it.
    const int chosen = termChoice->currentData().isValid() ? termChoice->currentData().toInt() : 0;
    termChoice->clear();
    for (int g = 0; g < int(std::size(kTermGroups)); ++g)
        if (!curvesOf(terms, kTermGroups[g]).isEmpty())
            termChoice->addItem(bilingual(kTermGroups[g].english, kTermGroups[g].chinese), g);
    const int index = termChoice->findData(chosen);
    termChoice->setCurrentIndex(index >= 0 ? index : 0);
    termChoice->setVisible(termChoice->count() > 1);
    showTerms();
}

void RecordPlot::showTerms()
{
    const int g = termChoice->currentData().isValid() ? termChoice->currentData().toInt() : 0;
    const TermGroup &group = kTermGroups[g];
    fill(static_cast<QChartView *>(termView), bilingual(group.englishTitle, group.chineseTitle), axis,
         curvesOf(allTerms, group));
}

void RecordPlot::showNothing(const QString &text)
{
    showCurves(text, {}, {}, {});
    // Without curves "not verified" would say more than is known.
    static_cast<QChartView *>(residualView)->chart()->setTitle(residualTitle(true));
}
