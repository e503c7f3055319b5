// SerialCal against a scripted module on a pseudo-terminal.

#include "module/serialcal.h"
#include "tests/module/ptypeer.h"
#include "tests/support/childrun.h"

#include <QLocale>
#include <QLoggingCategory>
#include <QtTest>

#include <memory>

#include <grp.h>
#include <sys/stat.h>

namespace {

// A piece of a reply and the silence kept before it is sent. Splitting a line over several chunks
// tests how SerialCal puts it together again.
struct Chunk
{
    QByteArray bytes;
    int pauseBeforeMs = 0;
};

// Replies to every line with the same scripted chunks.
PtyPeer::Handler scripted(const QVector<Chunk> &chunks)
{
    // The chunks are captured by value, so the handler can outlive the list it was made from. An
    // empty list sends nothing, which makes a silent module.
    return [chunks](const std::string &, PtyPeer &peer) {
        for (const Chunk &c : chunks) {
            if (c.pauseBeforeMs > 0)
                peer.pause(c.pauseBeforeMs);
            peer.send(c.bytes.toStdString());
        }
    };
}

PtyPeer::Handler replyOk()
{
    return [](const std::string &, PtyPeer &peer) { peer.send("OK\r\n"); };
}

std::vector<std::string> sent(const PtyPeer &peer)
{
    return peer.lines();
}

QStringList toQt(const std::vector<std::string> &v)
{
    QStringList out;
    for (const std::string &s : v)
        out << QString::fromStdString(s);
    return out;
}

// The module's waits at a fiftieth and its time-outs at a quarter: what a test waits out of them
// proves nothing more at its real length (the real values are pinned with the run's timing), and
// a scripted module needs no settling after the port opens.
ModuleTimeouts shortTimeouts()
{
    return ModuleTimeouts().scaled(0.02, 0.25);
}

} // namespace

// Needed so that a QVector<Chunk> can be a test data column; the macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(QVector<Chunk>)

class TestSerialCal : public QObject
{
    Q_OBJECT

    // Opens a SerialCal with shortTimeouts() on a fresh peer; errors are collected in `errors`.
    bool openOn(PtyPeer &peer, SerialCal &cal)
    {
        // Without a working pseudo-terminal there is nothing to open, so the caller's QVERIFY
        // fails at once. The short time-outs are set before open(), because they also cover the
        // settling after it.
        if (!peer.ok())
            return false;
        cal.setTimeouts(shortTimeouts());
        connect(&cal, &SerialCal::error, this, [this](const QString &m) { errors << m; });
        return cal.open(peer.path());
    }

    // Filled through the connection made in openOn(), which ends when the test's local SerialCal
    // is destroyed.
    QStringList errors;

private slots:
    // Pseudo-terminals have no modem lines; the warning for that is expected on every open.
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("quellix.module.warning=false")); }
    void init() { errors.clear(); }

    void commandReply_data();
    void commandReply();
    void lateReplyIsNotTakenByNextCommand();
    void setPortCommands_data();
    void setPortCommands();
    void setPortStates_data();
    void setPortStates();
    void temperature_data();
    void temperature();
    void stability_data();
    void stability();
    void identifyRetriesOnce_data();
    void identifyRetriesOnce();
    void closedPortGivesNeutralResults();
    void openFailureAndReopen();
    void openRemedyNamesTheOwningGroup();
    void coefficientStream_data();
    void coefficientStream();
    void coefficientStreamLineLimit();
    void refusedTableIsDrainedBeforeTheNextCommand_data();
    void refusedTableIsDrainedBeforeTheNextCommand();
    void refusedTableWithItsEndAlreadyReadIsNotWaitedFor_data();
    void refusedTableWithItsEndAlreadyReadIsNotWaitedFor();
    void switchConfirmedOnlyByItsAnswer_data();
    void switchConfirmedOnlyByItsAnswer();
    void endlessLineIsCut();
    void endlessLineInTable();
    void stopWhileSilentMidLine();
};

