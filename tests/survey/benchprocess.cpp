#include "benchprocess.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>

BenchProcess::BenchProcess(const QString &address, const QStringList &extraArgs, const QString &json)
    : addr(address)
{
    const QString program = qEnvironmentVariable("QUELLIX_SIM_BIN");
    if (program.isEmpty()) {
        problem = QStringLiteral("QUELLIX_SIM_BIN is not set");
        return;
    }
    QStringList args{QStringLiteral("--addr"), address};
    args += extraArgs;
    if (!json.isEmpty()) {
        const QString path = dir.filePath(QStringLiteral("bench.json"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(json.toUtf8()) < 0) {
            problem = QStringLiteral("cannot write ") + path;
            return;
        }
        file.close();
        args << QStringLiteral("--config") << path;
    }
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, args);
    if (!process.waitForStarted(5000)) {
        problem = QStringLiteral("bench did not start: ") + process.errorString();
        return;
    }
    QByteArray line;
    while (!line.contains('\n') && process.waitForReadyRead(10000))
        line += process.readAllStandardOutput();
    const QRegularExpression re(QStringLiteral("QUELLIX-SIM READY .*scpi=(\\d+) control=(\\d+)"));
    const QRegularExpressionMatch m = re.match(QString::fromLatin1(line));
    if (!m.hasMatch()) {
        problem = QStringLiteral("no ready line; stderr: ") + QString::fromLocal8Bit(process.readAllStandardError());
        return;
    }
    scpiPort = m.captured(1).toInt();
    controlPort = m.captured(2).toInt();
}

BenchProcess::~BenchProcess()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

QStringList BenchProcess::control(const QString &command)
{
    QStringList lines;
    QTcpSocket socket;
    socket.connectToHost(addr, static_cast<quint16>(controlPort));
    if (!socket.waitForConnected(2000))
        return lines;
    socket.write(command.toLatin1() + '\n');
    socket.waitForBytesWritten(2000);
    QByteArray pending;
    for (;;) {
        const int lf = pending.indexOf('\n');
        if (lf < 0) {
            if (!socket.waitForReadyRead(3000))
                return QStringList();
            pending += socket.readAll();
            continue;
        }
        const QString text = QString::fromLatin1(pending.left(lf)).trimmed();
        pending.remove(0, lf + 1);
        if (text == QLatin1String("OK"))
            return lines;
        if (text.startsWith(QLatin1String("ERR")))
            return QStringList();
        lines << text;
    }
}
