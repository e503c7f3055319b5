// bm_vxi11client HOST COMMAND REPEATS: the program's VXI-11 client linked once, one warm-up
// query, then REPEATS queries timed. Prints "<reply bytes> <seconds for all>", as
// pyvisa_read.py does, so both are read the same way.
#include "link/vxi11client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 2;
    Vxi11Client client;
    if (!client.createLink(args.at(1), QStringLiteral("inst0"), 30000))
        return 1;
    int size = client.query(args.at(2)).size();
    const int repeats = args.at(3).toInt();
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < repeats; ++i)
        size = client.query(args.at(2)).size();
    const double seconds = timer.nsecsElapsed() / 1e9;
    client.destroyLink();
    QTextStream(stdout) << size << ' ' << QString::number(seconds, 'f', 6) << '\n';
    return size > 0 ? 0 : 1;
}
