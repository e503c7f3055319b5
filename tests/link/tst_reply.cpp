// The reply helpers every reader of outside text shares: how it is printed, how its fields and
// integers are read.
#include "link/reply.h"

#include <QtTest>

// Rows of text or bytes go straight into the helpers, with no link open, so a failure here points
// at the reading or printing of a reply and not at its transport.
class TestReply : public QObject
{
    Q_OBJECT

private slots:
    void printable_data();
    void printable();
    void fields_data();
    void fields();
    void integers_data();
    void integers();
    void bufferKeptWithinItsBound_data();
    void bufferKeptWithinItsBound();
};

void TestReply::printable_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("printed");
    QTest::newRow("plain-kept") << "Kestrel,KVN-4420,SIM0001,1.0.3" << "Kestrel,KVN-4420,SIM0001,1.0.3";
    // Backslashes are not escaped, so the printed form cannot be turned back: a reply that spells
    // out \x1b looks the same as one holding the control character.
    QTest::newRow("markup-and-backslash-kept") << "<b>x</b> C:\\tmp" << "<b>x</b> C:\\tmp";
    QTest::newRow("non-ascii-text-kept") << QString::fromUtf8("µV 校准 — ok") << QString::fromUtf8("µV 校准 — ok");
    // One character stored as two UTF-16 surrogates. A matched pair passes through; the lone
    // halves in the last row are escaped.
    QTest::newRow("pair-kept") << QString::fromUtf8("\xf0\x9f\x98\x80") << QString::fromUtf8("\xf0\x9f\x98\x80");
    QTest::newRow("clear-screen") << "a\x1b[2Jb" << "a\\x1b[2Jb";
    QTest::newRow("retitle-and-clipboard") << "\x1b]0;t\x07\x1b]52;c;cm0=\x07"
                                           << "\\x1b]0;t\\x07\\x1b]52;c;cm0=\\x07";
    QTest::newRow("line-breaks") << "1\n2\r3\r\n" << "1\\x0a2\\x0d3\\x0d\\x0a";
    // The explicit length 7 carries the NUL and the "d" behind it into the text.
    QTest::newRow("tab-backspace-nul") << QString::fromLatin1("a\tb\bc\0d", 7) << "a\\x09b\\x08c\\x00d";
    QTest::newRow("del") << "x\x7fy" << "x\\x7fy";
    // The literal is split so that the hex escape ends before the 2. From Latin-1 these bytes
    // become U+009B, U+0085 and U+0080, control characters above ASCII.
    QTest::newRow("c1-from-latin1") << QString::fromLatin1("\x9b" "2J\x85" "\x80") << "\\x9b2J\\x85\\x80";
    QTest::newRow("unicode-line-separators") << QString(QChar(0x2028)) + QChar(0x2029) << "\\u2028\\u2029";
    QTest::newRow("lone-surrogates") << QString(QChar(0xd800)) + "x" + QChar(0xdc00) << "\\ud800x\\udc00";
}

void TestReply::printable()
{
    QFETCH(QString, text);
    QFETCH(QString, printed);
    QCOMPARE(printableText(text), printed);
}

void TestReply::fields_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("field");
    QTest::newRow("model") << "Maker,Model,SN1,1.0" << 1 << "Model";
    QTest::newRow("serial") << "Maker,Model,SN1,1.0" << 2 << "SN1";
    QTest::newRow("last") << "Maker,Model,SN1,1.0" << 3 << "1.0";
    QTest::newRow("first") << "Maker,Model" << 0 << "Maker";
    // An empty field keeps its place, so index 2 is still the serial.
    QTest::newRow("empty-field-counted") << "Maker,,SN1" << 2 << "SN1";
    QTest::newRow("blanks-kept") << "Maker, Model ,SN1" << 1 << " Model ";
    QTest::newRow("too-few") << "Maker,Model" << 2 << "";
    QTest::newRow("no-comma") << "Maker" << 1 << "";
    // Gives the same empty text as a field that does not exist; a caller cannot tell the two
    // apart.
    QTest::newRow("trailing-empty") << "Maker," << 1 << "";
}

void TestReply::fields()
{
    QFETCH(QString, reply);
    QFETCH(int, index);
    QFETCH(QString, field);
    QCOMPARE(replyField(reply, index), field);
}

// Lets the enum serve as a test-table column and be fetched by type.
Q_DECLARE_METATYPE(ReplyInteger)

