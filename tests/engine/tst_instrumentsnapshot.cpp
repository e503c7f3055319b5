/*
 * Drives capture and restore of one channel's instrument settings against a SettingsPeer, which
 * answers queries from a map of texts and keeps the lines it receives. In the typical case a link
 * is opened to the peer, a snapshot is captured, the peer's values are changed as a run would
 * change them, and a SettingsRestoreGuard then goes out of scope, which writes the differences
 * back and closes the link. The received lines show both the order and the exact text of what was
 * sent. Capture must come before the change, and the log is cleared in between wherever only the
 * release is to be judged.
 */
#include "engine/dialect.h"
#include "engine/instrumentsnapshot.h"
#include "link/scpi.h"

#include "settingspeer.h"
#include "tests/support/testnet.h"

#include <QtTest>

#include <memory>

namespace {

// The peers in this file are built on this address and connect() opens the same one, so the two
// uses have to stay in step.
const QString kAddress = testAddress(30, 1);

using Settings = std::map<std::string, std::string>;

// Channel 2 of an instrument of the other dialect, as found before a run.
Settings channel2()
{
    // Each key is the full query text, question mark included, and each value is the reply to it.
    // The active channel is 1 although channel 2 is the one captured, so a full restore has to
    // bring window 1 back. The map sorts its keys, so the order the tests expect can only come
    // from the code that asks.
    return {
        {":SENS2:FREQ:STAR?", "300000"}, {":SENS2:FREQ:STOP?", "8500000000"},
        {":SENS2:SWE:POIN?", "201"},     {":SENS2:BAND:RES?", "1000"},
        {":SENS2:CORR:STAT?", "0"},      {":TRIG:SOUR?", "INT"},
        {":INIT2:CONT?", "1"},           {":TRIG:SCOP?", "ALL"},
        {":SERV:CHAN:ACTIVE?", "1"},     {":CALC2:PAR:COUN?", "3"},
        {":CALC2:PAR1:DEF?", "S21"},     {":SENS2:CORR:TYPE1?", "SOLT2,1,2"},
    };
}

// What a run leaves behind on channel 2 before the release.
void touchAsARun(SettingsPeer &peer)
{
    // Each value set here differs from the one in channel2(), since a restore skips settings that
    // still match and an equal value would leave its write untested. :SENS2:CORR:TYPE1? stays as
    // it was, because the release is not expected to write it.
    peer.set(":SENS2:FREQ:STAR?", "1000000");
    peer.set(":SENS2:FREQ:STOP?", "3000000000");
    peer.set(":SENS2:SWE:POIN?", "11");
    peer.set(":SENS2:BAND:RES?", "10");
    peer.set(":SENS2:CORR:STAT?", "1");
    peer.set(":TRIG:SOUR?", "MAN");
    peer.set(":INIT2:CONT?", "0");
    peer.set(":TRIG:SCOP?", "ACT");
    peer.set(":CALC2:PAR:COUN?", "1");
    peer.set(":CALC2:PAR1:DEF?", "S22");
    peer.set(":SERV:CHAN:ACTIVE?", "2");
}

// Keeps the lines that are not queries, in their order: ":TRIG:SOUR?" is dropped and ":TRIG:SOUR
// INT" is kept. An empty line counts as a write, and testing for it first also keeps back() from
// being called on an empty string.
std::vector<std::string> writesOnly(const std::vector<std::string> &lines)
{
    std::vector<std::string> writes;
    for (const std::string &l : lines)
        if (l.empty() || l.back() != '?')
            writes.push_back(l);
    return writes;
}

// Converts to the type of the expected lists, for which QCOMPARE can name the first entry that
// differs.
QStringList toList(const std::vector<std::string> &lines)
{
    QStringList out;
    for (const std::string &l : lines)
        out << QString::fromStdString(l);
    return out;
}

} // namespace