void TestSerialCal::commandReply_data()
{
    // The chunks answer one ":PORT? 1" sent with the given time-out. An empty reply has two
    // meanings, told apart by messages: an empty line was received, or an error or time-out was
    // reported.
    QTest::addColumn<QVector<Chunk>>("chunks");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QStringList>("messages");

    const QString err = QStringLiteral("Quellix returned ERROR for :PORT? 1");
    const QString timeout = QStringLiteral("Quellix serial read timeout");
    QTest::newRow("cr-lf") << QVector<Chunk>{{"OPEN\r\n"}} << 2000 << "OPEN" << QStringList();
    QTest::newRow("lf-only") << QVector<Chunk>{{"OPEN\n"}} << 2000 << "OPEN" << QStringList();
    QTest::newRow("surrounding-blanks") << QVector<Chunk>{{"  OPEN \t \r\n"}} << 2000 << "OPEN" << QStringList();
    // The explicit length of 11 keeps the bytes after the NUL, where a plain string literal would
    // end. They go over the line, and the reply still stops at the NUL.
    QTest::newRow("nul-ends-text") << QVector<Chunk>{{QByteArray("OPEN\0junk\r\n", 11)}} << 2000 << "OPEN" << QStringList();
    QTest::newRow("echo-skipped") << QVector<Chunk>{{":PORT? 1\r\n"}, {"THROUGH 2\r\n"}} << 2000 << "THROUGH 2" << QStringList();
    // One line equal to the command is skipped as its echo; a second one counts as the reply.
    QTest::newRow("echo-skipped-once") << QVector<Chunk>{{":PORT? 1\r\n:PORT? 1\r\n"}} << 2000 << ":PORT? 1" << QStringList();
    QTest::newRow("echo-then-silence") << QVector<Chunk>{{":PORT? 1\r\n"}} << 300 << "" << QStringList{timeout};
    // Only the exact line ERROR in capitals is a failure. Other spellings, and ERROR followed by
    // text, are handed back as replies.
    QTest::newRow("lower-case-error-is-a-reply") << QVector<Chunk>{{"error\r\n"}} << 2000 << "error" << QStringList();
    QTest::newRow("ERROR") << QVector<Chunk>{{"ERROR\r\n"}} << 2000 << "" << QStringList{err};
    QTest::newRow("echo-then-ERROR") << QVector<Chunk>{{":PORT? 1\r\n"}, {"ERROR\r\n"}} << 2000 << "" << QStringList{err};
    QTest::newRow("ERROR-with-text-is-a-reply") << QVector<Chunk>{{"ERROR 113\r\n"}} << 2000 << "ERROR 113" << QStringList();
    // A blank line is a complete reply: it ends the wait without an error, and the OPEN after it
    // is not taken.
    QTest::newRow("blank-line-is-an-empty-reply") << QVector<Chunk>{{"\r\n"}, {"OPEN\r\n"}} << 2000 << "" << QStringList();
    // The four pauses add up to 600 ms, more than the 400 ms time-out, but none is longer than 150
    // ms. The time-out therefore measures silence since the last bytes, not the whole reply.
    QTest::newRow("split-chunks-short-pauses")
        << QVector<Chunk>{{"TH"}, {"ROU", 150}, {"GH 3", 150}, {"\r", 150}, {"\n", 150}} << 400 << "THROUGH 3" << QStringList();
    // The 700 ms pause exceeds the 250 ms time-out, so the half line "OP" is given up and not
    // returned as a reply.
    QTest::newRow("pause-longer-than-timeout") << QVector<Chunk>{{"OP"}, {"EN\r\n", 700}} << 250 << "" << QStringList{timeout};
    QTest::newRow("silence") << QVector<Chunk>{} << 250 << "" << QStringList{timeout};
}

void TestSerialCal::commandReply()
{
    QFETCH(QVector<Chunk>, chunks);
    QFETCH(int, timeoutMs);
    QFETCH(QString, reply);
    QFETCH(QStringList, messages);

    PtyPeer peer(scripted(chunks));
    SerialCal cal;
    QVERIFY(openOn(peer, cal));
    QCOMPARE(cal.command(QStringLiteral(":PORT? 1"), timeoutMs), reply);
    QCOMPARE(errors, messages);
    // The command went out once: neither an error nor a time-out makes command() send it again.
    QCOMPARE(toQt(sent(peer)), QStringList{":PORT? 1"});
}

void TestSerialCal::lateReplyIsNotTakenByNextCommand()
{
    int n = 0;
    // Atomic because the peer's handler sets it while the test waits for it. Like n it is declared
    // before the peer, so it outlives the handler that refers to it.
    std::atomic<bool> lateSent{false};
    PtyPeer peer([&n, &lateSent](const std::string &, PtyPeer &p) {
        if (n++ == 0) {
            p.pause(500);
            p.send("LATE\r\n");
            lateSent = true;
        } else {
            // The delay leaves the late line alone in the queue for 200 ms after the second
            // command, so a client that had not dropped it would return LATE.
            p.pause(200);
            p.send("SECOND\r\n");
        }
    });
    SerialCal cal;
    QVERIFY(openOn(peer, cal));
    QCOMPARE(cal.command(QStringLiteral("*IDN?"), 200), QString());
    QTRY_VERIFY_WITH_TIMEOUT(lateSent, 5000); // the late line is in the input queue now
    QCOMPARE(cal.command(QStringLiteral(":TEMP?"), 2000), QStringLiteral("SECOND"));
}

