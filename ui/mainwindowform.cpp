/*
 * Builds the main window's widgets and nested layouts in code, then fills in their texts from a
 * table that holds an English and a Chinese form for each property. setupUi comes first: it
 * creates the objects that the table points at and ends by applying the Chinese texts and the
 * starting field values. A later language change goes through setTexts, which rewrites the table's
 * texts only, so what was typed into the fields survives. The table is rebuilt from the form's
 * pointers on each pass, so no copy of it is kept.
 */
#include "ui/mainwindowform.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QTableWidget>
#include <QTextEdit>
#include <QVector>
#include <QVBoxLayout>

namespace {

// The parent takes ownership through Qt's object tree, so nothing made here is deleted by hand. T
// needs a constructor that takes the parent pointer.
template <typename T, typename Parent>
T *named(Parent *parent, const char *name)
{
    // For a layout, passing a widget as parent also installs it as that widget's layout, which Qt
    // allows once per widget.
    T *object = new T(parent);
    object->setObjectName(QString::fromLatin1(name));
    return object;
}

// A named widget placed in a grid cell (row, column, spans).
template <typename T>
T *placed(QGridLayout *grid, QWidget *parent, const char *name, int row, int column, int rowSpan = 1,
          int columnSpan = 1)
{
    T *widget = named<T>(parent, name);
    grid->addWidget(widget, row, column, rowSpan, columnSpan);
    return widget;
}

// Looks the text up in the "MainWindow" translation context; without a matching translation the
// source text itself comes back, decoded as UTF-8.
QString tr(const char *text)
{
    return QCoreApplication::translate("MainWindow", text);
}

} // namespace

