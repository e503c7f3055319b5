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
#include <QVBoxLayout>

namespace {

template <typename T, typename Parent>
T *named(Parent *parent, const char *name)
{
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

QString tr(const char *text)
{
    return QCoreApplication::translate("MainWindow", text);
}

} // namespace

void MainWindowForm::setupUi(QMainWindow *window)
{
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(940, 730);

    centralWidget = named<QWidget>(window, "centralWidget");
    vl = named<QVBoxLayout>(centralWidget, "vl");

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
    pbDownload->setVisible(false);
    vlLog->addWidget(pbDownload);
    vl->addWidget(gbLog);

    window->setCentralWidget(centralWidget);

    // What these show comes in part from the instrument and the module: text, never markup.
    for (QLabel *label : {lblVnaInfo, lblCalInfo, lblPlan, lblTemp, lblResult})
        label->setTextFormat(Qt::PlainText);

    retranslateUi(window);
    QMetaObject::connectSlotsByName(window);
}

void MainWindowForm::retranslateUi(QMainWindow *window)
{
    window->setWindowTitle(tr("Quellix-Asst"));
    gbVna->setTitle(tr("仪器 (VNA)"));
    lHost->setText(tr("IP 地址"));
    edHost->setText(tr("127.0.0.1"));
    lSicl->setText(tr("SICL-LAN"));
    edSicl->setText(tr("9,17"));
    lVxi->setText(tr("VXI-11 名称"));
    edVxi->setText(tr("inst0"));
    lPort->setText(tr("Socket 端口"));
    btnReadVna->setText(tr("读取仪器设置"));
    lblVnaInfo->setText(QString());
    gbCal->setTitle(tr("Quellix"));
    lSerial->setText(tr("串口"));
    lCoef->setText(tr("系数集"));
    cbCoefSet->clear();
    cbCoefSet->addItem(tr("FACTORY"));
    chkTableCache->setText(tr("复用缓存的系数表"));
    btnRefresh->setText(tr("刷新串口"));
    lblCalInfo->setText(QString());
    gbPorts->setTitle(tr("校准项目（自动检测：所有通道与端口，运行时全部校准）"));
    lblPlan->setText(tr("读取仪器设置后显示"));
    lblTemp->setText(tr("Quellix 温度"));
    chkAllowUnstable->setText(tr("温度未稳定也允许校准"));
    chkVerify->setText(tr("校验校准"));
    btnRun->setText(tr("开始校准"));
    btnStop->setText(tr("停止"));
    lblResult->setText(QString());
    gbSteps->setTitle(tr("测量步骤"));
    gbLog->setTitle(tr("运行日志"));
}