// The class holds no state: each test makes its own peer and link, so the cases do not depend on
// each other. A slot ending in _data fills the rows for the slot of the same name.
class TestInstrumentSnapshot : public QObject
{
    Q_OBJECT

private slots:
    void captureAsksInOrder_data();
    void captureAsksInOrder();
    void replyForms_data();
    void replyForms();
    void captureLeavesUnfitRepliesUnrecorded();
    void restoreSettingComparesTrimmedAndExact_data();
    void restoreSettingComparesTrimmedAndExact();
    void releaseRestoresInOrderAndCloses_data();
    void releaseRestoresInOrderAndCloses();
    void completedRunKeepsCorrection();
    void writeDroppedByTheLinkIsNotRestored();
    void traceDefinitionComparedWithoutCase();
    void siglentReleaseUsesItsDialect();
    void invalidSnapshotOnlyCloses();

private:
    // Returns null unless the link came up as a raw socket, so callers check the result before
    // using it. The tests declare the peer before the link, which means the link is destroyed
    // first and its peer is still there at that moment.
    std::unique_ptr<Scpi> connect(SettingsPeer &peer)
    {
        auto link = std::make_unique<Scpi>();
        // No SICL-LAN name and a VXI-11 attempt that cannot link leave the raw socket.
        if (!link->open(kAddress, QString(), QString(),
                        static_cast<quint16>(peer.port()), 500)
            || link->currentTransport() != ScpiTransport::RawSocket)
            return nullptr;
        return link;
    }
};

void TestInstrumentSnapshot::captureAsksInOrder_data()
{
    QTest::addColumn<bool>("siglent");
    QTest::addColumn<QStringList>("queries");
    QTest::newRow("other-dialect")
        << false
        << QStringList{":SENS2:FREQ:STAR?", ":SENS2:FREQ:STOP?", ":SENS2:SWE:POIN?",
                       ":SENS2:BAND:RES?",  ":SENS2:CORR:STAT?", ":TRIG:SOUR?",
                       ":INIT2:CONT?",      ":TRIG:SCOP?",       ":SERV:CHAN:ACTIVE?",
                       ":CALC2:PAR:COUN?",  ":CALC2:PAR1:DEF?",  ":SENS2:CORR:TYPE1?"};
    // This dialect puts no channel number in the :INIT and :CALC queries, and it asks for neither
    // trigger scope, active channel, trace count nor correction type.
    QTest::newRow("siglent")
        << true
        << QStringList{":SENS2:FREQ:STAR?", ":SENS2:FREQ:STOP?", ":SENS2:SWE:POIN?",
                       ":SENS2:BAND:RES?",  ":SENS2:CORR:STAT?", ":TRIG:SOUR?",
                       ":INIT:CONT?",       ":CALC:PAR1:DEF?"};
}

void TestInstrumentSnapshot::captureAsksInOrder()
{
    QFETCH(bool, siglent);
    QFETCH(QStringList, queries);
    // The two keys without a channel number let one map serve both dialects. S11 under
    // :CALC:PAR1:DEF? differs from S21 under :CALC2:PAR1:DEF?, so the captured definition shows
    // which of the two was asked.
    Settings settings = channel2();
    settings[":INIT:CONT?"] = "1";
    settings[":CALC:PAR1:DEF?"] = "S11";
    SettingsPeer peer(kAddress.toStdString(), settings);
    auto link = connect(peer);
    QVERIFY(link);
    // Anything sent while the link was opened is dropped here, so the comparison below covers the
    // capture alone.
    peer.clearReceived();

    const InstrumentSnapshot s = InstrumentSnapshot::capture(*link, 2, dialectFor(siglent));
    QCOMPARE(toList(peer.received()), queries);
    QVERIFY(s.valid);
    QCOMPARE(s.siglent, siglent);
    QCOMPARE(s.freqStop, QStringLiteral("8500000000"));
    QCOMPARE(s.trigSource, QStringLiteral("INT"));
    QCOMPARE(s.trace1Def, siglent ? QStringLiteral("S11") : QStringLiteral("S21"));
    // Fields whose query the dialect does not have stay empty, which a restore takes as nothing
    // recorded.
    QCOMPARE(s.corrType, siglent ? QString() : QStringLiteral("SOLT2,1,2"));
    QCOMPARE(s.trigScope, siglent ? QString() : QStringLiteral("ALL"));
}

