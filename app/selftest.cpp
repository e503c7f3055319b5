/*
 * Runs the console self-test in two halves: it opens the instrument connection and prints the
 * replies to a fixed list of queries, then hands over to the module checks. Both halves record
 * errors in one string. The status is 1 when the connection cannot be opened or the module checks
 * return false, and 0 otherwise.
 */
#include "app/selftest.h"

#include "app/commandline.h"
#include "app/selftestmodule.h"
#include "link/reply.h"
#include "link/scpi.h"

#include <QTextStream>

namespace {

struct Query
{
    const char *command;
    const char *label;
};

constexpr Query kQueries[] = {
    {"*IDN?", "  *IDN?            -> "},
    {"SERV:PORT:COUN?", "  SERV:PORT:COUN?  -> "},
    {"SENS:SWE:POIN?", "  SENS:SWE:POIN?   -> "},
    {"SENS:BAND:RES?", "  SENS:BAND:RES?   -> "},
    {"SENS1:CORR:STAT?", "  SENS1:CORR:STAT? -> "},
};

} // namespace

int runSelfTest(const CommandLine &options, QTextStream &out)
{
    const QString &host = options.host;
    QString lastError;

    out << "VNA: connecting " << host << " ... ";
    out.flush(); // the line stays open while the transports are tried

    {
        // The inner scope destroys this object, and with it the connection that writes lastError,
        // before the module checks reuse that string.
        Scpi scpi;
        scpi.useOnly(options.transport);
        QObject::connect(&scpi, &Scpi::error, [&lastError](const QString &m) { lastError = m; });
        if (!scpi.open(host, options.deviceName, QStringLiteral("inst0"), 5025, 8000)) {
            out << "FAILED: " << printableText(lastError) << "\n";
            return 1;
        }
        out << "ok via " << scpi.transportName() << "\n";
        for (const Query &q : kQueries)
            out << q.label << printableText(scpi.query(QString::fromLatin1(q.command))) << "\n";
        scpi.close();
    }

    if (!runModuleChecks(options, out, lastError))
        return 1;

    out << "\nSELFTEST OK\n";
    return 0;
}
