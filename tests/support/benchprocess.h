#pragma once

#include "helperprocess.h"

#include <QString>
#include <QStringList>
#include <QTcpSocket>

#include <memory>

class QTemporaryDir;

// One quellix-sim process for a test: started with its own address, ready once its READY line
// arrived, queried through its control channel, stopped by SIGTERM with bounded waits.
class BenchProcess
{
public:
    BenchProcess();
    // Starts at once; isReady() and failure() tell how it went.
    BenchProcess(const QString &address, const QStringList &arguments, const QString &json = QString());
    ~BenchProcess();
    BenchProcess(const BenchProcess &) = delete;
    BenchProcess &operator=(const BenchProcess &) = delete;

    // "--addr address" then `arguments`; a non-empty `json` is written to a file passed as
    // --config. False with the reason in `why` and failure() when the bench did not come up
    // (for instance port 111 refused).
    bool start(const QString &address, const QStringList &arguments, QString *why = nullptr,
               const QString &json = QString());
    // Exactly `arguments`, for tests of the bench's own command line.
    bool startWith(const QStringList &arguments, QString *why = nullptr, int timeoutMs = kChildReadyTimeoutMs);
    // The exit code, or -1 when it crashed or had to be killed.
    int stop(int timeoutMs = kChildStopTimeoutMs);
    void kill();

    bool isReady() const { return !ready.isEmpty(); }
    QString failure() const { return problem; }
    QString readyLine() const { return ready; }
    QProcess &process() { return helper.process(); }

    // Data lines of a control command; `ok` false on "ERR ..." or a broken channel.
    QStringList control(const QString &command, bool *ok = nullptr);
    // Sends instrument commands over a raw socket of its own, as an operator's set-up would.
    bool scpi(const QStringList &commands);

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

    // The READY line's fields; `pty` is empty for "-".
    QString address;
    quint16 scpiPort = 0;
    quint16 controlPort = 0;
    quint16 vxi11Port = 0;
    quint16 pmapPort = 0;
    QString pty;

private:
    bool fail(const QString &why, QString *out);

    HelperProcess helper;
    QTcpSocket controlSocket;
    std::unique_ptr<QTemporaryDir> configDir;
    QString ready;
    QString problem;
};

// Bench settings lines without the channels' correction state and type, which a run that
// completed leaves changed on purpose.
QStringList withoutCorrectionLines(QStringList settings);

// One query over a raw socket of its own; its reply line, or "" on any failure.
QString rawQuery(const QString &address, quint16 port, const QByteArray &command);
