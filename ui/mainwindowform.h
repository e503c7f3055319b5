#pragma once

class QCheckBox;
class QComboBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QSpacerItem;
class QSpinBox;
class QTableWidget;
class QTextEdit;
class QVBoxLayout;
class QWidget;

// The main window's widget tree, built in code. Texts are the Chinese forms; when the window
// shows English it overwrites those that have an English form.
class MainWindowForm
{
public:
    void setupUi(QMainWindow *window);
    void retranslateUi(QMainWindow *window);
    void applyEnglishTexts(QMainWindow *window);
    // The texts of the table in one language, for a window whose language changes while open;
    // the language-neutral ones stay as they are.
    void setTexts(QMainWindow *window, bool english);

    QWidget *centralWidget = nullptr;
    QVBoxLayout *vl = nullptr;
    QHBoxLayout *hlTop = nullptr;
    QGroupBox *gbVna = nullptr;
    QGridLayout *glVna = nullptr;
    QLabel *lHost = nullptr;
    QLineEdit *edHost = nullptr;
    QLabel *lSicl = nullptr;
    QLineEdit *edSicl = nullptr;
    QLabel *lVxi = nullptr;
    QLineEdit *edVxi = nullptr;
    QLabel *lPort = nullptr;
    QSpinBox *spPort = nullptr;
    QPushButton *btnReadVna = nullptr;
    QLabel *lblVnaInfo = nullptr;
    QGroupBox *gbCal = nullptr;
    QGridLayout *glCal = nullptr;
    QLabel *lSerial = nullptr;
    QComboBox *cbSerial = nullptr;
    QLabel *lCoef = nullptr;
    QComboBox *cbCoefSet = nullptr;
    QCheckBox *chkTableCache = nullptr;
    QPushButton *btnRefresh = nullptr;
    QLabel *lblCalInfo = nullptr;
    QGroupBox *gbPorts = nullptr;
    QVBoxLayout *vlPlan = nullptr;
    QLabel *lblPlan = nullptr;
    QHBoxLayout *hlBtn = nullptr;
    QLabel *lblTemp = nullptr;
    QCheckBox *chkAllowUnstable = nullptr;
    QSpacerItem *hsLeft = nullptr;
    QCheckBox *chkVerify = nullptr;
    QPushButton *btnRun = nullptr;
    QPushButton *btnStop = nullptr;
    QSpacerItem *hsRight = nullptr;
    QLabel *lblResult = nullptr;
    QGroupBox *gbSteps = nullptr;
    QVBoxLayout *vlSteps = nullptr;
    QTableWidget *twSteps = nullptr;
    QGroupBox *gbLog = nullptr;
    QVBoxLayout *vlLog = nullptr;
    QTextEdit *teLog = nullptr;
    QProgressBar *pbDownload = nullptr;
};
