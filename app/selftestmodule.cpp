/*
 * Checks the module over its serial port: it opens the first port found, prints the replies to a
 * few commands and, when asked, reads one coefficient table. The error signal fills the caller's
 * string, which is cleared between steps so that a message belongs to one step. Only a missing
 * port or a failed open returns false; later errors do not change the result.
 */
#include "app/selftestmodule.h"

#include "app/commandline.h"
#include "link/reply.h"
#include "module/serialcal.h"

#include <QTextStream>

namespace {

QString errorSuffix(const QString &lastError)
{
    return lastError.isEmpty() ? QString() : QStringLiteral("  [err: ") + printableText(lastError) + QLatin1Char(']');
}

void writeFirstRow(QTextStream &out, const CoefRow &row)
{
    const double re = row.value(1);
    const double im = row.value(2);
    // The plus sign is added only for a non-negative imaginary part, since a negative number
    // brings its own: 0.5 and 0.25 give 0.5+0.25j, 0.5 and -0.25 give 0.5-0.25j.
    out << "  first: f=" << row.value(0) << " Hz" << "  S=" << re << (im >= 0 ? "+" : "") << im << "j";
}

} // namespace

bool runModuleChecks(const CommandLine &options, QTextStream &out, QString &lastError,
                     const ModuleTimeouts &timeouts)
{
    const bool coeff = options.coeff;

    out << "\nQuellix ports: " << SerialCal::findPorts().join(QStringLiteral(", ")) << "\n";
    const QStringList ports = SerialCal::findPorts();
    if (ports.isEmpty()) {
        out << "NO QUELLIX FOUND\n";
        return false;
    }

    SerialCal cal;
    cal.setTimeouts(timeouts);
    QObject::connect(&cal, &SerialCal::error, [&lastError](const QString &m) { lastError = m; });
    // Drops what the instrument half may have left, so a failed open prints its own reason.
    lastError.clear();
    out << "opening " << ports.first() << " ... ";
    out.flush(); // visible while the port settles
    if (!cal.open(ports.first())) {
        out << "FAILED: " << printableText(lastError) << "\n";
        return false;
    }
    out << "ok\n";
    lastError.clear();

    const QString idn = cal.identify();
    out << "  *IDN?  -> " << printableText(idn) << errorSuffix(lastError) << "\n";
    lastError.clear();

    const QString temp = cal.command(QStringLiteral(":TEMP?"), timeouts.commandTimeoutMs);
    out << "  :TEMP? -> " << printableText(temp) << errorSuffix(lastError) << "\n";
    lastError.clear();

    cal.setPort(1, QString::fromLatin1(ModuleStandard::kOpen), 0);
    // Success is judged by the string staying empty, so it has to be cleared before the port is
    // set.
    out << "  :PORT 1 OPEN -> " << (lastError.isEmpty() ? QStringLiteral("ok") : printableText(lastError)) << "\n";
    lastError.clear();

    out << "  :PORT? 1     -> " << printableText(cal.command(QStringLiteral(":PORT? 1"), timeouts.commandTimeoutMs)) << "\n";
    cal.releaseAll();

    if (coeff) {
        out << "\nreading FACTORY P1_OPEN (1202 rows, this takes a moment) ...\n";
        out.flush();
        const CoefTable rows = cal.readCoefficients(QStringLiteral("FACTORY"), QStringLiteral("P1_OPEN"));
        out << "  rows: " << rows.size();
        if (!rows.isEmpty())
            writeFirstRow(out, rows.first());
        out << "\n";
    }

    cal.close();
    return true;
}