void TestInstrumentSnapshot::replyForms_data()
{
    // The form travels as an int, a type QtTest columns take without a metatype declaration, and
    // is cast back in replyForms().
    QTest::addColumn<int>("form");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("fits");
    const int number = int(SettingForm::Number);
    const int count = int(SettingForm::Count);
    const int boolean = int(SettingForm::Boolean);
    const int source = int(SettingForm::TriggerSource);
    const int scope = int(SettingForm::TriggerScope);
    const int trace = int(SettingForm::Trace);
    QTest::newRow("number") << number << "+3.00000000000E+05" << true;
    // Qt's own number parsing accepts "nan", so a successful conversion is not enough for a reply
    // to fit.
    QTest::newRow("number-nan") << number << "nan" << false;
    QTest::newRow("number-word") << number << "INT" << false;
    QTest::newRow("number-empty") << number << "" << false;
    QTest::newRow("count") << count << " 201 " << true;
    // A count may come in exponent form as long as its value is whole: this one is 201, while 2.5
    // and 0 are refused. 1e308 is finite but far beyond an int, so it is refused too.
    QTest::newRow("count-exponent") << count << "+2.01000000000E+002" << true;
    QTest::newRow("count-fraction") << count << "2.5" << false;
    QTest::newRow("count-zero") << count << "0" << false;
    QTest::newRow("count-huge") << count << "1e308" << false;
    QTest::newRow("boolean-digit") << boolean << "+1" << true;
    QTest::newRow("boolean-word") << boolean << "off" << true;
    // The form of a number is no obstacle in itself, but 1000 is not a boolean value.
    QTest::newRow("boolean-number") << boolean << "+1.00000000000E+03" << false;
    QTest::newRow("source") << source << "man" << true;
    QTest::newRow("source-number") << source << "0" << false;
    // ALL is a word of the trigger scope and INT one of the trigger source. Each is refused for
    // the other form, which is how a reply that belongs to another query gets noticed.
    QTest::newRow("source-other-word") << source << "ALL" << false;
    QTest::newRow("scope") << scope << "ACT" << true;
    QTest::newRow("scope-source-word") << scope << "INT" << false;
    // A definition fits in either case and with quotes around it, but a bare word such as ERROR or
    // a plain number does not.
    QTest::newRow("trace") << trace << "s21" << true;
    QTest::newRow("trace-quoted") << trace << "\"S12\"" << true;
    QTest::newRow("trace-error") << trace << "ERROR" << false;
    QTest::newRow("trace-number") << trace << "201" << false;
}

void TestInstrumentSnapshot::replyForms()
{
    QFETCH(int, form);
    QFETCH(QString, reply);
    QFETCH(bool, fits);
    QCOMPARE(replyFitsForm(SettingForm(form), reply), fits);
}