// Call once per form, before any other method: the text methods dereference the pointers assigned
// here.
void MainWindowForm::setupUi(QMainWindow *window)
{
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(940, 730);

    centralWidget = named<QWidget>(window, "centralWidget");
    vl = named<QVBoxLayout>(centralWidget, "vl");

    // Made without a parent because centralWidget already has vl as its layout; vl->addLayout
    // adopts it below. hlBtn is made the same way.
    hlTop = new QHBoxLayout();
    hlTop->setObjectName(QStringLiteral("hlTop"));

    gbVna = named<QGroupBox>(centralWidget, "gbVna");
    glVna = named<QGridLayout>(gbVna, "glVna");
    lHost = placed<QLabel>(glVna, gbVna, "lHost", 0, 0);
    edHost = placed<QLineEdit>(glVna, gbVna, "edHost", 0, 1);
    lSicl = placed<QLabel>(glVna, gbVna, "lSicl", 0, 2);
    edSicl = placed<QLineEdit>(glVna, gbVna, "edSicl", 0, 3);
    lVxi = placed<QLabel>(glVna, gbVna, "lVxi", 1, 0);
    edVxi = placed<QLineEdit>(glVna, gbVna, "edVxi", 1, 1);
    lPort = placed<QLabel>(glVna, gbVna, "lPort", 1, 2);
    spPort = placed<QSpinBox>(glVna, gbVna, "spPort", 1, 3);
    // The maximum must be raised before the value is set: a spin box stops at 99 by default, so
    // 5025 would be clamped to 99.
    spPort->setMaximum(65535);
    spPort->setValue(5025);
    btnReadVna = placed<QPushButton>(glVna, gbVna, "btnReadVna", 2, 0, 1, 2);
    lblVnaInfo = placed<QLabel>(glVna, gbVna, "lblVnaInfo", 2, 2, 1, 2);
    hlTop->addWidget(gbVna);

    gbCal = named<QGroupBox>(centralWidget, "gbCal");
    glCal = named<QGridLayout>(gbCal, "glCal");
    lSerial = placed<QLabel>(glCal, gbCal, "lSerial", 0, 0);
    cbSerial = placed<QComboBox>(glCal, gbCal, "cbSerial", 0, 1);
    lCoef = placed<QLabel>(glCal, gbCal, "lCoef", 1, 0);
    cbCoefSet = placed<QComboBox>(glCal, gbCal, "cbCoefSet", 1, 1);
    chkTableCache = placed<QCheckBox>(glCal, gbCal, "chkTableCache", 1, 2, 1, 2);
    chkTableCache->setChecked(true);
    btnRefresh = placed<QPushButton>(glCal, gbCal, "btnRefresh", 2, 0, 1, 2);
    lblCalInfo = placed<QLabel>(glCal, gbCal, "lblCalInfo", 2, 2, 1, 2);
    hlTop->addWidget(gbCal);
    vl->addLayout(hlTop);

    gbPorts = named<QGroupBox>(centralWidget, "gbPorts");
    vlPlan = named<QVBoxLayout>(gbPorts, "vlPlan");
    lblPlan = named<QLabel>(gbPorts, "lblPlan");
    lblPlan->setWordWrap(true);
    vlPlan->addWidget(lblPlan);
    vl->addWidget(gbPorts);

    hlBtn = new QHBoxLayout();
    hlBtn->setObjectName(QStringLiteral("hlBtn"));
    lblTemp = named<QLabel>(centralWidget, "lblTemp");
    hlBtn->addWidget(lblTemp);
    chkAllowUnstable = named<QCheckBox>(centralWidget, "chkAllowUnstable");
    chkAllowUnstable->setChecked(false);
    hlBtn->addWidget(chkAllowUnstable);
    // This spacer and hsRight both expand and share the row's spare width, which keeps the verify
    // box and the two buttons between the temperature texts on the left and the result on the
    // right.
    hsLeft = new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    hlBtn->addItem(hsLeft);
    chkVerify = named<QCheckBox>(centralWidget, "chkVerify");
    chkVerify->setChecked(true);
    hlBtn->addWidget(chkVerify);
    btnRun = named<QPushButton>(centralWidget, "btnRun");
    hlBtn->addWidget(btnRun);
    btnStop = named<QPushButton>(centralWidget, "btnStop");
    btnStop->setEnabled(false);
    hlBtn->addWidget(btnStop);
    hsRight = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    hlBtn->addItem(hsRight);
    lblResult = named<QLabel>(centralWidget, "lblResult");
    hlBtn->addWidget(lblResult);
    vl->addLayout(hlBtn);

    gbSteps = named<QGroupBox>(centralWidget, "gbSteps");
    vlSteps = named<QVBoxLayout>(gbSteps, "vlSteps");
    twSteps = named<QTableWidget>(gbSteps, "twSteps");
    vlSteps->addWidget(twSteps);
    vl->addWidget(gbSteps);

    gbLog = named<QGroupBox>(centralWidget, "gbLog");
    vlLog = named<QVBoxLayout>(gbLog, "vlLog");
    teLog = named<QTextEdit>(gbLog, "teLog");
    teLog->setReadOnly(true);
    vlLog->addWidget(teLog);
    pbDownload = named<QProgressBar>(gbLog, "pbDownload");
    // Hidden explicitly, so showing the window does not bring it up; it takes no room in the
    // layout until something makes it visible.
    pbDownload->setVisible(false);
    vlLog->addWidget(pbDownload);
    vl->addWidget(gbLog);

    window->setCentralWidget(centralWidget);

    // What these show comes in part from the instrument and the module: text, never markup.
    for (QLabel *label : {lblVnaInfo, lblCalInfo, lblPlan, lblTemp, lblResult})
        label->setTextFormat(Qt::PlainText);

    // Needs every widget above to exist, since the text table refers to nearly all parts of the
    // form.
    retranslateUi(window);
    // Matches slots named on_<object name>_<signal> against the window's children, so it has to
    // follow the creation and naming of them all.
    QMetaObject::connectSlotsByName(window);
}

