// Reads one large trace reply (20001 complex points, about 1 MB of text) from the bench, with
// the program's VXI-11 client and its raw socket, and with pyvisa-py on both transports, all
// against the same bench in the same run. Prints MB/s each and the ratios.
#include "link/scpi.h"
#include "link/vxi11client.h"
#include "tests/support/testnet.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTextStream>

#include <unistd.h>

namespace {

const QString kAddress = testAddress(20, 30);
const char *const kCommand = ":SENS1:DATA:CORR? S11";
constexpr int kRepeats = 20;

struct Figure
{
    double bytes = 0;
    double seconds = 0;
    double mbPerSecond() const { return seconds > 0 ? bytes * kRepeats / seconds / 1e6 : 0; }
};

template <typename Query> Figure timeQueries(Query query)
{
    Figure f;
    f.bytes = query().size(); // warm-up
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kRepeats; ++i)
        f.bytes = query().size() + 1; // the terminator went over the wire too
    f.seconds = timer.nsecsElapsed() / 1e9;
    return f;
}

Figure pyvisa(const QString &resource)
{
    QProcess p;
    p.start("/usr/bin/python3", {QStringLiteral(PYVISA_SCRIPT), resource, kCommand,
                                 QString::number(kRepeats)});
    Figure f;
    if (!p.waitForFinished(300000))
        return f;
    const QStringList words = QString::fromLocal8Bit(p.readAllStandardOutput()).split(' ');
    if (words.size() == 2) {
        f.bytes = words.at(0).toDouble();
        f.seconds = words.at(1).toDouble();
    }
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    if (geteuid() != 0) {
        out << "skipped: the bench's portmapper needs port 111 (root)\n";
        return 0;
    }
    QProcess bench;
    // Frozen data: the bench repeats its first reading, so its own work stays small next to
    // the transfer being measured.
    bench.start(QStringLiteral(SIM_BIN), {"--addr", kAddress, "--scpi-port", "0", "--vxi11",
                                          "--portmapper", "--fault", "frozen"});
    QString ready;
    while (ready.isEmpty() && bench.waitForReadyRead(10000))
        ready = QString::fromLatin1(bench.readLine()).trimmed();
    const quint16 scpiPort =
        quint16(QRegularExpression("scpi=(\\d+)").match(ready).captured(1).toUInt());
    if (scpiPort == 0) {
        out << "the bench did not start\n";
        return 1;
    }

    Vxi11Client vxi;
    if (!vxi.createLink(kAddress, "inst0", 30000)) {
        out << "VXI-11 link failed\n";
        return 1;
    }
    vxi.deviceWrite(":SENS1:SWE:POIN 20001");
    const Figure ownVxi = timeQueries([&] { return vxi.query(kCommand); });
    vxi.destroyLink();

    Figure ownSocket;
    {
        // No SICL-LAN name and a VXI-11 name the bench refuses: the link falls to the socket.
        Scpi link;
        if (link.open(kAddress, QString(), QStringLiteral("nosuchdevice"), scpiPort, 30000)
            && link.transportName() == "telnet/5025")
            ownSocket = timeQueries([&] { return link.query(kCommand); });
    }
    const Figure pyVxi = pyvisa(QStringLiteral("TCPIP::%1::inst0::INSTR").arg(kAddress));
    const Figure pySocket = pyvisa(QStringLiteral("TCPIP::%1::%2::SOCKET").arg(kAddress).arg(scpiPort));

    bench.terminate();
    bench.waitForFinished(5000);

    out << QStringLiteral("reply: %1 bytes, %2 reads each\n").arg(ownVxi.bytes).arg(kRepeats);
    const auto row = [&out](const char *name, const Figure &mine, const Figure &theirs) {
        out << QStringLiteral("%1  program %2 MB/s   pyvisa-py %3 MB/s   ratio %4\n")
                   .arg(name, -8)
                   .arg(mine.mbPerSecond(), 8, 'f', 1)
                   .arg(theirs.mbPerSecond(), 8, 'f', 1)
                   .arg(theirs.mbPerSecond() > 0 ? mine.mbPerSecond() / theirs.mbPerSecond() : 0,
                        0, 'f', 2);
    };
    row("VXI-11", ownVxi, pyVxi);
    row("socket", ownSocket, pySocket);
    return 0;
}
