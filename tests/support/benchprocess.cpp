/*
 * Runs the bench as a child process, reads its addresses and ports from the ready line and then
 * talks to it over TCP. start() adds the address and an optional configuration file and hands over
 * to startWith(), which must succeed before anything can be asked. control() keeps one connection
 * open between calls, and the log, settings, module state and accuracy queries all go through it.
 * scpi() and rawQuery() open a socket of their own for each call. Starting, stopping and killing
 * all drop the control connection first.
 */
#include "benchprocess.h"

#include "processrun.h"

#include <QFile>
#include <QHostAddress>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <complex>

BenchProcess::BenchProcess() = default;

BenchProcess::BenchProcess(const QString &addr, const QStringList &arguments, const QString &json)
{
    start(addr, arguments, nullptr, json);
}

BenchProcess::~BenchProcess()
{
    stop();
}

// Keeps the reason for failure() and copies it to the caller if asked. The result is false so that
// a caller can return it directly.
bool BenchProcess::fail(const QString &why, QString *out)
{
    problem = why;
    if (out)
        *out = why;
    return false;
}

bool BenchProcess::start(const QString &addr, const QStringList &arguments, QString *why,
                         const QString &json)
{
    address = addr;
    QStringList args{QStringLiteral("--addr"), addr};
    args << arguments;
    if (!json.isEmpty()) {
        // The folder is a member because the file has to outlast this call. It goes when the
        // object does, or when a later start with a configuration replaces it.
        configDir = std::make_unique<QTemporaryDir>();
        const QString path = configDir->filePath(QStringLiteral("bench.json"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(json.toUtf8()) < 0)
            return fail(QStringLiteral("cannot write ") + path, why);
        // Closing flushes what QFile still buffers, so the bench finds the whole file when it
        // starts.
        file.close();
        args << QStringLiteral("--config") << path;
    }
    return startWith(args, why);
}

// Forgets the previous run, starts the program and takes the ready line apart. After a failure the
// address and ports keep their earlier values, so isReady() is what tells whether they count.
bool BenchProcess::startWith(const QStringList &arguments, QString *why, int timeoutMs)
{
    ready.clear();
    problem.clear();
    // A connection left from an earlier run leads to the old process; once it is dropped,
    // control() connects again with the new port.
    controlSocket.abort();
    const QString bin = toolPath("QUELLIX_SIM_BIN");
    if (bin.isEmpty())
        return fail(QStringLiteral("QUELLIX_SIM_BIN is not set"), why);
    // The bench prints exactly one line, so the first one must be the ready line.
    const QString line = helper.start(bin, arguments, QString(), timeoutMs);
    // For example, scpi=40001 control=40002 vxi11=0 pmap=0 pty=- sets the first two ports, leaves
    // the other two at 0 and makes pty empty. The anchors reject a line with anything before or
    // after.
    const QRegularExpression re(QStringLiteral(
        "^QUELLIX-SIM READY addr=(\\S+) scpi=(\\d+) control=(\\d+) vxi11=(\\d+) pmap=(\\d+) pty=(\\S+)$"));
    const QRegularExpressionMatch m = re.match(line);
    if (!m.hasMatch()) {
        // Stopping comes before the message is built, so that it can include the error output of a
        // process that has ended.
        helper.stop();
        return fail(QStringLiteral("no ready line from quellix-sim: '%1'; stderr: %2")
                        .arg(line, helper.errorOutput().trimmed()),
                    why);
    }
    ready = line;
    address = m.captured(1);
    scpiPort = static_cast<quint16>(m.captured(2).toUInt());
    controlPort = static_cast<quint16>(m.captured(3).toUInt());
    vxi11Port = static_cast<quint16>(m.captured(4).toUInt());
    pmapPort = static_cast<quint16>(m.captured(5).toUInt());
    pty = m.captured(6) == QLatin1String("-") ? QString() : m.captured(6);
    return true;
}

int BenchProcess::stop(int timeoutMs)
{
    controlSocket.abort();
    return helper.stop(timeoutMs);
}

void BenchProcess::kill()
{
    controlSocket.abort();
    helper.kill();
}

// Sends one command line and gathers lines until OK or ERR. "CAL 1" answered by a METHOD line, an
// ARRAY line and OK returns those two lines with ok true. On ERR or a timeout the lines gathered
// so far come back with ok false, and the ERR text itself is not among them.
QStringList BenchProcess::control(const QString &command, bool *ok)
{
    if (ok)
        *ok = false;
    QStringList data;
    // Connected on first use, so a test that never asks holds no connection to the bench.
    if (controlSocket.state() == QAbstractSocket::UnconnectedState && isReady()) {
        controlSocket.connectToHost(QHostAddress(address), controlPort);
        // Aborting puts the socket back to unconnected, so the next call tries again.
        if (!controlSocket.waitForConnected(3000))
            controlSocket.abort();
    }
    if (controlSocket.state() != QAbstractSocket::ConnectedState)
        return data;
    controlSocket.write(command.toLatin1() + '\n');
    controlSocket.waitForBytesWritten(3000);
    for (;;) {
        while (!controlSocket.canReadLine()) {
            // The 10 s apply to each wait for more bytes, not to the reply as a whole, so a long
            // reply may take longer.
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

// The commands must not contain a query: the first line that comes back is taken as the answer to
// *OPC?, so any other reply ahead of it would make the result false.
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

// Compares the log count with that of 100 ms before and returns when both are equal. After 40
// rounds, about 4 s of pauses, it gives up without telling the caller.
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
    const QStringList lines = control(QStringLiteral("STATE"));
    return withoutCorrection ? withoutCorrectionLines(lines) : lines;
}

QStringList withoutCorrectionLines(QStringList settings)
{
    settings.erase(std::remove_if(settings.begin(), settings.end(),
                                  [](const QString &l) {
                                      return l.contains(QLatin1String(" CORR:STAT "))
                                          || l.contains(QLatin1String(" CORR:TYPE "));
                                  }),
                   settings.end());
    return settings;
}

QString BenchProcess::moduleStates()
{
    return control(QStringLiteral("MODULE STATE?")).join(QLatin1Char('\n'));
}

namespace {

using Cplx = std::complex<double>;

// Reads pairs of real and imaginary part, so "1,0,0,-0.5" gives two values. An odd number left at
// the end is ignored.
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

// Fetches the channel's axis, then the true terms at each of its points, then each stored array,
// and compares them index by index. Both sides must have one value per axis point, which is
// checked before any index is used.
double BenchProcess::worstRelativeError(int channel, const QStringList &keys, QString *detail)
{
    const QStringList axisLines = control(QStringLiteral("AXIS %1").arg(channel));
    if (axisLines.isEmpty())
        return -1;
    // The frequencies stay text, so TERMS gets them back exactly as the bench wrote them, without
    // rounding.
    const QStringList hz = axisLines.first().split(QLatin1Char(','), Qt::SkipEmptyParts);

    // True terms per key, one value per axis point, asked for point by point.
    QMap<QString, QVector<Cplx>> truth;
    // Going through the axis in order makes entry i of each list belong to point i, as in the
    // stored arrays.
    for (const QString &f : hz) {
        for (const QString &line : control(QStringLiteral("TERMS %1 %2").arg(channel).arg(f))) {
            const QStringList w = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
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
            // A true value of 0.5 stored as 0.501 gives 0.002. When the true value is at most
            // 1e-12 in size the divisor is 1, so the absolute difference counts and nothing is
            // divided by zero.
            const double err = std::abs(got.at(i) - want.at(i)) / (scale > 1e-12 ? scale : 1.0);
            // Only a larger error replaces the worst, so detail names the first of equal ones and
            // stays untouched when everything matches exactly.
            if (err > worst) {
                worst = err;
                if (detail)
                    *detail = QStringLiteral("%1 at point %2").arg(key).arg(i);
            }
        }
    }
    return worst;
}

// Reads until a line end has arrived, as the reply may come in several pieces, and waits up to 3 s
// for each.
QString rawQuery(const QString &address, quint16 port, const QByteArray &command)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    if (!socket.waitForConnected(3000))
        return QString();
    socket.write(command + "\n");
    QByteArray reply;
    while (!reply.contains('\n') && socket.waitForReadyRead(3000))
        reply += socket.readAll();
    return QString::fromLatin1(reply).trimmed();
}
