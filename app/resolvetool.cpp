#include "app/resolvetool.h"

#include "engine/recordresolve.h"
#include "link/reply.h"
#include "ui/utf8stream.h"

#include <QTextStream>

#include <cstdio>

namespace {

QString valueOf(const QStringList &arguments, const QString &option)
{
    const int at = arguments.indexOf(option);
    return at >= 0 ? arguments.value(at + 1) : QString();
}

} // namespace

int resolveStartup(const QStringList &arguments)
{
    const ResolveOutcome outcome =
        resolveRecord(valueOf(arguments, QStringLiteral("--resolve")), valueOf(arguments, QStringLiteral("--tables")));
    QTextStream out(stdout);
    useUtf8(out);
    // A record's files may come from anywhere: what they name is printed as text.
    for (const QString &line : outcome.lines)
        out << printableText(line) << '\n';
    out.flush();
    return int(outcome.status);
}