void TestReply::integers_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<ReplyInteger>("kind");
    QTest::addColumn<int>("value");
    const ReplyInteger whole = ReplyInteger::Integer;
    QTest::newRow("decimal") << "201" << whole << 201;
    QTest::newRow("signed-with-blanks") << " +201 \n" << whole << 201;
    QTest::newRow("exponent-form") << "+2.01000000000E+02" << whole << 201;
    QTest::newRow("short-exponent") << "2.01E2" << whole << 201;
    QTest::newRow("exponent-zero") << "+0.00000000000E+00" << whole << 0;
    QTest::newRow("negative-exponent") << "-1.0E+00" << whole << -1;
    // Clamped to the largest int and still reported as Integer, so the kind alone does not show
    // that the value was cut.
    QTest::newRow("beyond-int-clamped") << "1e12" << whole << 2147483647;
    QTest::newRow("fraction") << "200.5" << ReplyInteger::NotInteger << 0;
    // 2.015E+02 is 201.5: the exponent has to be applied before deciding whether a fraction
    // remains.
    QTest::newRow("fraction-in-exponent-form") << "+2.015E+02" << ReplyInteger::NotInteger << 0;
    QTest::newRow("word") << "INT" << ReplyInteger::NotNumber << 0;
    QTest::newRow("empty") << "" << ReplyInteger::NotNumber << 0;
    // Qt's own conversion to double accepts "nan" and "inf", so these need a refusal of their own.
    QTest::newRow("nan") << "nan" << ReplyInteger::NotNumber << 0;
    QTest::newRow("inf") << "inf" << ReplyInteger::NotNumber << 0;
    QTest::newRow("list") << "201,1" << ReplyInteger::NotNumber << 0;
}

void TestReply::integers()
{
    QFETCH(QString, reply);
    QFETCH(ReplyInteger, kind);
    QFETCH(int, value);
    // A starting value that no row expects: it shows that a failed read also writes 0 instead of
    // leaving the variable alone.
    int read = -7;
    QCOMPARE(readReplyInteger(reply, &read), kind);
    QCOMPARE(read, value);
    QCOMPARE(replyIntegerOrZero(reply), kind == ReplyInteger::Integer ? value : 0);
}

// The read buffer never grows past its bound; a reply longer than it decodes as a short one
// does: Latin-1 up to the first NUL, blanks trimmed at both ends.
void TestReply::bufferKeptWithinItsBound_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("piece"); // appended this many bytes at a time
    const int bound = int(ReplyBuffer::kKeptBytes);
    const QByteArray x(bound, 'x');
    QTest::newRow("a trace") << QByteArray(1700000, '7') << 65536;
    QTest::newRow("the bound, whole") << x << bound;
    QTest::newRow("past the bound, in pieces") << " \xb5" + x + x + "y\r\n" << 65536;
    // Passes the bound in a single append, where the row above crosses it between or within
    // pieces.
    QTest::newRow("past the bound, whole") << x + x + "y" << 2 * bound + 1;
    QTest::newRow("NUL before the bound") << "a\0" + x + x << 65536;
    QTest::newRow("NUL past the bound") << x + "b\0" + x << 65536;
    // The NUL is the first byte after a full bound of text, so the decoded reply is as long as the
    // bound itself.
    QTest::newRow("NUL right at the bound") << x + QByteArray(1, '\0') + x << 4096;
    // The sole non-blank byte lies three places past the bound. Keeping merely the first
    // kKeptBytes bytes would decode to nothing, so leading blanks must not use up the room.
    QTest::newRow("blanks across the bound") << QByteArray(bound + 3, ' ') + "z" + QByteArray(bound, '\t') << 65536;
}

void TestReply::bufferKeptWithinItsBound()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, piece);
    ReplyBuffer buffer;
    for (int i = 0; i < 2; ++i) { // the second reply into the buffer the first one left
        for (int at = 0; at < bytes.size(); at += piece)
            buffer.append(bytes.constData() + at, qMin(piece, bytes.size() - at));
        // Counts what was appended, including bytes the buffer did not keep.
        QCOMPARE(buffer.size(), qint64(bytes.size()));
        // Decoding all the bytes at once is the reference; the bounded buffer has to give the same
        // text.
        QVERIFY(buffer.take() == decodeReply(bytes));
        QCOMPARE(buffer.size(), qint64(0));
        QVERIFY(buffer.capacity() <= ReplyBuffer::kKeptBytes);
        // take() empties the buffer but keeps its memory for the next reply: as much as this reply
        // needed, up to the bound.
        QVERIFY(buffer.capacity() >= qMin(qint64(bytes.size()), ReplyBuffer::kKeptBytes));
    }
}

QTEST_GUILESS_MAIN(TestReply)
#include "tst_reply.moc"