void TestSerialCal::setPortCommands_data()
{
    // The partner is added only when the standard is spelled exactly THROUGH and the partner is
    // not 0; in the other cases it is left out without an error.
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("standard");
    QTest::addColumn<int>("partner");
    QTest::addColumn<QString>("command");

    QTest::newRow("open") << 1 << "OPEN" << 0 << ":PORT 1 OPEN";
    QTest::newRow("open-ignores-partner") << 1 << "OPEN" << 3 << ":PORT 1 OPEN";
    QTest::newRow("through-with-partner") << 2 << "THROUGH" << 3 << ":PORT 2 THROUGH 3";
    QTest::newRow("through-partner-zero") << 1 << "THROUGH" << 0 << ":PORT 1 THROUGH";
    QTest::newRow("through-is-case-sensitive") << 2 << "through" << 3 << ":PORT 2 through";
}

void TestSerialCal::setPortCommands()
{
    QFETCH(int, port);
    QFETCH(QString, standard);
    QFETCH(int, partner);
    QFETCH(QString, command);

    PtyPeer peer(replyOk());
    SerialCal cal;
    QVERIFY(openOn(peer, cal));
    cal.setPort(port, standard, partner);
    QCOMPARE(toQt(sent(peer)), QStringList{command});
    QVERIFY(errors.isEmpty());
}

void TestSerialCal::setPortStates_data()
{
    QTest::addColumn<QStringList>("states");
    QTest::addColumn<QStringList>("commands");

    // Entry i goes to port i + 1 in capitals. An empty entry is skipped without moving the others
    // up, so "through 4" in third place is still for port 3.
    QTest::newRow("mixed-with-gap-and-lower-case")
        << QStringList{"open", "", "through 4", "LOAD"}
        << QStringList{":PORT 1 OPEN", ":PORT 3 THROUGH 4", ":PORT 4 LOAD"};
    QTest::newRow("as-read-back") << QStringList{"OPEN", "THROUGH 3", "THROUGH 2", "NONE"}
                                  << QStringList{":PORT 1 OPEN", ":PORT 2 THROUGH 3", ":PORT 3 THROUGH 2", ":PORT 4 NONE"};
    QTest::newRow("through-extra-blanks") << QStringList{"  through   2  "} << QStringList{":PORT 1 THROUGH 2"};
    QTest::newRow("through-partner-not-a-number") << QStringList{"through x"} << QStringList{":PORT 1 THROUGH X"};
    // The 0 is sent as it stands, unlike in setPort(), where a partner of 0 means none is added.
    QTest::newRow("through-partner-zero") << QStringList{"THROUGH 0"} << QStringList{":PORT 1 THROUGH 0"};
    QTest::newRow("through-alone") << QStringList{"through"} << QStringList{":PORT 1 THROUGH"};
    QTest::newRow("shorter-list") << QStringList{"", "short"} << QStringList{":PORT 2 SHORT"};
    // There are four ports, so the fifth entry sends nothing.
    QTest::newRow("beyond-four-ignored") << QStringList{"", "", "", "open", "short"} << QStringList{":PORT 4 OPEN"};
    QTest::newRow("empty-list") << QStringList() << QStringList();
}

void TestSerialCal::setPortStates()
{
    QFETCH(QStringList, states);
    QFETCH(QStringList, commands);

    PtyPeer peer(replyOk());
    SerialCal cal;
    QVERIFY(openOn(peer, cal));
    cal.setPortStates(states);
    QCOMPARE(toQt(sent(peer)), commands);
}

void TestSerialCal::temperature_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<double>("celsius");

    // Blanks, signs and exponents are accepted. What cannot be read as a finite number gives -1,
    // which stands for "no reading".
    QTest::newRow("number") << QByteArray("23.5") << 23.5;
    QTest::newRow("blanks-and-sign") << QByteArray("  -4.25 ") << -4.25;
    QTest::newRow("exponent") << QByteArray("3.1e1") << 31.0;
    QTest::newRow("empty") << QByteArray("") << -1.0;
    QTest::newRow("word") << QByteArray("WARM") << -1.0;
    QTest::newRow("nan-is-not-a-reading") << QByteArray("nan") << -1.0;
    QTest::newRow("comma-decimal-is-not-a-number") << QByteArray("23,5") << -1.0;
    QTest::newRow("ERROR") << QByteArray("ERROR") << -1.0;
}

void TestSerialCal::temperature()
{
    QFETCH(QByteArray, reply);
    QFETCH(double, celsius);

    // A locale with a decimal comma must not change how replies are read.
    const QLocale saved;
    // In this locale the decimal sign is a comma and the point separates groups, so a reader that
    // followed it would not take "23.5" for 23.5.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    PtyPeer peer(scripted({{reply + "\r\n"}}));
    SerialCal cal;
    QVERIFY(openOn(peer, cal));
    const double t = cal.temperature();
    // Put back before the comparisons, because a failing QCOMPARE leaves the function at once and
    // later tests would run with the German locale.
    QLocale::setDefault(saved);
    QCOMPARE(t, celsius);
    QCOMPARE(toQt(sent(peer)), QStringList{":TEMPerature?"});
}

