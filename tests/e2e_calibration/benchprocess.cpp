/*
 * Runs the bench simulator as a child process, talks to it over TCP, and can run the program under
 * test headless. start() launches the simulator, takes the ports from its ready line and opens the
 * control connection. control() sends one command over that connection, and the log, settings,
 * module and accuracy queries are built on it, so they need a successful start() first. scpi()
 * opens a short connection of its own to the instrument port instead. stop() and kill() drop the
 * control connection, after which the queries return empty results.
 */
#include "benchprocess.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>

#include <cmath>

QString toolPath(const char *variable)
{
    return QProcessEnvironment::systemEnvironment().value(QString::fromLatin1(variable));
}

BenchProcess::~BenchProcess()
{
    stop();
}

bool BenchProcess::start(const QString &addr, const QStringList &arguments, QString *why)
{
    address = addr;
    const QString bin = toolPath("QUELLIX_SIM_BIN");
    if (bin.isEmpty()) {
        *why = QStringLiteral("QUELLIX_SIM_BIN is not set");
        return false;
    }
    // The SCPI port is fixed, so benches that run at the same time need different addresses.
    // Control port 0 leaves the choice open, and the real number is read from the ready line.
    QStringList args{QStringLiteral("--addr"), addr, QStringLiteral("--scpi-port"),
                     QStringLiteral("5025"), QStringLiteral("--control-port"), QStringLiteral("0")};
    args << arguments;
    process.setProgram(bin);
    process.setArguments(args);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start();
    if (!process.waitForStarted(5000)) {
        *why = QStringLiteral("quellix-sim did not start");
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    QString line;
    // Only the first line of output is looked at. Each wait lasts at most 200 ms, so a simulator
    // that exits early ends the loop soon instead of using up the 10 s.
    while (timer.elapsed() < 10000) {
        if (process.canReadLine()) {
            line = QString::fromLatin1(process.readLine()).trimmed();
            break;
        }
        if (process.state() != QProcess::Running || !process.waitForReadyRead(200)) {
            if (process.state() != QProcess::Running)
                break;
        }
    }
    const QRegularExpression ready(QStringLiteral(
        "^QUELLIX-SIM READY addr=\\S+ scpi=(\\d+) control=(\\d+) vxi11=(\\d+) pmap=(\\d+) pty=(\\S+)$"));
    const QRegularExpressionMatch m = ready.match(line);
    if (!m.hasMatch()) {
        // Gives a failing simulator up to a second to exit, so that its error output is complete
        // when it goes into the message.
        process.waitForFinished(1000);
        *why = QStringLiteral("no ready line from quellix-sim: '%1' %2")
                   .arg(line, QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
        stop();
        return false;
    }
    scpiPort = static_cast<quint16>(m.captured(1).toUInt());
    controlPort = static_cast<quint16>(m.captured(2).toUInt());
    vxi11Port = static_cast<quint16>(m.captured(3).toUInt());
    // A dash stands for no pty and becomes an empty string, which callers test with isEmpty().
    pty = m.captured(5) == QLatin1String("-") ? QString() : m.captured(5);
    controlSocket.connectToHost(QHostAddress(addr), controlPort);
    if (!controlSocket.waitForConnected(3000)) {
        *why = QStringLiteral("control channel refused");
        return false;
    }
    return true;
}

// Asks the process to end and kills it only if it is still there after 5 s. A second call finds it
// not running and returns, so the destructor may follow an explicit stop.
void BenchProcess::stop()
{
    controlSocket.abort();
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

void BenchProcess::kill()
{
    controlSocket.abort();
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(2000);
}

// Gathers data lines until a line "OK" or one that starts with "ERR". After an error, a silence of
// 10 s or without a connection it returns what came so far, so only `ok` tells a failure from an
// empty answer.
QStringList BenchProcess::control(const QString &command, bool *ok)
{
    if (ok)
        *ok = false;
    QStringList data;
    if (controlSocket.state() != QAbstractSocket::ConnectedState)
        return data;
    controlSocket.write(command.toLatin1() + '\n');
    controlSocket.waitForBytesWritten(3000);
    for (;;) {
        while (!controlSocket.canReadLine()) {
            if (!controlSocket.waitForReadyRead(10000))
                return data;
        }
        const QString line = QString::fromLatin1(controlSocket.readLine()).trimmed();
        if (line == QLatin1String("OK")) {
            if (ok)
                *ok = true;
            return data;
        }
        if (line.startsWith(QLatin1String("ERR")))
            return data;
        data << line;
    }
}

bool BenchProcess::scpi(const QStringList &commands)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress(address), scpiPort);
    if (!s.waitForConnected(3000))
        return false;
    for (const QString &c : commands)
        s.write(c.toLatin1() + '\n');
    s.write("*OPC?\n"); // answered once everything before it is applied
    s.waitForBytesWritten(3000);
    while (!s.canReadLine())
        if (!s.waitForReadyRead(5000))
            return false;
    return s.readLine().trimmed() == "1";
}

// Returns once two readings of the log count, 100 ms apart, agree. It gives up after 40 rounds
// without telling the caller, so a log that keeps growing does not block a test.
void BenchProcess::waitQuiet()
{
    QString last = control(QStringLiteral("LOG COUNT")).value(0);
    for (int i = 0; i < 40; ++i) {
        QThread::msleep(100);
        const QString now = control(QStringLiteral("LOG COUNT")).value(0);
        if (now == last)
            return;
        last = now;
    }
}

// The text is everything from the fourth word on, so spaces inside a command survive: "7 raw 1
// :TRIG:SOUR MAN" gives ":TRIG:SOUR MAN".
QStringList BenchProcess::commandTexts()
{
    QStringList texts;
    // "<seq> <transport> <session> <text>"
    for (const QString &line : control(QStringLiteral("LOG FULL")))
        texts << line.section(QLatin1Char(' '), 3);
    return texts;
}

QStringList BenchProcess::settings(bool withoutCorrection)
{
    QStringList lines = control(QStringLiteral("STATE"));
    if (withoutCorrection)
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const QString &l) {
                                       return l.contains(QLatin1String(" CORR:STAT "))
                                           || l.contains(QLatin1String(" CORR:TYPE "));
                                   }),
                    lines.end());
    return lines;
}

