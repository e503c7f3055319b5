#pragma once

#include <QRegularExpression>
#include <QStringList>
#include <QTest>

// The tags of the data rows added with tableRow, in table order. A row's bench address follows
// from its place, so rows keep their own addresses whichever of them a process runs (ctest runs
// groups of rows side by side).
inline QStringList &tableRowTags()
{
    static QStringList tags;
    return tags;
}

inline QTestData &tableRow(const char *tag)
{
    tableRowTags() << QString::fromLatin1(tag);
    return QTest::newRow(tag);
}

// The place of the running row among the rows added with tableRow.
inline int tableRowPlace()
{
    return int(tableRowTags().indexOf(QString::fromLatin1(QTest::currentDataTag())));
}

// The first pattern of `patterns` (regular expressions, anchored) that cannot be found in
// `lines` after the match of the one before it; empty when all are found in order.
inline QString firstMissingInOrder(const QStringList &lines, const QStringList &patterns)
{
    int from = 0;
    for (const QString &p : patterns) {
        const QRegularExpression re(QStringLiteral("^(?:%1)$").arg(p));
        int found = -1;
        for (int i = from; i < lines.size() && found < 0; ++i)
            if (re.match(lines.at(i)).hasMatch())
                found = i;
        if (found < 0)
            return p;
        from = found + 1;
    }
    return QString();
}

// SCPI text as a pattern: every special character taken literally.
inline QString lit(const QString &text)
{
    return QRegularExpression::escape(text);
}

// Coefficient commands carry whole arrays; their head is enough to check the order.
inline QStringList commandHeads(const QStringList &texts)
{
    QStringList heads;
    for (const QString &t : texts) {
        if (t.contains(QLatin1String(":CORR:COEF ")))
            heads << t.section(QLatin1Char(','), 0, 2);
        else
            heads << t;
    }
    return heads;
}
