#include "app/resolvetool.h"

#include "app/commandline.h"
#include "engine/recordresolve.h"
#include "link/reply.h"
#include "ui/utf8stream.h"

#include <QTextStream>

#include <cstdio>

int resolveStartup(const CommandLine &options)
{
    const ResolveOutcome outcome = resolveRecord(options.resolveFolder, options.otherTables);
    QTextStream out(stdout);
    useUtf8(out);
    // A record's files may come from anywhere: what they name is printed as text.
    for (const QString &line : outcome.lines)
        out << printableText(line) << '\n';
    out.flush();
    return int(outcome.status);
}
