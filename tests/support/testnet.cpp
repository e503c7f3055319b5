#include "testnet.h"

#include <QRegularExpression>

namespace {

// The base's second byte; a malformed QUELLIX_TEST_NET stops the test at once rather than
// sending it somewhere unexpected.
int baseByte()
{
    QString base = qEnvironmentVariable("QUELLIX_TEST_NET");
    if (base.isEmpty()) // as the shell's ${QUELLIX_TEST_NET:-127.0} reads it
        base = QStringLiteral("127.0");
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^127\\.(\\d{1,3})$")).match(base);
    const int second = m.hasMatch() ? m.captured(1).toInt() : -1;
    if (second < 0 || second > 255)
        qFatal("QUELLIX_TEST_NET must be 127.N with N from 0 to 255, not '%s'", qPrintable(base));
    return second;
}

} // namespace

QString testAddress(int block, int host)
{
    Q_ASSERT(block >= 0 && block <= 255 && host >= 0 && host <= 255);
    return QStringLiteral("127.%1.%2.%3").arg(baseByte()).arg(block).arg(host);
}

int testDisplay(int offset)
{
    Q_ASSERT(offset >= 0 && offset < 100);
    return 100 + 100 * baseByte() + offset;
}