QString BenchProcess::moduleStates()
{
    return control(QStringLiteral("MODULE STATE?")).join(QLatin1Char('\n'));
}

namespace {

using Cplx = std::complex<double>;

// Numbers are taken two at a time as real and imaginary part: "1,0,0.5,-2" gives 1 and 0.5-2i. An
// odd last number is dropped, and text that is not a number reads as 0.
QVector<Cplx> complexList(const QString &line)
{
    const QStringList parts = line.split(QLatin1Char(','), Qt::SkipEmptyParts);
    QVector<Cplx> out;
    for (int i = 0; i + 1 < parts.size(); i += 2)
        out.append(Cplx(parts.at(i).toDouble(), parts.at(i + 1).toDouble()));
    return out;
}

// "ED 1" -> "ED,1,1"; "EL 2,1" -> "EL,2,1".
QString arrayKey(const QString &term, const QString &index)
{
    return index.contains(QLatin1Char(',')) ? term + QLatin1Char(',') + index
                                            : QStringLiteral("%1,%2,%2").arg(term, index);
}

} // namespace

// Returns -1 when there is no axis or when an array does not have one value for each axis point,
// so callers must check the sign before they compare with a limit. `detail` may be null and stays
// as it was when nothing deviates.
double BenchProcess::worstRelativeError(int channel, const QStringList &keys, QString *detail)
{
    const QStringList axisLines = control(QStringLiteral("AXIS %1").arg(channel));
    if (axisLines.isEmpty())
        return -1;
    const QStringList hz = axisLines.first().split(QLatin1Char(','), Qt::SkipEmptyParts);

    // True terms per key, one value per axis point, asked for point by point.
    QMap<QString, QVector<Cplx>> truth;
    for (const QString &f : hz) {
        for (const QString &line : control(QStringLiteral("TERMS %1 %2").arg(channel).arg(f))) {
            const QStringList w = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            // Words two and three name the term and its ports, the last two are the value: "ED 1"
            // with 0.01 and 0.02 is filed as 0.01+0.02i under "ED,1,1".
            if (w.size() == 5)
                truth[arrayKey(w.at(1), w.at(2))].append(Cplx(w.at(3).toDouble(), w.at(4).toDouble()));
        }
    }

    double worst = 0;
    for (const QString &key : keys) {
        const QStringList reply = control(QStringLiteral("ARRAY %1 %2").arg(channel).arg(key));
        const QVector<Cplx> got = reply.isEmpty() ? QVector<Cplx>() : complexList(reply.first());
        const QVector<Cplx> want = truth.value(key);
        if (got.size() != hz.size() || want.size() != hz.size()) {
            if (detail)
                *detail = QStringLiteral("%1: %2 stored, %3 true, %4 points")
                              .arg(key).arg(got.size()).arg(want.size()).arg(hz.size());
            return -1;
        }
        for (int i = 0; i < got.size(); ++i) {
            const double scale = std::abs(want.at(i));
            // True terms of 1e-12 or less are compared absolutely, since dividing by them would
            // inflate the result: 1.01 against 1 gives 0.01, and 1e-9 against 0 gives 1e-9.
            const double err = std::abs(got.at(i) - want.at(i)) / (scale > 1e-12 ? scale : 1.0);
            if (err > worst) {
                worst = err;
                if (detail)
                    *detail = QStringLiteral("%1 at point %2").arg(key).arg(i);
            }
        }
    }
    return worst;
}

// `finished` is false both when the program did not start and when it ran out of time. Output
// written until then is still returned, but the exit code means something only when `finished` is
// true.
HeadlessRun runHeadless(const QStringList &arguments, int timeoutMs)
{
    HeadlessRun run;
    QProcess p;
    p.setProgram(toolPath("QUELLIX_ASST_BIN"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QUELLIX_EXTRA_PORTS")); // module ports come from --serial only
    p.setProcessEnvironment(env);
    p.setArguments(arguments);
    p.start();
    run.finished = p.waitForStarted(5000) && p.waitForFinished(timeoutMs);
    if (!run.finished) {
        p.kill();
        p.waitForFinished(2000);
    }
    run.exitCode = p.exitCode();
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    run.lines = out.split(QLatin1Char('\n'));
    run.stderrText = QString::fromLocal8Bit(p.readAllStandardError());
    return run;
}