void TestInstrumentSnapshot::captureLeavesUnfitRepliesUnrecorded()
{
    // Replies shifted by one query, as a link out of step would deliver them.
    Settings settings = channel2();
    // "0" is what :SENS2:CORR:STAT? answers and "S21" is what :CALC2:PAR1:DEF? answers. Both are
    // sound replies to a neighbouring query and can only be told apart by the form expected here.
    settings[":TRIG:SOUR?"] = "0";
    settings[":CALC2:PAR:COUN?"] = "S21";
    SettingsPeer peer(kAddress.toStdString(), settings);
    auto link = connect(peer);
    QVERIFY(link);

    const InstrumentSnapshot s = InstrumentSnapshot::capture(*link, 2, dialectFor(false));
    // Two unfit replies do not spoil the snapshot: it stays valid, their fields are left empty so
    // that no wrong text is written back later, and the other settings are kept.
    QVERIFY(s.valid);
    QVERIFY(s.trigSource.isEmpty());
    QVERIFY(s.traceCount.isEmpty());
    QCOMPARE(s.ifbw, QStringLiteral("1000"));
    using Entry = QPair<QString, QString>;
    // The refused replies are listed in the order of the queries, each with the text that came.
    QCOMPARE(s.unrecorded, (QVector<Entry>{{":TRIG:SOUR?", "0"}, {":CALC2:PAR:COUN?", "S21"}}));
    // The correction state was recorded properly, so the search passes over it and returns the
    // trace count. With no match, as in the next check, the result is an empty pair.
    QCOMPARE(s.firstUnrecorded({":SENS2:CORR:STAT?", ":CALC2:PAR:COUN?"}), Entry(":CALC2:PAR:COUN?", "S21"));
    QCOMPARE(s.firstUnrecorded({":SENS2:CORR:STAT?"}), Entry());
}

void TestInstrumentSnapshot::restoreSettingComparesTrimmedAndExact_data()
{
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QStringList>("lines");
    // With nothing recorded not even the query is sent.
    QTest::newRow("nothing-recorded") << QString() << "MAN" << QStringList{};
    QTest::newRow("unchanged") << "INT" << "INT" << QStringList{":TRIG:SOUR?"};
    QTest::newRow("blanks-around-record") << "  INT " << "INT" << QStringList{":TRIG:SOUR?"};
    // Only blanks are ignored in the comparison. A difference in case counts as a change, and the
    // recorded text is written as it stands.
    QTest::newRow("case-differs-is-written")
        << "int" << "INT" << QStringList{":TRIG:SOUR?", ":TRIG:SOUR int"};
    // Trimming serves the comparison only. The write carries the record unchanged, hence two
    // blanks: one separates the command from its value, the other belongs to " INT".
    QTest::newRow("changed-written-as-recorded")
        << " INT" << "MAN" << QStringList{":TRIG:SOUR?", ":TRIG:SOUR  INT"};
    // An empty reply cannot show that the setting is unchanged, so the record is written.
    QTest::newRow("no-reply-writes-again")
        << "INT" << "" << QStringList{":TRIG:SOUR?", ":TRIG:SOUR INT"};
}

void TestInstrumentSnapshot::restoreSettingComparesTrimmedAndExact()
{
    QFETCH(QString, saved);
    QFETCH(QString, current);
    QFETCH(QStringList, lines);
    SettingsPeer peer(kAddress.toStdString(), {{":TRIG:SOUR?", current.toStdString()}});
    auto link = connect(peer);
    QVERIFY(link);
    peer.clearReceived();
    restoreSetting(*link, QStringLiteral(":TRIG:SOUR?"), saved);
    link->query(QStringLiteral("*SYNC?")); // the peer has seen everything before this
    QStringList got = toList(peer.received());
    // The last line is the *SYNC? that was sent only for the wait, not by restoreSetting().
    got.removeLast();
    QCOMPARE(got, lines);
}

void TestInstrumentSnapshot::releaseRestoresInOrderAndCloses_data()
{
    QTest::addColumn<QString>("activeChannel"); // as the instrument gives it
    QTest::newRow("decimal") << "1";
    // The reply is used as a number, not as text: "+1.00000000000E+00" has to lead to
    // :DISP:WIND1:ACT just as "1" does.
    QTest::newRow("exponent-form-names-the-same-window") << "+1.00000000000E+00";
}