void TestSerialCal::stability_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("stable");

    // The reply must be the whole word TRUE, in any case and with blanks around it; 1 or a longer
    // word counts as not stable.
    QTest::newRow("TRUE") << QByteArray("TRUE") << true;
    QTest::newRow("mixed-case-with-blanks") << QByteArray("  tRuE\t") << true;
    QTest::newRow("FALSE") << QByteArray("FALSE") << false;
    QTest::newRow("one") << QByteArray("1") << false;
    QTest::newRow("longer-word") << QByteArray("TRUEISH") << false;
    QTest::newRow("empty") << QByteArray("") << false;
}

void TestSerialCal::stability()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, stable);

    PtyPeer peer(scripted({{reply + "\r\n"}}));
    SerialCal cal;
    QVERIFY(openOn(peer, cal));
    QCOMPARE(cal.isTemperatureStable(), stable);
    QCOMPARE(toQt(sent(peer)), QStringList{":TEMPerature:STABLE?"});
}

void TestSerialCal::identifyRetriesOnce_data()
{
    QTest::addColumn<int>("answerFrom"); // first *IDN? the module answers (1-based), 0 = never
    QTest::addColumn<QString>("identity");
    QTest::addColumn<int>("timeouts");

    // timeouts is the number of tries that stay unanswered. identify() asks at most twice, so a
    // silent module costs two.
    QTest::newRow("answers-at-once") << 1 << "QUELLIX,X,1,1" << 0;
    QTest::newRow("answers-the-retry") << 2 << "QUELLIX,X,1,1" << 1;
    QTest::newRow("stays-silent") << 0 << "" << 2;
}

