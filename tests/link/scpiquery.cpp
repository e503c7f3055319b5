// scpiquery HOST PORT COMMAND: one raw-socket query through Scpi, as a process of its own so a
// test can read its peak memory. Prints "ERROR <text>" per error signal, "REPLY <length>" for a
// reply, and last "PEAK <KiB>": the process's own high-water mark (getrusage would also count
// the test's image the child was forked from).
#include "link/scpi.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 2;
    QTextStream out(stdout);
    Scpi scpi;
    QObject::connect(&scpi, &Scpi::error, [&out](const QString &m) { out << "ERROR " << m << "\n"; });
    if (!scpi.open(args.at(1), QString(), QStringLiteral("nosuchdevice"), args.at(2).toUShort(), 2000))
        return 1;
    const QString reply = scpi.query(args.at(3));
    if (!reply.isEmpty())
        out << "REPLY " << reply.size() << "\n";
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    out << "PEAK " << QRegularExpression(QStringLiteral("VmHWM:\\s*(\\d+)")).match(QString::fromLatin1(status.readAll())).captured(1) << "\n";
    return 0;
}