void TestInstrumentSnapshot::releaseRestoresInOrderAndCloses()
{
    QFETCH(QString, activeChannel);
    Settings settings = channel2();
    settings[":SERV:CHAN:ACTIVE?"] = activeChannel.toStdString();
    SettingsPeer peer(kAddress.toStdString(), settings);
    auto link = connect(peer);
    QVERIFY(link);
    // The snapshot has to be taken before touchAsARun(), or the run's values would be recorded as
    // the ones to put back.
    const InstrumentSnapshot s = InstrumentSnapshot::capture(*link, 2, dialectFor(false));
    touchAsARun(peer);
    peer.clearReceived();
    { SettingsRestoreGuard guard(*link, s, 2); }
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000); // every line has arrived

    QCOMPARE(link->currentTransport(), ScpiTransport::NotConnected);
    // The order is part of what is checked: sweep settings first, then continuous sweep and
    // trigger, then the traces, with the count set back to 3 before trace 1 is defined. The
    // correction state follows these, and the window is activated last.
    const QStringList expected{":SENS2:FREQ:STAR 300000", ":SENS2:FREQ:STOP 8500000000",
                               ":SENS2:SWE:POIN 201",     ":SENS2:BAND:RES 1000",
                               ":INIT2:CONT 1",           ":TRIG:SOUR INT",
                               ":TRIG:SCOP ALL",          ":CALC2:PAR:COUN 3",
                               ":CALC2:PAR1:DEF S21",     ":SENS2:CORR:STAT 0",
                               ":DISP:WIND1:ACT"};
    QCOMPARE(toList(writesOnly(peer.received())), expected);
    // The peer's stored values are compared as well, which shows that the writes took effect and
    // were not merely sent.
    for (const auto &kv : channel2())
        if (kv.first != ":SERV:CHAN:ACTIVE?") // set by the window command, not by this text
            QCOMPARE(QString::fromStdString(peer.value(kv.first)),
                     QString::fromStdString(kv.second));
}

void TestInstrumentSnapshot::completedRunKeepsCorrection()
{
    SettingsPeer peer(kAddress.toStdString(), channel2());
    auto link = connect(peer);
    QVERIFY(link);
    const InstrumentSnapshot s = InstrumentSnapshot::capture(*link, 2, dialectFor(false));
    touchAsARun(peer);
    peer.clearReceived();
    {
        SettingsRestoreGuard guard(*link, s, 2);
        guard.setCompleted(true);
    }
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000); // every line has arrived
    const QStringList lines = toList(peer.received());
    // After a completed run the correction stays on as the run left it. The guard neither asks for
    // its state nor writes it, while the other settings still go back.
    QVERIFY(!lines.contains(QStringLiteral(":SENS2:CORR:STAT?")));
    QVERIFY(!lines.contains(QStringLiteral(":SENS2:CORR:STAT 0")));
    QVERIFY(lines.contains(QStringLiteral(":SENS2:FREQ:STAR 300000")));
    QCOMPARE(peer.value(":SENS2:CORR:STAT?"), std::string("1"));
}

// The restore's last write is handed over and the connection drops before the instrument acts
// on it: no later answer confirms it, so it is reported as left, not as put back.
void TestInstrumentSnapshot::writeDroppedByTheLinkIsNotRestored()
{
    SettingsPeer peer(kAddress.toStdString(), channel2());
    auto link = connect(peer);
    QVERIFY(link);
    const InstrumentSnapshot s = InstrumentSnapshot::capture(*link, 2, dialectFor(false));
    touchAsARun(peer);
    // The window command is the last line of a restore, so no query follows it whose answer could
    // prove that it arrived.
    peer.dropAt(":DISP:WIND1:ACT");
    RestoreReport report;
    {
        SettingsRestoreGuard guard(*link, s, 2);
        guard.setTouched();
        // Calling restore() directly gives the report, which a guard that merely goes out of scope
        // has no way to return.
        report = guard.restore(SettingsRestoreGuard::Reopen(), true);
    }
    QCOMPARE(peer.value(":SENS2:FREQ:STAR?"), std::string("300000")); // the writes before it went through
    // The "1" is the active channel captured before the run, not the 2 that touchAsARun() set. The
    // line thus tells the user which value to put back by hand.
    QCOMPARE(report.left, QStringList{":SERV:CHAN:ACTIVE not read back, found 1"});
    QVERIFY(!report.why.isEmpty());
}

