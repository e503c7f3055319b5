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
    lHost = named<QLabel>(gbVna, "lHost");
    glVna->addWidget(lHost, 0, 0, 1, 1);
    edHost = named<QLineEdit>(gbVna, "edHost");
    glVna->addWidget(edHost, 0, 1, 1, 1);
    lSicl = named<QLabel>(gbVna, "lSicl");
    glVna->addWidget(lSicl, 0, 2, 1, 1);
    edSicl = named<QLineEdit>(gbVna, "edSicl");
    glVna->addWidget(edSicl, 0, 3, 1, 1);
    lVxi = named<QLabel>(gbVna, "lVxi");
    glVna->addWidget(lVxi, 1, 0, 1, 1);
    edVxi = named<QLineEdit>(gbVna, "edVxi");
    glVna->addWidget(edVxi, 1, 1, 1, 1);
    lPort = named<QLabel>(gbVna, "lPort");
    glVna->addWidget(lPort, 1, 2, 1, 1);
    spPort = named<QSpinBox>(gbVna, "spPort");
    spPort->setMaximum(65535);
    spPort->setValue(5025);
    glVna->addWidget(spPort, 1, 3, 1, 1);
    btnReadVna = named<QPushButton>(gbVna, "btnReadVna");
    glVna->addWidget(btnReadVna, 2, 0, 1, 2);
    lblVnaInfo = named<QLabel>(gbVna, "lblVnaInfo");
    glVna->addWidget(lblVnaInfo, 2, 2, 1, 2);
    hlTop->addWidget(gbVna);

    gbCal = named<QGroupBox>(centralWidget, "gbCal");
    glCal = named<QGridLayout>(gbCal, "glCal");
    lSerial = named<QLabel>(gbCal, "lSerial");
    glCal->addWidget(lSerial, 0, 0, 1, 1);
    cbSerial = named<QComboBox>(gbCal, "cbSerial");
    glCal->addWidget(cbSerial, 0, 1, 1, 1);
    lCoef = named<QLabel>(gbCal, "lCoef");
    glCal->addWidget(lCoef, 1, 0, 1, 1);
    cbCoefSet = named<QComboBox>(gbCal, "cbCoefSet");
    glCal->addWidget(cbCoefSet, 1, 1, 1, 1);
    btnRefresh = named<QPushButton>(gbCal, "btnRefresh");
    glCal->addWidget(btnRefresh, 2, 0, 1, 2);
    lblCalInfo = named<QLabel>(gbCal, "lblCalInfo");
    glCal->addWidget(lblCalInfo, 2, 2, 1, 2);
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
    vl->addWidget(gbLog);

    window->setCentralWidget(centralWidget);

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
