#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

#include <complex>

// One quellix-sim process for one test case: started with its own address, stopped by its
// PID with bounded waits, queried through its control channel.
class BenchProcess
{
public:
    ~BenchProcess();

    // False with `why` set when the bench did not come up (for instance port 111 refused).
    bool start(const QString &address, const QStringList &arguments, QString *why);
    void stop();
    void kill();

    // Data lines of a control command; `ok` false on "ERR ..." or a broken channel.
    QStringList control(const QString &command, bool *ok = nullptr);
    // Sends instrument commands over a raw socket of its own, as an operator's set-up would.
    bool scpi(const QStringList &commands);

    QString address;
    quint16 scpiPort = 0;
    quint16 vxi11Port = 0;
    QString pty;

    // Returns once the command log has stopped growing (a client's last lines may still be in
    // flight on a raw socket when the client is gone); bounded to a few seconds.
    void waitQuiet();
    // Texts of every command the VNA received, in order.
    QStringList commandTexts();
    // Settings as the bench shows them, without the correction lines when `withoutCorrection`.
    QStringList settings(bool withoutCorrection = false);
    QString moduleStates();
    // Largest relative difference between every stored array of `keys` and the bench's true
    // term at each axis point; -1 when an array is missing or has the wrong length.
    double worstRelativeError(int channel, const QStringList &keys, QString *detail = nullptr);

private:
    QProcess process;
    QTcpSocket controlSocket;
    quint16 controlPort = 0;
};

// One run of the program's headless calibration, with its output and exit status.
struct HeadlessRun
{
    QStringList lines;
    int exitCode = -1;
    bool finished = false;
    QString stderrText;
};
HeadlessRun runHeadless(const QStringList &arguments, int timeoutMs);
QString toolPath(const char *variable);