void TestSerialCal::identifyRetriesOnce()
{
    QFETCH(int, answerFrom);
    QFETCH(QString, identity);
    QFETCH(int, timeouts);

    int n = 0;
    PtyPeer peer([&n, answerFrom](const std::string &, PtyPeer &p) {
        // With answerFrom = 2 the first query raises n to 1 and stays silent, and the second
        // raises it to 2 and is answered. With 0 the count is never reached and the module stays
        // silent.
        if (answerFrom > 0 && ++n >= answerFrom)
            p.send("QUELLIX,X,1,1\r\n");
    });
    SerialCal cal;
    QVERIFY(openOn(peer, cal));
    // Each silent *IDN? costs the time-out given, not a fixed one: a tenth of the module's.
    const ModuleTimeouts t = ModuleTimeouts().scaled(0.1, 0.1);
    cal.setTimeouts(t);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(cal.identify(), identity);
    // One command time-out for each silent try, plus the pause before the retry when there is one:
    // a silent module takes at least two time-outs and one pause. The upper limit is a single
    // unscaled time-out, which a hard-coded wait would exceed.
    const qint64 least = qint64(timeouts) * t.commandTimeoutMs + (answerFrom == 1 ? 0 : t.identifyRetryPauseMs);
    QVERIFY2(clock.elapsed() >= least && clock.elapsed() < ModuleTimeouts().commandTimeoutMs,
             qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(toQt(sent(peer)), QStringList(QVector<QString>(answerFrom == 1 ? 1 : 2, QStringLiteral("*IDN?")).toList()));
    QCOMPARE(errors, QStringList(QVector<QString>(timeouts, QStringLiteral("Quellix serial read timeout")).toList()));
}

// Calls on a port that was never opened return their empty value at once and emit no error, so
// callers need not ask isOpen() first.
void TestSerialCal::closedPortGivesNeutralResults()
{
    SerialCal cal;
    connect(&cal, &SerialCal::error, this, [this](const QString &m) { errors << m; });
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(cal.command(QStringLiteral("*IDN?"), 4000), QString());
    QCOMPARE(cal.identify(), QString());
    QCOMPARE(cal.portStates(), (QStringList{"", "", "", ""}));
    QCOMPARE(cal.temperature(), -1.0);
    QCOMPARE(cal.isTemperatureStable(), false);
    QVERIFY(cal.readCoefficients(QStringLiteral("FACTORY"), QStringLiteral("P1_OPEN")).isEmpty());
    // A null array means that no line came; an empty but not null one is a blank line that did.
    QVERIFY(cal.readLine(4000).isNull());
    cal.close();
    QVERIFY(errors.isEmpty());
    // The limit lies below the 4000 ms given to command() and readLine(), so even one time-out
    // waited out fails here.
    QVERIFY2(clock.elapsed() < 3000, "a closed port must not wait for replies");
}

void TestSerialCal::openFailureAndReopen()
{
    PtyPeer a(replyOk()), b(replyOk());
    SerialCal first, second;
    QVERIFY(openOn(a, first));

    const QString missing = QStringLiteral("/nonexistent/ttyQX9");
    QVERIFY(!second.open(missing));
    QVERIFY(!second.isOpen());
    QCOMPARE(errors.size(), 0); // second is not connected to the collector
    // A spy of its own keeps the messages of `second` apart from those of `first`, which go to
    // errors.
    QSignalSpy spy(&second, &SerialCal::error);
    QVERIFY(!second.open(a.path())); // held by `first`
    QCOMPARE(spy.size(), 1);
    const QString message = spy.at(0).at(0).toString();
    // The message has to go on after the colon: without the system's reason the operator could not
    // tell a busy port from a missing one.
    QVERIFY2(message.startsWith(QStringLiteral("cannot open ") + a.path() + QStringLiteral(": "))
                 && message.size() > QString(QStringLiteral("cannot open ") + a.path() + QStringLiteral(": ")).size(),
             qPrintable(message));

    // open() on an open SerialCal releases the old port first; otherwise `second` could not take
    // it on the next line.
    QVERIFY(first.open(b.path())); // must let go of a
    QVERIFY(second.open(a.path()));
    QCOMPARE(first.command(QStringLiteral("*IDN?"), 2000), QStringLiteral("OK"));
    QCOMPARE(toQt(b.lines()), QStringList{"*IDN?"});
    // Opening a port sends nothing to the module, although a was opened twice.
    QVERIFY(a.lines().empty());
}

void TestSerialCal::openRemedyNamesTheOwningGroup()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A temporary directory is open to its owner only. The child may run as another user and has
    // to pass through it to reach the files.
    QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                  | QFileDevice::ExeGroup | QFileDevice::ExeOther));
    const QString device = dir.filePath(QStringLiteral("ttyQX0"));
    const QString readable = dir.filePath(QStringLiteral("ttyQX1"));
    for (const QString &path : {device, readable}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // Three cases for the child: a file it may not open, one anybody may open, and a path that
    // does not exist. Only the first is a matter of group membership and gets a remedy.
    QVERIFY(::chmod(QFile::encodeName(device).constData(), 0) == 0);
    QVERIFY(::chmod(QFile::encodeName(readable).constData(), 0666) == 0);
    const QString group = QFileInfo(device).group();
    // Without the privileges a root test run has: as an operator who is not in the group.
    const ChildRun run = runInChild([&] {
        // The order matters: groups can only be given up while the process is still root, so the
        // user id goes last. A step that fails exits with 2, so the checks never run with root's
        // rights.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            return 2;
        // No line feed at the end, so the output splits into exactly three entries, and a missing
        // remedy shows as an empty one.
        std::printf("%s\n%s\n%s", qPrintable(SerialCal::openRemedy(device)), qPrintable(SerialCal::openRemedy(readable)),
                    qPrintable(SerialCal::openRemedy(dir.filePath(QStringLiteral("missing")))));
        return 0;
    }, 10000);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(QString::fromLocal8Bit(run.out).split('\n'),
             (QStringList{SerialCal::groupRemedy(device, group), QString(), QString()}));
    QCOMPARE(SerialCal::groupRemedy(QStringLiteral("/dev/ttyACM0"), QStringLiteral("dialout")),
             QStringLiteral("add the user to the group 'dialout' that owns /dev/ttyACM0 (sudo usermod -aG dialout "
                            "$USER), then log in again"));
}

