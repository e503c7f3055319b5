// Runs the program's VXI-11 client where a test cannot (inside a network namespace):
// vxi11query HOST DEVICE COMMAND... prints "LINKED" or "FAILED <message>", then for each
// command "REPLY <length> <first 40 characters>" and any "ERROR <message>".
#include "link/vxi11client.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream out(stdout);
    if (args.size() < 3) {
        out << "usage: vxi11query HOST DEVICE COMMAND...\n";
        return 2;
    }
    Vxi11Client client;
    QObject::connect(&client, &Vxi11Client::error, &client,
                     [&out](const QString &message) { out << "ERROR " << message << "\n"; });
    if (!client.createLink(args.at(1), args.at(2), 3000)) {
        out << "FAILED\n";
        return 1;
    }
    out << "LINKED\n";
    for (int i = 3; i < args.size(); ++i) {
        const QString reply = client.query(args.at(i));
        out << "REPLY " << reply.size() << " " << reply.left(40) << "\n";
    }
    client.destroyLink();
    return 0;
}