namespace {

// A form text in its two languages. The form sets the Chinese one; where there is an English
// one, it replaces it when the window shows English.
struct FormText
{
    // Not owned; the entry is valid only as long as the window's widget tree.
    QObject *object;
    const char *property; // a QString property: "text", "title", "windowTitle", "toolTip"
    const char *english;  // null: the Chinese text stays in English too
    const char *chinese;  // null: the Chinese form sets nothing
};

// Copies the form's current pointers into the rows, so a call before setupUi would yield null
// objects.
QVector<FormText> formTexts(const MainWindowForm &form, QMainWindow *window)
{
    return {
        {window, "windowTitle", "Quellix-Asst", "Quellix-Asst"},
        {form.gbVna, "title", "Instrument (VNA)", "仪器 (VNA)"},
        {form.lHost, "text", "IP address", "IP 地址"},
        {form.lSicl, "text", "SICL-LAN", "SICL-LAN"},
        {form.lVxi, "text", "VXI-11 name", "VXI-11 名称"},
        {form.lPort, "text", "Socket port", "Socket 端口"},
        {form.btnReadVna, "text", "Read instrument settings", "读取仪器设置"},
        {form.lblVnaInfo, "toolTip",
         "Point count and IFBW are the instrument's current settings; calibration does not modify them", nullptr},
        {form.gbCal, "title", "Quellix", "Quellix"},
        {form.lSerial, "text", "Serial port", "串口"},
        {form.lCoef, "text", "Coefficient set", "系数集"},
        {form.chkTableCache, "text", "Reuse cached factory tables", "复用缓存的系数表"},
        {form.btnRefresh, "text", "Refresh ports", "刷新串口"},
        {form.gbPorts, "title",
         "Calibration items (detected automatically: every channel and port, all calibrated in one run)",
         "校准项目（自动检测：所有通道与端口，运行时全部校准）"},
        {form.lblPlan, "text", "Read the instrument settings to list them", "读取仪器设置后显示"},
        // The status refresh at the end of the window's construction replaces it in both languages.
        {form.lblTemp, "text", nullptr, "Quellix 温度"},
        {form.chkAllowUnstable, "text", "Allow calibration before temperature stabilizes", "温度未稳定也允许校准"},
        {form.chkVerify, "text", "Verify calibration", "校验校准"},
        {form.btnRun, "text", "Start calibration", "开始校准"},
        {form.btnStop, "text", "Stop", "停止"},
        {form.gbSteps, "title", "Calibration steps", "测量步骤"},
        {form.gbLog, "title", "Run log", "运行日志"},
    };
}

void setText(const FormText &text, const QString &value)
{
    // The call stays outside the assertion because Q_ASSERT drops its expression in release
    // builds. setProperty returns false when the class declares no such property, so a misspelt
    // name in the table stops a debug build.
    const bool set = text.object->setProperty(text.property, value);
    Q_ASSERT(set);
    Q_UNUSED(set)
}

} // namespace

// Besides the table's texts this resets the address fields, the coefficient list and the info
// labels, so calling it on a window in use would discard what was entered or shown there.
void MainWindowForm::retranslateUi(QMainWindow *window)
{
    for (const FormText &text : formTexts(*this, window))
        if (text.chinese)
            setText(text, tr(text.chinese));
    // Language-neutral: set once, here.
    edHost->setText(tr("127.0.0.1"));
    edSicl->setText(tr("9,17"));
    edVxi->setText(tr("inst0"));
    lblVnaInfo->setText(QString());
    // Cleared first so that a repeated call leaves one entry instead of adding a second.
    cbCoefSet->clear();
    cbCoefSet->addItem(tr("FACTORY"));
    lblCalInfo->setText(QString());
    lblResult->setText(QString());
}

// Rows without an English form are skipped and keep what they show: lblTemp, for example, is left
// untouched. The English strings bypass tr, so an installed translation does not alter them.
void MainWindowForm::applyEnglishTexts(QMainWindow *window)
{
    for (const FormText &text : formTexts(*this, window))
        if (text.english)
            setText(text, QString::fromUtf8(text.english));
}

// Either direction also rewrites lblPlan with its initial prompt, and the Chinese one resets
// lblTemp, so a caller has to show the current plan and temperature again afterwards.
void MainWindowForm::setTexts(QMainWindow *window, bool english)
{
    // Unlike retranslateUi, a missing Chinese form is written as an empty string: lblVnaInfo's
    // tool tip would otherwise stay in English after the switch.
    if (!english) {
        // Back from English: the form's Chinese texts, and none where the Chinese form has none.
        for (const FormText &text : formTexts(*this, window))
            setText(text, text.chinese ? tr(text.chinese) : QString());
        return;
    }
    applyEnglishTexts(window);
}