void TestSerialCal::coefficientStream_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QVector<double>>("lastRow");
    QTest::addColumn<QStringList>("messages");

    const QByteArray header = "START FACTORY P1_OPEN\r\nOPTION GHZ RI\r\n! factory data\r\n# GHz S RI R 50\r\n";
    // START, OPTION, comment and option lines are no rows and cause no message. Frequencies come
    // in GHz and are stored in Hz: 0.003 becomes 3e6.
    QTest::newRow("headers-three-rows-end")
        << header + "0.001 0.5 -0.25\r\n0.002 0.4 -0.2\r\n0.003 0.3 -0.1\r\nEND\r\n" << 3
        << QVector<double>{3e6, 0.3, -0.1} << QStringList();
    // Only "1,\t0.5, 0.25" counts, as commas and tabs separate values like blanks do. The echo,
    // blank lines, a row of two numbers and a row with a word are dropped without a message.
    QTest::newRow("echo-blank-and-bad-lines-dropped")
        << QByteArray(":COEFF:GET? FACTORY P1_OPEN\r\n\r\n0.001 0.5\r\n0.002 0.5 x\r\n1,\t0.5, 0.25\r\n   \r\nEND\r\n") << 1
        << QVector<double>{1e9, 0.5, 0.25} << QStringList();
    // A row keeps all its numbers, here the frequency and four complex values, and only the first
    // is scaled to Hz.
    QTest::newRow("lf-only-and-through-row")
        << QByteArray("9 1 2 3 4 5 6 7 8\nEND\n") << 1 << QVector<double>{9e9, 1, 2, 3, 4, 5, 6, 7, 8} << QStringList();
    // END is matched in capitals only; "end" is dropped like any other unreadable line, and the
    // stream goes on to the second row.
    QTest::newRow("lower-case-end-is-not-the-end")
        << QByteArray("1 0 0\r\nend\r\n2 0 0\r\nEND\r\n") << 2 << QVector<double>{2e9, 0, 0} << QStringList();
    QTest::newRow("error-first") << QByteArray("ERROR\r\n") << 0 << QVector<double>()
                                 << QStringList{"Quellix ERROR reading P1_OPEN"};
    // Only a stream that ends with END is a table.
    QTest::newRow("error-after-rows") << header + "1 0.1 0.2\r\nERROR\r\n" << 0 << QVector<double>()
                                      << QStringList{"Quellix ERROR reading P1_OPEN"};
    // A stream that ends properly but has no rows is empty without being an error.
    QTest::newRow("end-without-rows") << header + "END\r\n" << 0 << QVector<double>() << QStringList();
    // One step back refuses the rows before and after it as well, though each is readable by
    // itself. Row numbers in the message count from 1.
    QTest::newRow("descending-refused-whole") << QByteArray("2 0 0\r\n1 0 0\r\n3 0 0\r\nEND\r\n") << 0 << QVector<double>()
        << QStringList{"P1_OPEN: table refused: frequency of row 2 is not above the one before"};
    QTest::newRow("negative-refused") << QByteArray("-1 0 0\r\nEND\r\n") << 0 << QVector<double>()
        << QStringList{"P1_OPEN: table refused: frequency of row 1 is negative"};
    // 1e300 GHz is 1e309 Hz, beyond the largest double of about 1.8e308. Such a row is dropped
    // like an unreadable one and does not refuse the table.
    QTest::newRow("infinite-Hz-dropped") << QByteArray("1 0 0\r\n1e300 0 0\r\nEND\r\n") << 1
        << QVector<double>{1e9, 0, 0} << QStringList();
}

void TestSerialCal::coefficientStream()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, rows);
    QFETCH(QVector<double>, lastRow);
    QFETCH(QStringList, messages);

    PtyPeer peer(scripted({{stream}}));
    SerialCal cal;
    QVERIFY(openOn(peer, cal));
    const CoefTable table = cal.readCoefficients(QStringLiteral("FACTORY"), QStringLiteral("P1_OPEN"));
    QCOMPARE(table.size(), rows);
    // last() needs a row, so the comparison is made only when rows are expected.
    if (rows > 0)
        QCOMPARE(table.last(), lastRow);
    QCOMPARE(errors, messages);
    QCOMPARE(toQt(peer.lines()), QStringList{":COEFF:GET? FACTORY P1_OPEN"});
}

void TestSerialCal::coefficientStreamLineLimit()
{
    // A module that never ends its stream: the download stops after 200000 lines.
    PtyPeer peer([](const std::string &, PtyPeer &p) {
        // The frequencies keep rising from block to block, so that the line limit, and not the
        // order check, ends the download. The handler runs until the peer is told to stop; without
        // that condition it would never return.
        for (long n = 1; !p.stopRequested(); n += 1000) {
            std::string block;
            for (long i = n; i < n + 1000; ++i)
                block += std::to_string(i) + " 0.25 -0.125\r\n";
            p.send(block);
        }
    });
    SerialCal cal;
    QVERIFY(openOn(peer, cal));
    const CoefTable table = cal.readCoefficients(QStringLiteral("FACTORY"), QStringLiteral("P1_OPEN"));
    // None of the 200000 lines read is kept, since a table without its END is no table.
    QVERIFY(table.isEmpty());
    QCOMPARE(cal.downloadProblem(), QStringLiteral("no END after 200000 lines"));
    QCOMPARE(errors, QStringList{"P1_OPEN: no END after 200000 lines"});
}

void TestSerialCal::refusedTableIsDrainedBeforeTheNextCommand_data()
{
    QTest::addColumn<QByteArray>("refused");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("problem");
    QTest::newRow("descending") << QByteArray("2 0 0\r\n1 0 0\r\n") << "P1_OPEN"
                                << "table refused: frequency of row 2 is not above the one before";
    QTest::newRow("through-row-lacking-values") << QByteArray("1 0.1 0.2\r\n") << "P12_THROUGH"
        << "table refused: row 1 carries 1 of the 4 complex values a row of this table needs";
}

