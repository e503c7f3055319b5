/*
 * Opens one VXI-11 link and prints, for each query in a fixed list, the reply's length, its
 * beginning and the error text. Only a failed link gives status 1; an error during a query shows
 * in that query's err field.
 */
#include "app/vxi11probe.h"

#include "app/commandline.h"
#include "link/reply.h"
#include "link/vxi11client.h"

#include <QTextStream>

int runVxi11Probe(const CommandLine &options, QTextStream &out)
{
    constexpr int timeoutMs = 8000;
    static const char *const queries[] = {"SENS:SWE:POIN?", "SENS:BAND:RES?", "CALC:DATA:XAXIS?",
                                          "SENS:FREQ:STAR?", "SENS:FREQ:STOP?"};

    QString lastError;
    Vxi11Client client;
    QObject::connect(&client, &Vxi11Client::error, &client,
                     [&lastError](const QString &message) { lastError = message; },
                     Qt::DirectConnection);

    if (!client.createLink(options.host, options.deviceName, timeoutMs)) {
        out << "connect failed: " << printableText(lastError) << "\n";
        return 1;
    }
    for (const char *query : queries) {
        lastError.clear();
        const QString reply = client.query(QString::fromLatin1(query));
        // The length counts the whole reply while the head is cut: 4000 characters print len=4000
        // and the first 90.
        out << query << "\n   len=" << reply.size() << "  head=" << printableText(reply.left(90))
            << "\n   err=" << printableText(lastError) << "\n";
    }
    client.destroyLink();
    return 0;
}
