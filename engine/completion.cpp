/*
 * Boils a worker's signals down to one outcome. The constructor counts the distinct ports asked
 * for, the two note methods only record what arrived, and completion() judges that record afresh
 * at each call: first the finish, then the errors, then the ports named in the message.
 */
#include "engine/completion.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <algorithm>

Completion worseOf(Completion a, Completion b)
{
    // Relies on Completion being declared from best to worst; reordering the enum would break it.
    return static_cast<Completion>(std::max(static_cast<int>(a), static_cast<int>(b)));
}

CompletionWatch::CompletionWatch(const QString &ports)
{
    QSet<QString> asked;
    // The set drops blanks and repeats: "1, 2,,2" asks for two ports.
    for (const QString &part : ports.split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (!part.trimmed().isEmpty())
            asked.insert(part.trimmed());
    portsAsked = asked.size();
}

void CompletionWatch::noteError()
{
    ++errors;
}

void CompletionWatch::noteFinished(bool finishedOk, const QString &text)
{
    finished = true;
    ok = finishedOk;
    message = text;
}

Completion CompletionWatch::completion() const
{
    if (!finished || !ok)
        return Completion::Failed;
    if (errors > 0)
        return Completion::Partial;
    // The message names what was calibrated; anything short of the ports asked for is partial.
    static const QRegularExpression portCount(QStringLiteral("^(\\d+)-port calibration "));
    const QRegularExpressionMatch m = portCount.match(message);
    // A message in none of the forms below counts as covering every port asked for.
    int calibrated = portsAsked;
    if (m.hasMatch())
        calibrated = m.captured(1).toInt();
    else if (message.startsWith(QLatin1String("reflection + transmission calibration ")))
        calibrated = 1;
    else if (message.startsWith(QLatin1String("response (thru) calibration ")))
        calibrated = std::min(portsAsked, 2);
    return calibrated < portsAsked ? Completion::Partial : Completion::Done;
}