void TestSerialCal::refusedTableIsDrainedBeforeTheNextCommand()
{
    // The module goes on streaming after the row that refuses its table; those rows are no
    // answer to the next command.
    QFETCH(QByteArray, refused);
    QFETCH(QString, table);
    QFETCH(QString, problem);
    PtyPeer peer([refused](const std::string &line, PtyPeer &p) {
        if (line.rfind(":COEFF", 0) == 0) {
            p.send(refused.toStdString());
            // Ten more rows 60 ms apart keep the stream alive for about 600 ms after the refusal.
            // They have four complex values each, so they would be good rows for either table.
            for (int i = 3; i < 13; ++i) {
                p.pause(60);
                p.send(std::to_string(i) + " 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8\r\n");
            }
            p.send("END\r\n");
        } else {
            p.send("OPEN\r\n");
        }
    });
    SerialCal cal;
    QVERIFY(openOn(peer, cal));
    QVERIFY(cal.readCoefficients(QStringLiteral("FACTORY"), table).isEmpty());
    QCOMPARE(cal.downloadProblem(), problem);
    QCOMPARE(errors, QStringList{table + ": " + problem});
    // The peer answers this only after it has sent the rest of the table, so the reader has to
    // pass over those rows and END first.
    QCOMPARE(cal.portState(1), QStringLiteral("OPEN"));
    QCOMPARE(errors.size(), 1);
}

void TestSerialCal::refusedTableWithItsEndAlreadyReadIsNotWaitedFor_data()
{
    QTest::addColumn<QByteArray>("last"); // the stream's last line
    QTest::newRow("end") << QByteArray("END");
    QTest::newRow("error") << QByteArray("ERROR");
}

void TestSerialCal::refusedTableWithItsEndAlreadyReadIsNotWaitedFor()
{
    QFETCH(QByteArray, last);
    // The whole stream comes at once: its END (or ERROR) is read with the row that refuses the
    // table, so nothing of it is left to wait for before the next command.
    const std::string stream = "2 0 0\r\n1 0 0\r\n3 0 0\r\n" + last.toStdString() + "\r\n";
    PtyPeer peer([stream](const std::string &line, PtyPeer &p) {
        p.send(line.rfind(":COEFF", 0) == 0 ? stream : "OPEN\r\n");
    });
    SerialCal cal;
    QVERIFY(openOn(peer, cal));
    QVERIFY(cal.readCoefficients(QStringLiteral("FACTORY"), QStringLiteral("P1_OPEN")).isEmpty());
    // Started after the download, so that only the next command is timed.
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(cal.portState(1), QStringLiteral("OPEN"));
    // A resync that waits for quiet takes 300 ms at least.
    QVERIFY2(clock.elapsed() < 250, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(toQt(sent(peer)), (QStringList{":COEFF:GET? FACTORY P1_OPEN", ":PORT? 1"}));
}

void TestSerialCal::switchConfirmedOnlyByItsAnswer_data()
{
    // The peer gives `answer` to the switch and `readBack` to a query. commands shows whether the
    // query was made at all.
    QTest::addColumn<QByteArray>("answer");    // to the switching command
    QTest::addColumn<QByteArray>("readBack");  // to ":PORT? 1"; empty: never asked for
    QTest::addColumn<bool>("confirmed");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("error");        // the last error signal; empty: none

    const QStringList once{":PORT 1 OPEN"};
    const QStringList checked{":PORT 1 OPEN", ":PORT? 1"};
    QTest::newRow("ok") << QByteArray("OK\r\n") << QByteArray() << true << once << QString();
    // Remains of a table are passed over until the real answer comes, and that may be in lower
    // case. It confirms the switch without a query.
    QTest::newRow("ok-after-table-tail") << QByteArray("0.5 0.1 0.2\r\nEND\r\nok\r\n") << QByteArray() << true << once
                                         << QString();
    // A leftover table line is no answer, whatever follows in time.
    QTest::newRow("table-line-only") << QByteArray("0.5 0.1 0.2\r\n") << QByteArray() << false << once << "Quellix serial read timeout";
    // An answer that is neither OK nor ERROR settles nothing, so the port is asked for its state
    // and that report decides.
    QTest::newRow("other-answer-port-reads-open") << QByteArray("DONE\r\n") << QByteArray("OPEN\r\n") << true << checked
                                                  << QString();
    QTest::newRow("other-answer-port-reads-none") << QByteArray("DONE\r\n") << QByteArray("NONE\r\n") << false << checked
                                                  << "Quellix answered 'DONE' to :PORT 1 OPEN and reports port 1 as 'NONE'";
    // The module's answer is put in as it came, never read as a placeholder.
    QTest::newRow("answer-holding-placeholders") << QByteArray("BUSY %1%3\r\n") << QByteArray("NONE\r\n") << false
                                                 << checked << "Quellix answered 'BUSY %1%3' to :PORT 1 OPEN and reports port 1 as 'NONE'";
    // ERROR is final: the state is not asked for.
    QTest::newRow("error") << QByteArray("ERROR\r\n") << QByteArray() << false << once << "Quellix returned ERROR for :PORT 1 OPEN";
}

void TestSerialCal::switchConfirmedOnlyByItsAnswer()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, readBack);
    QFETCH(bool, confirmed);
    QFETCH(QStringList, commands);
    QFETCH(QString, error);
    PtyPeer peer([answer, readBack](const std::string &line, PtyPeer &p) {
        // The question mark in the prefix tells the query from the switch, as both begin with
        // :PORT.
        p.send((line.rfind(":PORT?", 0) == 0 ? readBack : answer).toStdString());
    });
    SerialCal cal;
    QVERIFY(openOn(peer, cal));
    // A switch never confirmed is waited out for a tenth of the module's time-out.
    cal.setTimeouts(ModuleTimeouts().scaled(0.1, 0.1));
    QCOMPARE(cal.setPort(1, QStringLiteral("OPEN")), confirmed);
    QCOMPARE(toQt(sent(peer)), commands);
    // A confirmed switch leaves no error, and an unconfirmed one always says why.
    QCOMPARE(errors.isEmpty(), confirmed);
    // For an empty list the index is -1, and value() then gives an empty string, which is what the
    // data has for "none".
    QCOMPARE(errors.value(errors.size() - 1), error);
}