void TestInstrumentSnapshot::traceDefinitionComparedWithoutCase()
{
    Settings settings = channel2();
    // Recorded as "s21" and later read as "S21". Unlike the trigger source, where "int" against
    // "INT" causes a write, a trace definition is compared without regard to case.
    settings[":CALC2:PAR1:DEF?"] = "s21";
    SettingsPeer peer(kAddress.toStdString(), settings);
    auto link = connect(peer);
    QVERIFY(link);
    const InstrumentSnapshot s = InstrumentSnapshot::capture(*link, 2, dialectFor(false));
    peer.set(":CALC2:PAR1:DEF?", "S21");
    peer.clearReceived();
    { SettingsRestoreGuard guard(*link, s, 2); }
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000); // every line has arrived
    // Only queries: everything still shows as recorded, the definition in another case.
    QCOMPARE(toList(writesOnly(peer.received())), QStringList{});
    QVERIFY(toList(peer.received()).contains(QStringLiteral(":CALC2:PAR1:DEF?")));
}

void TestInstrumentSnapshot::siglentReleaseUsesItsDialect()
{
    SettingsPeer peer(kAddress.toStdString(), {{":SENS1:FREQ:STAR?", "1e6"},
                                 {":SENS1:FREQ:STOP?", "2e9"},
                                 {":SENS1:SWE:POIN?", "101"},
                                 {":SENS1:BAND:RES?", "100"},
                                 {":SENS1:CORR:STAT?", "1"},
                                 {":TRIG:SOUR?", "BUS"},
                                 {":INIT:CONT?", "0"},
                                 {":CALC:PAR1:DEF?", "S11"}});
    auto link = connect(peer);
    QVERIFY(link);
    const InstrumentSnapshot s = InstrumentSnapshot::capture(*link, 1, dialectFor(true));
    // Only these four settings change, so the four sweep settings are queried, found equal and not
    // written.
    peer.set(":SENS1:CORR:STAT?", "0");
    peer.set(":TRIG:SOUR?", "INT");
    peer.set(":INIT:CONT?", "1");
    peer.set(":CALC:PAR1:DEF?", "S21");
    peer.clearReceived();
    { SettingsRestoreGuard guard(*link, s, 1); }
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000); // every line has arrived
    QCOMPARE(toList(writesOnly(peer.received())),
             (QStringList{":INIT:CONT 0", ":TRIG:SOUR BUS", ":CALC:PAR1:DEF S11",
                          ":SENS1:CORR:STAT 1"}));
    // This runs over queries as well as writes: the dialect has no trigger scope or active
    // channel, so neither may even be asked for.
    for (const std::string &line : peer.received())
        QVERIFY2(line.find("SCOP") == std::string::npos && line.find("ACTIVE") == std::string::npos,
                 line.c_str());
}

void TestInstrumentSnapshot::invalidSnapshotOnlyCloses()
{
    SettingsPeer peer(kAddress.toStdString(), channel2());
    auto link = connect(peer);
    QVERIFY(link);
    InstrumentSnapshot s;
    // A field is filled while valid keeps its default, so a release that went by the fields alone
    // would send something. Here the log has to stay empty, without so much as a query.
    s.freqStart = QStringLiteral("1");
    peer.clearReceived();
    { SettingsRestoreGuard guard(*link, s, 2); }
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000); // every line has arrived
    QCOMPARE(link->currentTransport(), ScpiTransport::NotConnected);
    QVERIFY(peer.received().empty());
}

QTEST_GUILESS_MAIN(TestInstrumentSnapshot)
#include "tst_instrumentsnapshot.moc"