void TestSerialCal::endlessLineIsCut()
{
    // 10 MB without a line feed, ending in what would parse as a row: the line is dropped
    // whole, once, and the next line is read as it is.
    PtyPeer peer([](const std::string &, PtyPeer &p) {
        p.send(std::string(10 * 1000 * 1000, 'x'));
        p.send(" 1 2 3\r\nOPEN\r\n");
    });
    SerialCal cal;
    QVERIFY(openOn(peer, cal));
    // The cut line counts as an empty reply, so command() returns without waiting for its end, and
    // the message below is the only sign of it.
    QCOMPARE(cal.command(QStringLiteral("*IDN?"), 2000), QString(""));
    QCOMPARE(errors, QStringList{QStringLiteral("Quellix line longer than %1 bytes dropped").arg(SerialCal::kMaxLineBytes)});
    // The rest of the cut line reads as empty lines, never as data.
    QByteArray line;
    // Empty lines are skipped until data comes. A null line means a time-out and ends the loop,
    // and the count of 20 bounds it should the empty lines never stop.
    for (int n = 0; n < 20 && (line = cal.readLine(2000)).isEmpty() && !line.isNull(); ++n) {
    }
    QCOMPARE(line, QByteArray("OPEN"));
    QCOMPARE(errors.size(), 1);
}

void TestSerialCal::endlessLineInTable()
{
    // A cut line in a table stream is dropped; the rows around it count.
    PtyPeer peer([](const std::string &, PtyPeer &p) {
        // The middle row is a 2 followed by zeros, three times the longest line allowed. If a
        // piece of it were read as a row, the table would have a third row or be refused.
        p.send("1 0 0\r\n2" + std::string(3 * SerialCal::kMaxLineBytes, '0') + " 0 0\r\n3 0 0\r\nEND\r\n");
    });
    SerialCal cal;
    QVERIFY(openOn(peer, cal));
    const CoefTable table = cal.readCoefficients(QStringLiteral("FACTORY"), QStringLiteral("P1_OPEN"));
    // Dropping a line does not spoil the table: the rows at 1 and 3 GHz are still in order, and
    // the single message tells of the gap.
    QCOMPARE(table, (CoefTable{{1e9, 0, 0}, {3e9, 0, 0}}));
    QCOMPARE(errors, QStringList{QStringLiteral("Quellix line longer than %1 bytes dropped").arg(SerialCal::kMaxLineBytes)});
}

void TestSerialCal::stopWhileSilentMidLine()
{
    // The module sends a row and half of the next, then nothing: a stop still ends the
    // download within a stop poll, not after the stream's 30 s line wait.
    PtyPeer peer([](const std::string &, PtyPeer &p) {
        p.send("1 0 0\r\n");
        p.pause(50);
        p.send("2 0");
    });
    SerialCal cal;
    QVERIFY(openOn(peer, cal));
    QElapsedTimer clock;
    clock.start();
    // By 200 ms the half row sent after 50 ms has long arrived, so the stop falls while the reader
    // waits for the rest of a line.
    cal.setStopCheck([&clock] { return clock.elapsed() >= 200; });
    bool complete = true;
    const CoefTable table = cal.readCoefficients(QStringLiteral("FACTORY"), QStringLiteral("P1_OPEN"),
                                                 SerialCal::RowProgress(), &complete);
    // One poll may just have begun when the check turns true; the second is allowance for the work
    // around it.
    QVERIFY2(clock.elapsed() < 200 + 2 * SerialCal::kStopPollMs, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!complete);
    // The complete first row is given up too, as the stream never reached END.
    QVERIFY(table.isEmpty());
}

QTEST_GUILESS_MAIN(TestSerialCal)
#include "tst_serialcal.moc"
