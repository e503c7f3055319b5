// The bench's SCPI engine in-process: parsing, dialects, configurations, settings
// read back as written, array uploads, correction plumbing, faults, control channel.

#include "sim/core/bench.h"
#include "sim/core/controlchannel.h"
#include "sim/core/linesplitter.h"
#include "sim/core/modulemodel.h"
#include "sim/core/moduleserver.h"
#include "sim/core/scpiparse.h"
#include "sim/core/scpisession.h"

#include <QElapsedTimer>
#include <QtTest>

#include <thread>

#include <map>
#include <memory>
#include <sstream>

using namespace sim;

namespace {

// An unknown preset ends the program through qFatal. QVERIFY cannot be used here because it
// returns without a value, and this function has to return a configuration.
VnaConfig preset(const std::string &name)
{
    VnaConfig cfg;
    std::string err;
    if (!presetConfig(name, &cfg, &err))
        qFatal("%s", err.c_str());
    return cfg;
}

// One bench with one SCPI session on it. The helpers turn a Response into plain text, so that a
// test can compare silence, a dropped connection and an empty reply as three different strings.
struct Rig
{
    explicit Rig(const std::string &name) : bench(preset(name)), session(bench) {}
    explicit Rig(const VnaConfig &cfg) : bench(cfg), session(bench) {}

    // Reply text, or "<none>" when the bench stays silent.
    std::string q(const std::string &cmd)
    {
        // The drop flag is looked at first, so a reply that was cut short also reads as "<drop>".
        // A test that needs the partial text has to call session.handle itself.
        Response r = session.handle(cmd);
        if (r.drop)
            return "<drop>";
        return r.hasReply ? r.text : std::string("<none>");
    }
    // Sends a command that must stay unanswered. A failed check returns from this helper only: the
    // test is marked as failed, but its next statements still run. A refused setting is silent
    // too, so passing here does not prove that the value was accepted.
    void w(const std::string &cmd)
    {
        Response r = session.handle(cmd);
        QVERIFY2(!r.hasReply && !r.drop, cmd.c_str());
    }
    std::vector<cplx> trace(const std::string &cmd)
    {
        std::vector<double> v;
        const std::string text = q(cmd);
        if (!parseNumberList(text, &v) || v.size() % 2)
            return {};
        std::vector<cplx> out;
        for (std::size_t k = 0; k + 1 < v.size(); k += 2)
            out.emplace_back(v[k], v[k + 1]);
        return out;
    }

    // Members are constructed in the order of declaration, and the session is built on the bench,
    // so the bench has to stay first. Destruction runs the other way round and ends the session
    // before the bench.
    Bench bench;
    ScpiSession session;
};

// A list of n numbers has n - 1 commas, so callers add one. A sweep of 201 complex points is 402
// numbers and 401 commas.
int commas(const std::string &s)
{
    return static_cast<int>(std::count(s.begin(), s.end(), ','));
}

// Builds one upload line. Channel 1, term ED, ports 1 and 1 and the single value 1 + 0i give
// ":SENS1:CORR:COEF ED,1,1,1.000000000e+00,0.000000000e+00".
std::string coefCommand(int ch, const std::string &term, int i, int j, const std::vector<cplx> &v)
{
    std::string cmd = ":SENS" + std::to_string(ch) + ":CORR:COEF " + term + "," + std::to_string(i)
        + "," + std::to_string(j);
    // A finite double printed with %.9e takes at most 17 characters, as in -1.234567890e+100. Two
    // of them with their commas need 36 and the terminator, so the buffer does not truncate.
    char buf[64];
    for (const cplx &c : v) {
        std::snprintf(buf, sizeof buf, ",%.9e,%.9e", c.real(), c.imag());
        cmd += buf;
    }
    return cmd;
}

} // namespace

// Qt Test calls the private slots in the order they are declared. A slot whose name ends in _data
// fills a table first, and the slot of the same name without that ending then runs once for each
// row, fetching the columns by name.
class TestSimEngine : public QObject
{
    Q_OBJECT

private slots:
    void headersMatchInAnyForm_data();
    void headersMatchInAnyForm();
    void numberLists_data();
    void numberLists();
    void lineSplitting_data();
    void lineSplitting();

    void surveyReplies_data();
    void surveyReplies();
    void settingsReadBackAsWritten_data();
    void settingsReadBackAsWritten();
    void hiddenTracesComeBack();
    void badSettingsAreRefusedAndQueued();

    void genericReadsTrace1OfLastSweep();
    void siglentReadsAnyParameterDirectly();
    void readingsDifferUnlessFrozen();

    void arrayUploadStoresValues();
    void arrayUploadRejectsMalformed_data();
    void arrayUploadRejectsMalformed();
    void trueTermsCorrectTheChannel();

    void faults_data();
    void faults();
    void slowSweepMakesOpcWait();
    void dropIsOneShot();
    void silenceAtIgnoresOneCommand();
    void cutAtSendsHalfAReplyThenCloses();
    void holdWaitsForRelease_data();
    void holdWaitsForRelease();
    void moduleOneShotFaults_data();
    void moduleOneShotFaults();
    void moduleFaultsReachTheModule();
    void replyRuleIsForQueriesOnly();

    void commandLogKeepsOrderAndTransport();
    void controlChannel();
    void jsonConfig();
};

// The expected path is the short upper-case form with the numbers taken out. In these rows a word
// is cut to four letters, or to three where the fourth is a vowel: FREQUENCY becomes FREQ, ACTIVE
// becomes ACT and DATA becomes DAT.
void TestSimEngine::headersMatchInAnyForm_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("query");
    QTest::addColumn<int>("suffix0");
    QTest::addColumn<QString>("args");
    QTest::newRow("short") << ":SENS2:FREQ:STAR?" << "SENS:FREQ:STAR" << true << 2 << "";
    QTest::newRow("long-lower") << "sense2:frequency:start?" << "SENS:FREQ:STAR" << true << 2 << "";
    QTest::newRow("no-colon-no-suffix") << "SENS:SWE:POIN?" << "SENS:SWE:POIN" << true << 0 << "";
    QTest::newRow("args-trimmed") << ":CALC1:PAR1:DEF   S21 " << "CALC:PAR:DEF" << false << 1 << "S21";
    QTest::newRow("active-long") << ":SERV:CHAN:ACTIVE?" << "SERV:CHAN:ACT" << true << 0 << "";
    QTest::newRow("xaxis") << ":CALC3:DATA:XAXIS?" << "CALC:DAT:XAX" << true << 3 << "";
    QTest::newRow("common") << "*idn?" << "*IDN" << true << 0 << "";
    QTest::newRow("method-suffix") << ":SENS1:CORR:COEF:METH:SOLT2 1,2" << "SENS:CORR:COEF:METH:SOLT"
                                   << false << 1 << "1,2";
}

void TestSimEngine::headersMatchInAnyForm()
{
    QFETCH(QString, line);
    QFETCH(QString, path);
    QFETCH(bool, query);
    QFETCH(int, suffix0);
    QFETCH(QString, args);
    const ScpiCommand c = parseScpi(line.toStdString());
    QCOMPARE(QString::fromStdString(c.path()), path);
    QCOMPARE(c.query, query);
    // A header without a number on its first word must give 0 here, which is how the rows tell "no
    // suffix" from channel 1.
    QCOMPARE(c.suffix(0, 0), suffix0);
    QCOMPARE(QString::fromStdString(c.args), args);
}

void TestSimEngine::numberLists_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("count");
    QTest::addColumn<double>("last");
    QTest::newRow("printf-e") << "1.000000000e+00,-2.5e-03" << true << 2 << -2.5e-3;
    QTest::newRow("blanks-and-plus") << " +1 , 2 ,3" << true << 3 << 3.0;
    QTest::newRow("three-digit-exponent") << "1e+100,1e-100" << true << 2 << 1e-100;
    // Empty text counts as a valid list of no numbers, while an empty part next to a comma makes
    // the whole list invalid. Replies without data depend on the first, malformed uploads on the
    // second.
    QTest::newRow("empty") << "" << true << 0 << 0.0;
    QTest::newRow("trailing-comma") << "1,2," << false << 0 << 0.0;
    QTest::newRow("empty-part") << "1,,2" << false << 0 << 0.0;
    QTest::newRow("word") << "1,abc" << false << 0 << 0.0;
    QTest::newRow("decimal-comma-locale-text") << "1;5" << false << 0 << 0.0;
}

void TestSimEngine::numberLists()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(int, count);
    QFETCH(double, last);
    std::vector<double> v;
    QCOMPARE(parseNumberList(text.toStdString(), &v), ok);
    // Contents are compared for accepted lists only, so the count and last columns of the refused
    // rows are mere fillers.
    if (ok) {
        QCOMPARE(static_cast<int>(v.size()), count);
        // Calling back() on an empty vector is undefined, and the row with empty text gets this
        // far with a count of 0.
        if (count)
            QCOMPARE(v.back(), last);
    }
}

void TestSimEngine::lineSplitting_data()
{
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("pending");
    QTest::newRow("two-in-one") << QStringList{"*IDN?\nSERV:PORT:COUN?\n"}
                                << QStringList{"*IDN?", "SERV:PORT:COUN?"} << 0;
    QTest::newRow("split-bytes") << QStringList{"*I", "D", "N?", "\n"} << QStringList{"*IDN?"} << 0;
    // The carriage return ends one piece and the line feed starts the next, so the splitter can
    // drop the return only once the line feed has arrived.
    QTest::newRow("crlf") << QStringList{"A\r\nB\r", "\n"} << QStringList{"A", "B"} << 0;
    // The B has no line end yet. It is not handed out as a line and remains as one pending byte.
    QTest::newRow("partial-kept") << QStringList{"A\nB"} << QStringList{"A"} << 1;
    QTest::newRow("empty-line") << QStringList{"\n\nX\n"} << QStringList{"", "", "X"} << 0;
    QTest::newRow("lone-cr-inside") << QStringList{"A\rB\n"} << QStringList{"A\rB"} << 0;
}

void TestSimEngine::lineSplitting()
{
    QFETCH(QStringList, pieces);
    QFETCH(QStringList, lines);
    QFETCH(int, pending);
    LineSplitter s;
    QStringList got;
    std::string line;
    // Lines are drained after each piece, as a reader of a socket would do, so partial input has
    // to survive between a failed next and the following feed.
    for (const QString &p : pieces) {
        s.feed(p.toStdString());
        while (s.next(&line))
            got << QString::fromStdString(line);
    }
    QCOMPARE(got, lines);
    QCOMPARE(static_cast<int>(s.pending()), pending);
}

void TestSimEngine::surveyReplies_data()
{
    QTest::addColumn<QString>("preset");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("reply");
    QTest::newRow("generic-idn") << "generic-2port" << "*IDN?"
                                 << "Kestrel Bench Instruments,KVN-4420,SIM0001,1.0.3";
    QTest::newRow("siglent-idn") << "siglent-2port" << "*IDN?" << "Siglent,NVX-2040,SIM0002,2.1.0";
    QTest::newRow("ports") << "generic-4port" << "SERV:PORT:COUN?" << "4";
    QTest::newRow("ports-empty") << "generic-noportcount" << "SERV:PORT:COUN?" << "";
    QTest::newRow("layout-1") << "generic-2port" << ":DISP:SPL?" << "D1";
    QTest::newRow("layout-2ch") << "generic-2ch" << ":DISP:SPL?" << "D12";
    QTest::newRow("active") << "siglent-probe-gap" << ":SERV:CHAN:ACTIVE?" << "2";
    QTest::newRow("trace-count") << "generic-2port" << ":CALC1:PAR:COUN?" << "2";
    QTest::newRow("trace-2") << "generic-2port" << ":CALC1:PAR2:DEF?" << "S21";
    QTest::newRow("trace-ch2") << "generic-2ch" << ":CALC2:PAR1:DEF?" << "S22";
    QTest::newRow("trace-beyond-count") << "generic-2port" << ":CALC1:PAR3:DEF?" << "<none>";
    QTest::newRow("port-5-trace") << "generic-noportcount" << ":CALC1:PAR3:DEF?" << "S51";
    QTest::newRow("corr-type") << "generic-2port" << ":SENS1:CORR:TYPE1?" << "NONE";
    QTest::newRow("corr-type-ports") << "generic-corrtype" << ":SENS1:CORR:TYPE1?" << "SOLT2,1,2";
    // One quoted string lists the traces of both channels as name and parameter pairs. The query
    // carries no channel number and still covers channel 2.
    QTest::newRow("catalogue") << "siglent-2ch" << ":CALC:PAR:CAT?"
                               << "\"CH1_TR1,S11,CH1_TR2,S21,CH1_TR3,S12,CH1_TR4,S22,CH2_TR1,S21\"";
    QTest::newRow("points-ch2") << "generic-2ch" << ":SENS2:SWE:POIN?" << "101";
    QTest::newRow("ifbw-ch2") << "generic-2ch" << ":SENS2:BAND:RES?" << "100";
    QTest::newRow("start-ch2") << "generic-2ch" << ":SENS2:FREQ:STAR?" << "1000000000";
    QTest::newRow("stop") << "generic-2port" << ":SENS1:FREQ:STOP?" << "6000000000";
    QTest::newRow("sweep-time-ch2") << "generic-2ch" << ":SENS2:SWE:TIME?" << "0.05";
    // Without a number the query goes to the active channel, which is 2 in this preset. Channel 1
    // is silent there, as the next row shows, so a fixed default of 1 would fail.
    QTest::newRow("no-suffix-is-active") << "siglent-probe-gap" << ":SENS:SWE:POIN?" << "201";
    QTest::newRow("probe-silent") << "siglent-probe-gap" << ":SENS1:SWE:POIN?" << "<none>";
    QTest::newRow("probe-answers") << "siglent-probe-gap" << ":SENS2:SWE:POIN?" << "201";
    QTest::newRow("no-channel-3") << "siglent-2ch" << ":SENS3:SWE:POIN?" << "<none>";
    QTest::newRow("selftest-corr") << "generic-2port" << "SENS1:CORR:STAT?" << "0";
    QTest::newRow("unknown-query") << "generic-2port" << ":SENS1:FOO?" << "<none>";
    QTest::newRow("opc") << "generic-2port" << "*OPC?" << "1";
}

void TestSimEngine::surveyReplies()
{
    QFETCH(QString, preset);
    QFETCH(QString, query);
    QFETCH(QString, reply);
    // Queries change nothing a later row reads, so the rows share one bench per preset
    // (building the module's tables is the slow part of a bench).
    static std::map<QString, std::unique_ptr<Rig>> rigs;
    // The first use of a preset inserts a null pointer, which the next lines fill. The reference
    // stays valid when other presets are added, because map entries do not move.
    std::unique_ptr<Rig> &r = rigs[preset];
    if (!r)
        r = std::make_unique<Rig>(preset.toStdString());
    QCOMPARE(QString::fromStdString(r->q(query.toStdString())), reply);
}

void TestSimEngine::settingsReadBackAsWritten_data()
{
    QTest::addColumn<QString>("preset");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("value");
    const char *const dialects[] = {"generic-2ch", "siglent-2ch"};
    for (const char *p : dialects) {
        // The row name combines dialect and setting, for example "generic-2ch/start". Its
        // temporary string may die after the call because newRow keeps its own copy.
        auto row = [p](const char *name, const char *query, const char *value) {
            QTest::newRow((std::string(p) + "/" + name).c_str()) << p << query << value;
        };
        row("start", ":SENS2:FREQ:STAR?", "2500000000");
        // Comparison is by text, so a frequency with a fraction has to come back in plain
        // notation, with no exponent and no padding zeros.
        row("start-fraction", ":SENS1:FREQ:STAR?", "12345678.9");
        row("stop", ":SENS1:FREQ:STOP?", "3000000000");
        row("points", ":SENS2:SWE:POIN?", "1601");
        row("ifbw", ":SENS1:BAND:RES?", "10000");
        row("ifbw-fraction", ":SENS1:BAND:RES?", "0.5");
        row("corr", ":SENS1:CORR:STAT?", "1");
        row("trig-source", ":TRIG:SOUR?", "MAN");
        row("init-cont-ch", ":INIT2:CONT?", "0");
        row("init-cont", ":INIT:CONT?", "0");
        row("scope", ":TRIG:SCOP?", "ACT");
        row("trace-count", ":CALC1:PAR:COUN?", "1");
        row("trace-def-ch", ":CALC2:PAR1:DEF?", "S12");
        row("trace-def", ":CALC:PAR1:DEF?", "S22");
        row("sweep-time", ":SENS1:SWE:TIME?", "0.125");
    }
}

void TestSimEngine::settingsReadBackAsWritten()
{
    QFETCH(QString, preset);
    QFETCH(QString, query);
    QFETCH(QString, value);
    // Each row puts its setting back (and checks that it did), so rows share a bench.
    static std::map<QString, std::unique_ptr<Rig>> rigs;
    std::unique_ptr<Rig> &shared = rigs[preset];
    if (!shared)
        shared = std::make_unique<Rig>(preset.toStdString());
    Rig &r = *shared;
    const std::string q = query.toStdString();
    // The value before the change is kept as text, just as the bench printed it, so that the later
    // write tests whether the bench accepts its own output.
    const std::string recorded = r.q(q);
    QVERIFY(recorded != "<none>");
    // Dropping the final question mark turns the query into the matching setting:
    // ":SENS1:FREQ:STAR?" becomes ":SENS1:FREQ:STAR".
    const std::string set = q.substr(0, q.size() - 1);
    r.w(set + " " + value.toStdString());
    // A mismatch leaves the function here, before the old value is written back, so later rows on
    // the same bench may then fail as a consequence. Look at the first failing row of a preset
    // first.
    QCOMPARE(QString::fromStdString(r.q(q)), value);
    // What a client recorded and writes back reads as it did before.
    r.w(set + " " + recorded);
    QCOMPARE(r.q(q), recorded);
    // Refused settings only leave an entry in the error queue, so an empty queue is the proof that
    // both writes were accepted.
    QCOMPARE(r.q("SYST:ERR?"), std::string("0,\"No error\""));
}

// Lowering the trace count hides trace 2 but has to keep its definition. Raising the count again
// must bring S21 back, and once trace 1 is restored the settings dump must equal the one taken at
// the start.
void TestSimEngine::hiddenTracesComeBack()
{
    Rig r("generic-2port");
    const std::vector<std::string> before = r.bench.settingsDump();
    r.w(":CALC1:PAR:COUN 1");
    QCOMPARE(r.q(":CALC1:PAR2:DEF?"), std::string("<none>"));
    r.w(":CALC1:PAR1:DEF S22");
    r.w(":CALC1:PAR:COUN 2");
    r.w(":CALC1:PAR1:DEF S11");
    QCOMPARE(r.q(":CALC1:PAR2:DEF?"), std::string("S21"));
    QCOMPARE(r.bench.settingsDump(), before);
    r.w(":CALC1:PAR:COUN 3");
    // Trace 3 has not been defined by anyone here, so this pins down its starting parameter.
    QCOMPARE(r.q(":CALC1:PAR3:DEF?"), std::string("S11"));
}

// Each bad command must be swallowed without a reply, leave the settings as they were and add one
// entry to the error queue. The list mixes values out of range, a fraction where a whole number is
// needed, unknown words, a port that a two-port bench lacks, and a missing window and channel.
void TestSimEngine::badSettingsAreRefusedAndQueued()
{
    Rig r("generic-2port");
    const std::vector<std::string> before = r.bench.settingsDump();
    const char *const bad[] = {":SENS1:SWE:POIN 0", ":SENS1:SWE:POIN 1.5", ":SENS1:FREQ:STAR abc",
                               ":TRIG:SOUR FOO", ":CALC1:PAR1:DEF S31", ":CALC1:PAR1:DEF X11",
                               ":SENS1:CORR:STAT 2", ":DISP:WIND5:ACT", ":SENS9:SWE:POIN 11"};
    for (const char *cmd : bad)
        r.w(cmd);
    QCOMPARE(r.bench.settingsDump(), before);
    int errors = 0;
    // Reading the queue removes an entry, so the number of reads before "No error" is the number
    // of errors. The limit of 100 stops the loop if the queue does not run empty.
    while (r.q("SYST:ERR?") != "0,\"No error\"" && errors < 100)
        ++errors;
    QCOMPARE(errors, static_cast<int>(std::size(bad)));
    // The long form in lower case is accepted, but the short upper-case form is what reads back.
    r.w(":TRIG:SOUR manual");
    QCOMPARE(r.q(":TRIG:SOUR?"), std::string("MAN"));
}

void TestSimEngine::genericReadsTrace1OfLastSweep()
{
    Rig r("generic-2port");
    ModuleModel &m = r.bench.module();
    // With the manual source a sweep happens only on TRIG:SING. The checks below need that,
    // because they compare readings before and after a module switch.
    r.w(":TRIG:SOUR MAN");
    r.w(":CALC1:PAR1:DEF S11");
    m.setState(1, PortPresentation{PortPresentation::Short, 0});
    r.w("TRIG:SING");
    QCOMPARE(r.q("*OPC?"), std::string("1"));
    const std::vector<cplx> shortRead = r.trace(":SENS1:DATA:CORR? S11");
    QCOMPARE(static_cast<int>(shortRead.size()), 201);

    // The module switches, but without a trigger trace 1 still holds the old sweep.
    m.setState(1, PortPresentation{PortPresentation::Open, 0});
    // Exact equality is meant: repeated reads of a held sweep must return the same numbers,
    // measurement noise included.
    QCOMPARE(r.trace(":SENS1:DATA:CORR? S11"), shortRead);
    r.w("TRIG:SING");
    const std::vector<cplx> openRead = r.trace(":SENS1:DATA:CORR? S11");
    // An ideal short reflects -1 and an ideal open +1, about 2 apart at low frequency. The limit
    // of 0.5 leaves room for the error terms that uncorrected readings still contain.
    QVERIFY(std::abs(openRead[0] - shortRead[0]) > 0.5);

    // The query's parameter does not choose the data: trace 1 does.
    QCOMPARE(r.trace(":SENS1:DATA:CORR? S21"), openRead);
    // The new definition is followed by a trigger, so the reading compared below comes from a
    // sweep taken with S21 on trace 1.
    r.w(":CALC1:PAR1:DEF S21");
    r.w("TRIG:SING");
    const std::vector<cplx> s21 = r.trace(":SENS1:DATA:CORR? S11");
    QVERIFY(std::abs(s21[0] - openRead[0]) > 1e-3);

    // Scope ACT sweeps only the active channel.
    Rig two("generic-2ch");
    two.w(":TRIG:SOUR MAN");
    two.w(":TRIG:SCOP ACT");
    two.w(":DISP:WIND1:ACT");
    two.w("TRIG:SING");
    const std::vector<cplx> ch2Before = two.trace(":SENS2:DATA:CORR? S22");
    two.bench.module().setState(2, PortPresentation{PortPresentation::Short, 0});
    two.w("TRIG:SING");
    QVERIFY(std::abs(two.trace(":SENS2:DATA:CORR? S22")[0] - ch2Before[0]) > 1e-3);
    two.bench.module().setState(2, PortPresentation{PortPresentation::Open, 0});
    two.w("TRIG:SING");
    QVERIFY(std::abs(two.trace(":SENS2:DATA:CORR? S22")[0] - ch2Before[0]) > 1e-3);
}

// This dialect picks the data by the parameter in the query, not by what trace 1 shows. A
// parameter the bench cannot deliver gives an empty reply, not silence.
void TestSimEngine::siglentReadsAnyParameterDirectly()
{
    Rig r("siglent-1port");
    QCOMPARE(commas(r.q(":SENS1:DATA:CORR? S11")) + 1, 2 * 201);
    QCOMPARE(commas(r.q(":SENS1:DATA:CORR? S21")) + 1, 2 * 201);
    QCOMPARE(r.q(":SENS1:DATA:CORR? S31"), std::string());

    Rig s21("siglent-2port-s21only");
    QCOMPARE(s21.q(":SENS1:DATA:CORR? S11"), std::string());
    QCOMPARE(commas(s21.q(":SENS1:DATA:CORR? S21")) + 1, 2 * 201);

    // A direct read follows the module at once.
    ModuleModel &m = r.bench.module();
    m.setState(1, PortPresentation{PortPresentation::Short, 0});
    // There is no trigger between the switch and the read, unlike in the generic test, so the
    // value has to be measured at the moment of the query.
    const cplx shortRead = r.trace(":SENS1:DATA:CORR? S11")[0];
    m.setState(1, PortPresentation{PortPresentation::Open, 0});
    QVERIFY(std::abs(r.trace(":SENS1:DATA:CORR? S11")[0] - shortRead) > 0.5);

    const std::string axis = r.q(":SENS1:FREQ:DATA?");
    QCOMPARE(commas(axis) + 1, 201);
    QVERIFY(axis.rfind("10000000,", 0) == 0);
    // The text ",6000000000" is 11 characters long. The size check comes first because size() - 11
    // would wrap around for a shorter reply.
    QVERIFY(axis.size() > 14 && axis.compare(axis.size() - 11, 11, ",6000000000") == 0);
}

void TestSimEngine::readingsDifferUnlessFrozen()
{
    Rig r("generic-2port");
    const std::vector<cplx> a = r.trace(":SENS1:DATA:CORR? S11");
    const std::vector<cplx> b = r.trace(":SENS1:DATA:CORR? S11");
    QCOMPARE(a.size(), b.size());
    // Two reads of an unchanged state must differ, yet by less than 1e-12. That is small enough
    // not to disturb the tolerances of the other tests, and enough to tell a live reading from a
    // frozen one.
    QVERIFY(a[0] != b[0]);
    QVERIFY(std::abs(a[0] - b[0]) < 1e-12);

    std::string err;
    QVERIFY(r.bench.setFault("frozen", "1", &err));
    // The first read after the switch is the one that is kept. It must then survive the module's
    // change to a short, and clearing the fault must reveal the short without further commands.
    const std::vector<cplx> f1 = r.trace(":SENS1:DATA:CORR? S11");
    r.bench.module().setState(1, PortPresentation{PortPresentation::Short, 0});
    QCOMPARE(r.trace(":SENS1:DATA:CORR? S11"), f1);
    QVERIFY(r.bench.clearFault("frozen", &err));
    QVERIFY(std::abs(r.trace(":SENS1:DATA:CORR? S11")[0] - f1[0]) > 0.5);
}

void TestSimEngine::arrayUploadStoresValues()
{
    Rig r("generic-2port");
    std::vector<cplx> values;
    // The imaginary part stays negative up to the last point, where it is -0.5 + 0.3 = -0.2, so a
    // point takes 16 + 17 characters. Over 10001 points that is about 330000, which is where the
    // length check below comes from.
    for (int k = 0; k < 10001; ++k)
        values.emplace_back(1.0 + k * 1e-4, -0.5 + k * 3e-5);
    r.w(":SENS1:CORR:COEF:METH:SOLT2 1,2");
    const std::string cmd = coefCommand(1, "ET", 2, 1, values);
    QVERIFY(cmd.size() > 300000);
    r.w(cmd);
    // A single value next to an array of 10001 is accepted: arrays are stored as sent, and their
    // lengths are not compared at this stage.
    r.w(coefCommand(1, "ED", 1, 1, {cplx(1, 0)}));
    std::vector<cplx> stored;
    QVERIFY(r.bench.calibrationArray(1, "ET,2,1", &stored));
    QCOMPARE(stored.size(), values.size());
    // Steps of 1000 visit the first and the last of the 10001 values, so a lost beginning or a cut
    // end is noticed.
    for (std::size_t k = 0; k < values.size(); k += 1000) {
        // Ten significant digits are written, which rounds by at most 5e-10 of the value. The
        // limit of 1e-9 is therefore met only if no further precision is lost on the way.
        QVERIFY(std::abs(stored[k].real() - values[k].real()) <= 1e-9 * std::abs(values[k].real()));
        QVERIFY(std::abs(stored[k].imag() - values[k].imag()) <= 1e-9 * std::abs(values[k].imag()));
    }
    QVERIFY(r.bench.calibrationArray(1, "ED,1,1", &stored));
    QCOMPARE(stored, std::vector<cplx>{cplx(1, 0)});
    // Uploading arrays alone does not change the reported type; it turns from NONE to SOLT2 with
    // COEF:SAVE. Correction stays off even then, as ENABLED 0 in the report shows.
    QCOMPARE(r.q(":SENS1:CORR:TYPE1?"), std::string("NONE"));
    r.w(":SENS1:CORR:COEF:SAVE");
    QCOMPARE(r.q(":SENS1:CORR:TYPE1?"), std::string("SOLT2,1,2"));
    const std::vector<std::string> report = r.bench.calibrationReport(1);
    QCOMPARE(report.front(), std::string("METHOD SOLT2 PORTS 1,2 SAVED 1 ENABLED 0"));
    // One heading line and one line for each stored array, here ET and ED.
    QCOMPARE(report.size(), std::size_t(3));

    // A new method starts a new upload.
    r.w(":SENS1:CORR:COEF:METH:THRU 2,1");
    // The report has shrunk to its heading, so the arrays of the earlier method are gone. The
    // ports keep the order in which they were given, 2 before 1.
    QCOMPARE(r.bench.calibrationReport(1), std::vector<std::string>{"METHOD THRU PORTS 2,1 SAVED 0 ENABLED 0"});
}

void TestSimEngine::arrayUploadRejectsMalformed_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("array");
    // Without a method there is no upload to add to, so a well-formed array is refused as well.
    QTest::newRow("no-method") << "" << ":SENS1:CORR:COEF ED,1,1,1,0";
    QTest::newRow("odd-count") << ":SENS1:CORR:COEF:METH:SOLT1 1" << ":SENS1:CORR:COEF ED,1,1,1,0,1";
    QTest::newRow("bad-term") << ":SENS1:CORR:COEF:METH:SOLT1 1" << ":SENS1:CORR:COEF EQ,1,1,1,0";
    QTest::newRow("port-3") << ":SENS1:CORR:COEF:METH:SOLT1 1" << ":SENS1:CORR:COEF ED,3,1,1,0";
    QTest::newRow("no-values-comma") << ":SENS1:CORR:COEF:METH:SOLT1 1" << ":SENS1:CORR:COEF ED,1,1";
    QTest::newRow("garbage-value") << ":SENS1:CORR:COEF:METH:SOLT1 1" << ":SENS1:CORR:COEF ED,1,1,1,x";
    // Here the method line itself is at fault, one port for a two-port method, so no array
    // follows. The next row names a port the bench does not have.
    QTest::newRow("solt-port-count") << ":SENS1:CORR:COEF:METH:SOLT2 1" << "";
    QTest::newRow("solt-port-range") << ":SENS1:CORR:COEF:METH:SOLT1 3" << "";
}

void TestSimEngine::arrayUploadRejectsMalformed()
{
    QFETCH(QString, method);
    QFETCH(QString, array);
    Rig r("generic-2port");
    if (!method.isEmpty())
        r.w(method.toStdString());
    if (!array.isEmpty())
        r.w(array.toStdString());
    std::vector<cplx> stored;
    QVERIFY(!r.bench.calibrationArray(1, "ED,1,1", &stored));
    // Silence would pass the helper's own check, so the queue has to show that the command was
    // refused and not merely ignored.
    QVERIFY(r.q("SYST:ERR?") != "0,\"No error\"");
}

void TestSimEngine::trueTermsCorrectTheChannel()
{
    // Uploading the bench's own true terms must give back what the module presents.
    Rig r("siglent-2port");
    std::vector<double> axis;
    QVERIFY(r.bench.channelAxis(1, &axis));
    const ChannelPhysics *ph = r.bench.physicsOf(1);
    QVERIFY(ph);
    // Evaluates one term at each point of the sweep axis, so the arrays have the length the
    // channel needs.
    auto terms = [&](auto fn) {
        std::vector<cplx> v;
        for (double f : axis)
            v.push_back(fn(f));
        return v;
    };
    r.w(":SENS1:CORR:COEF:METH:SOLT2 1,2");
    for (int p = 1; p <= 2; ++p) {
        r.w(coefCommand(1, "ED", p, p, terms([&](double f) { return ph->ed(p, f); })));
        r.w(coefCommand(1, "ES", p, p, terms([&](double f) { return ph->es(p, f); })));
        r.w(coefCommand(1, "ER", p, p, terms([&](double f) { return ph->er(p, f); })));
    }
    for (int i = 1; i <= 2; ++i)
        for (int j = 1; j <= 2; ++j)
            if (i != j) {
                // The command names the receiving port first, while the physics object takes the
                // driving port first. EL,2,1 is therefore filled from ph->el(1, 2, f), and ET
                // follows the same rule.
                r.w(coefCommand(1, "EL", i, j, terms([&](double f) { return ph->el(j, i, f); })));
                r.w(coefCommand(1, "ET", i, j, terms([&](double f) { return ph->et(j, i, f); })));
                r.w(coefCommand(1, "EX", i, j, terms([](double) { return cplx(0, 0); })));
            }
    r.w(":SENS1:CORR:COEF:SAVE");
    r.w(":SENS1:CORR:STAT 1");

    // The harness's own comparison agrees: every array is its true term to the written digits.
    const std::vector<std::string> cmp = r.bench.compareWithTrueTerms(1);
    // Three terms for each of two ports and three for each of two directions: 6 + 6 = 12.
    QCOMPARE(cmp.size(), std::size_t(12));
    for (const std::string &line : cmp) {
        std::istringstream in(line);
        std::string key;
        std::size_t n = 0;
        // Starting at 1 makes a line without numbers fail. When the first of the two reads fails,
        // the stream stays in its failed state and worstRel keeps its 1.
        double worstAbs = 1, worstRel = 1;
        in >> key >> n >> worstAbs >> worstRel;
        QVERIFY2(n == axis.size() && worstAbs < 1e-8 && worstRel < 1e-8, line.c_str());
    }

    ModuleModel &m = r.bench.module();
    // Port 1 is connected through to port 2, so the corrected readings can be compared with the
    // four parameters of that through. Elements 0 and 1 of the array serve as S11 and S21.
    m.setState(1, PortPresentation{PortPresentation::Through, 2});
    const std::vector<cplx> s21 = r.trace(":SENS1:DATA:CORR? S21");
    const std::vector<cplx> s11 = r.trace(":SENS1:DATA:CORR? S11");
    QCOMPARE(s21.size(), axis.size());
    double worst21 = 0, worst11 = 0;
    for (std::size_t k = 0; k < axis.size(); ++k) {
        const std::array<cplx, 4> t = m.through(1, 2, axis[k]);
        worst11 = std::max(worst11, std::abs(s11[k] - t[0]));
        worst21 = std::max(worst21, std::abs(s21[k] - t[1]));
    }
    // %.9e arrays: the correction is good to the written digits.
    QVERIFY2(worst21 < 1e-7, std::to_string(worst21).c_str());
    // The reflection is checked as well because it depends on the load match, which a transmission
    // check alone would test less sharply.
    QVERIFY2(worst11 < 1e-7, std::to_string(worst11).c_str());

    // Terms swapped between the pair's directions show up in the comparison.
    r.w(coefCommand(1, "ET", 2, 1, terms([&](double f) { return ph->et(2, 1, f); })));
    // Three values cannot be laid over the sweep axis, so the comparison has to report the count
    // and "mismatch" instead of deviations.
    r.w(coefCommand(1, "EL", 1, 2, std::vector<cplx>(3, cplx(0, 0))));
    for (const std::string &line : r.bench.compareWithTrueTerms(1)) {
        // The blank after the key is part of the prefix, so a longer key that begins alike would
        // not match. It also makes 7 the offset of the first number.
        if (line.rfind("ET,2,1 ", 0) == 0) {
            std::istringstream in(line.substr(7));
            std::size_t n = 0;
            // These start at 0, the failing side of the check below, so a line whose numbers
            // cannot be read does not pass as a large deviation.
            double worstAbs = 0, worstRel = 0;
            in >> n >> worstAbs >> worstRel;
            QVERIFY2(worstRel > 1e-3, line.c_str());
        }
        if (line.rfind("EL,1,2 ", 0) == 0)
            QCOMPARE(line, std::string("EL,1,2 3 mismatch"));
    }

    // Correction off: raw data again, far from the actual standard.
    r.w(":SENS1:CORR:STAT 0");
    const std::vector<cplx> raw = r.trace(":SENS1:DATA:CORR? S21");
    QVERIFY(std::abs(raw[0] - m.through(1, 2, axis[0])[1]) > 1e-2);
}

// A fault is written as a name or as name=value. Two replies are placeholders: "<data>" stands for
// a long number list and "<idn>" for the identification recorded before the fault was set.
void TestSimEngine::faults_data()
{
    QTest::addColumn<QString>("preset");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("reply");
    QTest::newRow("empty-idn") << "generic-2port" << "empty-idn" << "*IDN?" << "";
    // No value is given, so this row fixes the default of 4 seconds, seen through the sweep time
    // query.
    QTest::newRow("slow-sweep-time") << "generic-2port" << "slow-sweep" << ":SENS1:SWE:TIME?" << "4";
    QTest::newRow("out-of-range") << "generic-2ch" << "out-of-range" << ":SENS2:FREQ:STOP?" << "12000000000";
    QTest::newRow("out-of-range-value") << "generic-2port" << "out-of-range=9.5e9" << ":SENS1:FREQ:STOP?"
                                        << "9500000000";
    QTest::newRow("s21-only-s11") << "siglent-2port" << "s21-only=1" << ":SENS1:DATA:CORR? S11" << "";
    // The value 1 is a channel number. S11 on channel 2 must still return data, so the limit does
    // not spread over the bench.
    QTest::newRow("s21-only-other-ch") << "siglent-2ch" << "s21-only=1" << ":SENS2:DATA:CORR? S11" << "<data>";
    QTest::newRow("silence-all") << "generic-2port" << "silence" << "*IDN?" << "<none>";
    // The text is looked for inside the command without regard to case: "swe:poin" matches
    // ":SENS1:SWE:POIN?".
    QTest::newRow("silence-match") << "generic-2port" << "silence=swe:poin" << ":SENS1:SWE:POIN?" << "<none>";
    QTest::newRow("silence-other") << "generic-2port" << "silence=swe:poin" << "*IDN?" << "<idn>";
    QTest::newRow("error-all") << "generic-2port" << "error" << ":SENS1:FREQ:STAR?" << "ERROR";
    QTest::newRow("error-match") << "generic-2port" << "error=TYPE1" << ":SENS1:CORR:TYPE1?" << "ERROR";
    QTest::newRow("drop-on") << "generic-2port" << "drop-on=:CORR:COEF" << ":SENS1:CORR:COEF ED,1,1,1,0"
                             << "<drop>";
    QTest::newRow("drop-after-1") << "generic-2port" << "drop-after=1" << "*IDN?" << "<drop>";
    QTest::newRow("reply-match") << "generic-2port" << "reply=swe:time?=>1e9" << ":SENS1:SWE:TIME?" << "1e9";
    QTest::newRow("reply-empty") << "generic-2port" << "reply=:TRIG:SOUR?=>" << ":TRIG:SOUR?" << "";
    QTest::newRow("reply-other") << "generic-2port" << "reply=swe:time?=>1e9" << "*IDN?" << "<idn>";
    // The value after the arrow is a length and a pattern. "ab," is repeated and cut at 10
    // characters, which gives three full copies and one more "a".
    QTest::newRow("long-reply") << "generic-2port" << "long-reply=xaxis?=>10:ab," << ":CALC1:DATA:XAXIS?" << "ab,ab,ab,a";
}

void TestSimEngine::faults()
{
    QFETCH(QString, preset);
    QFETCH(QString, fault);
    QFETCH(QString, command);
    QFETCH(QString, reply);
    Rig r(preset.toStdString());
    // Taken before the fault is set. Counting faults start from the moment they are set, so this
    // query does not use up the one command of drop-after=1.
    const std::string idn = r.q("*IDN?");
    const std::string faultText = fault.toStdString();
    // Only the first equals sign separates name and value. "reply=swe:time?=>1e9" splits into
    // "reply" and "swe:time?=>1e9", which leaves the arrow intact.
    const std::size_t eq = faultText.find('=');
    std::string err;
    QVERIFY2(r.bench.setFault(faultText.substr(0, eq), eq == std::string::npos ? "" : faultText.substr(eq + 1), &err),
             err.c_str());
    const std::string got = r.q(command.toStdString());
    if (reply == "<data>")
        QVERIFY(commas(got) > 100);
    else if (reply == "<idn>")
        QCOMPARE(got, idn);
    else
        QCOMPARE(QString::fromStdString(got), reply);
    // Clearing "all" has to succeed even when a one-shot fault such as drop-on has already removed
    // itself.
    QVERIFY(r.bench.clearFault("all", &err));
    QVERIFY(r.q("*IDN?") == idn);
}

void TestSimEngine::slowSweepMakesOpcWait()
{
    Rig r("generic-2port");
    std::string err;
    QVERIFY(r.bench.setFault("slow-sweep", "5", &err));
    QElapsedTimer t;
    t.start();
    QCOMPARE(r.q("*OPC?"), std::string("1"));
    QVERIFY(t.elapsed() < 2500); // nothing triggered: no wait for a 5 s sweep
    QVERIFY(r.bench.setFault("slow-sweep", "0.4", &err));
    // The trigger starts the sweep that *OPC? then has to wait for. The limit of 390 ms for a
    // sweep of 400 ms allows for timer rounding.
    r.w("TRIG:SING");
    t.restart();
    QCOMPARE(r.q("*OPC?"), std::string("1"));
    QVERIFY(t.elapsed() >= 390);
}

// The rule's pattern has no question mark and so would fit the setting as well as the query. The
// setting must still be carried out, and only the query may get the canned reply.
void TestSimEngine::replyRuleIsForQueriesOnly()
{
    Rig r("generic-2port");
    std::string err;
    QVERIFY(r.bench.setFault("reply", ":TRIG:SOUR=>EXT", &err));
    // A value without an arrow is refused, and the rule set before stays in force, since the query
    // below still answers EXT.
    QVERIFY(!r.bench.setFault("reply", "no arrow", &err));
    r.w(":TRIG:SOUR BUS"); // the setting still works
    QCOMPARE(r.q(":TRIG:SOUR?"), std::string("EXT"));
    QVERIFY(r.bench.clearFault("reply", &err));
    QCOMPARE(r.q(":TRIG:SOUR?"), std::string("BUS"));
}

void TestSimEngine::dropIsOneShot()
{
    Rig r("generic-2port");
    std::string err;
    // The count includes the dropped command itself: two replies get through and the third command
    // loses the connection. The fourth works again because the fault removes itself once it has
    // fired.
    QVERIFY(r.bench.setFault("drop-after", "3", &err));
    QCOMPARE(r.q("*IDN?").empty(), false);
    QCOMPARE(r.q("*IDN?").empty(), false);
    QCOMPARE(r.q("*IDN?"), std::string("<drop>"));
    QVERIFY(r.q("*IDN?") != "<drop>");
    QVERIFY(r.bench.faults().empty());
}

void TestSimEngine::cutAtSendsHalfAReplyThenCloses()
{
    Rig r("generic-2port");
    std::string err;
    QVERIFY(r.bench.setFault("cut-at", "2", &err));
    QVERIFY(r.q("*IDN?") != "<drop>");
    // The session is called directly because the q helper would return "<drop>" and hide the part
    // of the reply that was sent.
    Response cut = r.session.handle(":SENS1:SWE:POIN?");
    QVERIFY(cut.drop && cut.hasReply);
    QCOMPARE(cut.text, std::string("20")); // of "201"
    QVERIFY(r.bench.faults().empty());
    QCOMPARE(r.q(":SENS1:SWE:POIN?"), std::string("201"));
    // A setting is carried out before the connection goes.
    QVERIFY(r.bench.setFault("cut-at", "1", &err));
    cut = r.session.handle(":TRIG:SOUR BUS");
    // A setting has no reply to cut, so only the drop is left. The query after it proves that the
    // value was stored all the same.
    QVERIFY(cut.drop && !cut.hasReply);
    QCOMPARE(r.q(":TRIG:SOUR?"), std::string("BUS"));
}

void TestSimEngine::silenceAtIgnoresOneCommand()
{
    Rig r("generic-2port");
    std::string err;
    QVERIFY(r.bench.setFault("silence-at", "2", &err));
    QVERIFY(r.q("*IDN?") != "<none>");
    r.w(":TRIG:SOUR BUS"); // the second command: ignored, so it changes nothing
    // INT is the source the bench started with. The same setting sent again below takes effect, so
    // exactly one command was lost.
    QCOMPARE(r.q(":TRIG:SOUR?"), std::string("INT"));
    QVERIFY(r.bench.faults().empty());
    r.w(":TRIG:SOUR BUS");
    QCOMPARE(r.q(":TRIG:SOUR?"), std::string("BUS"));
}

void TestSimEngine::holdWaitsForRelease_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("value"); // names the second of two commands, never the first
    QTest::newRow("by count") << "hold-at" << "2";
    // The question mark keeps this text from matching ":TRIG:SOUR BUS", so the hold starts at the
    // query, as it does in the row that counts to 2.
    QTest::newRow("by text") << "hold-on" << "trig:sour?";
}

void TestSimEngine::holdWaitsForRelease()
{
    QFETCH(QString, fault);
    QFETCH(QString, value);
    Rig r("generic-2port");
    std::string err;
    QVERIFY(r.bench.setFault(fault.toStdString(), value.toStdString(), &err));
    QVERIFY(!r.bench.isHolding());
    r.w(":TRIG:SOUR BUS");
    std::string reply;
    // A held command blocks its caller until release, so it needs a thread of its own. On the
    // test's thread the call would wait for a release that comes later in the same function.
    std::thread client([&] { reply = r.q(":TRIG:SOUR?"); });
    QElapsedTimer t;
    t.start();
    // Waits until the bench reports the hold, for at most 5 seconds, so a hold that does not
    // happen fails the test and does not stall it.
    while (!r.bench.isHolding() && t.elapsed() < 5000)
        QThread::msleep(5);
    QVERIFY(r.bench.isHolding());
    QThread::msleep(100);
    QVERIFY(reply.empty()); // still waiting: the command has not taken effect
    r.bench.release();
    // Joining makes the client's write to reply visible to this thread, so the comparison has to
    // come after it.
    client.join();
    QCOMPARE(reply, std::string("BUS"));
    QVERIFY(!r.bench.isHolding());
    QVERIFY(r.bench.faults().empty());
}

void TestSimEngine::moduleOneShotFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("replies"); // to three ":PORT 1 <standard>" lines
    QTest::addColumn<QString>("state");       // port 1 afterwards
    // The second command is refused, so SHORT does not take effect, but the third one does and
    // leaves LOAD. In the next row the third is ignored, and the port stays at SHORT.
    QTest::newRow("error-at") << "error-at=2" << QStringList{"OK", "ERROR", "OK"} << "LOAD";
    QTest::newRow("silent-at") << "module-silent-at=3" << QStringList{"OK", "OK", ""} << "SHORT";
    // The value 0 switches the fault off: the commands are answered normally and the last one
    // decides the state.
    QTest::newRow("off") << "error-at=0" << QStringList{"OK", "OK", "OK"} << "LOAD";
}

void TestSimEngine::moduleOneShotFaults()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, replies);
    QFETCH(QString, state);
    Rig r("generic-2port");
    const QStringList parts = fault.split(QLatin1Char('='));
    std::string err;
    QVERIFY2(r.bench.setFault(parts.at(0).toStdString(), parts.at(1).toStdString(), &err), err.c_str());
    QStringList got;
    for (const char *standard : {"OPEN", "SHORT", "LOAD"}) {
        const auto lines = ModuleServer::respond(r.bench.module(), std::string(":PORT 1 ") + standard);
        // A command the module ignores yields no lines at all, which the table writes as an empty
        // string.
        got << (lines.empty() ? QString() : QString::fromStdString(lines.front()));
    }
    QCOMPARE(got, replies);
    QVERIFY(QString::fromStdString(r.bench.module().describe()).startsWith("1:" + state + " "));
}

// Some fault names belong to the switching module. The bench passes them on, so they appear in the
// module's own fault record and not in the list of the bench.
void TestSimEngine::moduleFaultsReachTheModule()
{
    Rig r("generic-2port");
    std::string err;
    QVERIFY2(r.bench.setFault("stuck", "2", &err), err.c_str());
    QCOMPARE(r.bench.module().faults().stuckPort, 2);
    QVERIFY(r.bench.setFault("module-error", "PORT", &err));
    QCOMPARE(r.bench.module().faults().errorPrefix, std::string("PORT"));
    QVERIFY(r.bench.faults().empty()); // the VNA's own "error" switch stays off
    QVERIFY(r.bench.clearFault("stuck", &err));
    // Port numbers start at 1, so 0 stands for no stuck port.
    QCOMPARE(r.bench.module().faults().stuckPort, 0);
    // A reply rule answers without effect; the module's own replies come back once it is cleared.
    QVERIFY(r.bench.setFault("module-reply", ":port 1=>\x1b[2JOK", &err));
    // The escape character must arrive unchanged, so a client can be tested against control
    // characters in a reply. The state checked next is still NONE, because the rule answers in
    // place of the command.
    QCOMPARE(ModuleServer::respond(r.bench.module(), ":PORT 1 SHORT"), std::vector<std::string>{"\x1b[2JOK"});
    QVERIFY(QString::fromStdString(r.bench.module().describe()).startsWith("1:NONE "));
    QVERIFY(r.bench.clearFault("module-reply", &err));
    QCOMPARE(ModuleServer::respond(r.bench.module(), ":PORT 1 SHORT"), std::vector<std::string>{"OK"});
    QVERIFY(!r.bench.setFault("no-such-fault", "", &err));
    QVERIFY(!err.empty());
}

// Two sessions share one bench and therefore one log. Entries must follow the order of arrival
// across sessions, keep the transport name given to the session, and include commands the bench
// does not know.
void TestSimEngine::commandLogKeepsOrderAndTransport()
{
    Bench bench(preset("generic-2port"));
    ScpiSession raw(bench, "raw");
    ScpiSession vxi(bench, "vxi11");
    raw.handle("*IDN?");
    vxi.handle(":SENS1:SWE:POIN?");
    raw.handle(":BOGUS");
    const std::vector<LogEntry> log = bench.commandLog();
    QCOMPARE(log.size(), std::size_t(3));
    QCOMPARE(log[0].text, std::string("*IDN?"));
    QCOMPARE(log[1].transport, std::string("vxi11"));
    QCOMPARE(log[2].text, std::string(":BOGUS"));
    QCOMPARE(log[0].session, log[2].session);
    QVERIFY(log[0].session != log[1].session);
    QVERIFY(log[0].seq < log[1].seq && log[1].seq < log[2].seq);
}

// A control command returns its lines with the status last: "OK", or a line starting with "ERR ".
// That is why the error checks below look at back() and the counts include one extra line.
void TestSimEngine::controlChannel()
{
    Bench bench(preset("generic-2port"));
    ControlChannel control(bench);
    ScpiSession s(bench);
    using L = std::vector<std::string>;

    QCOMPARE(control.execute("PING"), L{"OK"});
    QCOMPARE(control.execute("FAULT SET frozen=1 slow-sweep=2.5"), L{"OK"});
    // The outer parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    QCOMPARE(control.execute("FAULT LIST"), (L{"frozen=1", "slow-sweep=2.5", "OK"}));
    QCOMPARE(control.execute("FAULT CLEAR frozen"), L{"OK"});
    QCOMPARE(control.execute("FAULT LIST"), (L{"slow-sweep=2.5", "OK"}));
    QVERIFY(control.execute("FAULT SET drop-after=x").back().rfind("ERR ", 0) == 0);
    QVERIFY(control.execute("FAULT SET bogus").back().rfind("ERR ", 0) == 0);

    s.handle("*IDN?");
    s.handle(coefCommand(1, "ED", 1, 1, std::vector<cplx>(100, cplx(0.5, -0.25))));
    const L log = control.execute("LOG");
    QCOMPARE(log.size(), std::size_t(3));
    // The fields are sequence number, transport, session number and the command as sent.
    QCOMPARE(log[0], std::string("1 raw 1 *IDN?"));
    QVERIFY(log[1].size() < 260);
    // Long commands are shortened in the plain log and marked with "...[". LOG FULL returns the
    // whole text, here 100 pairs of 33 characters, which is 3300 before the header is added.
    QVERIFY(log[1].find("...[") != std::string::npos);
    QVERIFY(control.execute("LOG FULL")[1].size() > 3000);
    QCOMPARE(control.execute("LOG COUNT"), (L{"2", "OK"}));
    const L timed = control.execute("LOG TIMES");
    double t1 = -1, t2 = -1;
    // sscanf returns the number of values it stored, and text after the last conversion does not
    // change that. The check therefore covers the sequence number and the time, not the end of the
    // line.
    QCOMPARE(std::sscanf(timed[0].c_str(), "1 %lf raw 1 *IDN?", &t1), 1);
    QCOMPARE(std::sscanf(timed[1].c_str(), "2 %lf raw 1 ", &t2), 1);
    QVERIFY(t1 >= 0 && t2 >= t1);
    QCOMPARE(control.execute("LOG CLEAR"), L{"OK"});
    QCOMPARE(control.execute("LOG COUNT"), (L{"0", "OK"}));

    s.handle(":SENS1:CORR:COEF:METH:SOLT1 1");
    s.handle(":SENS1:CORR:COEF ED,1,1,0.5,-0.25,1e-3,2");
    // Four numbers make two complex values, hence the 2 after the array's key.
    QCOMPARE(control.execute("CAL 1"), (L{"METHOD SOLT1 PORTS 1 SAVED 0 ENABLED 0", "ARRAY ED,1,1 2", "OK"}));
    QCOMPARE(control.execute("ARRAY 1 ED,1,1"),
             (L{"5.0000000000000000e-01,-2.5000000000000000e-01,1.0000000000000000e-03,2.0000000000000000e+00", "OK"}));
    QVERIFY(control.execute("ARRAY 1 ES,1,1").back().rfind("ERR ", 0) == 0);
    QVERIFY(control.execute("CAL 7").back().rfind("ERR ", 0) == 0);

    const L terms = control.execute("TERMS 1 1e9 2e9");
    // Two frequencies, each with three terms for two ports and three for two directions, and the
    // status line: 2 * 12 + 1 = 25.
    QCOMPARE(terms.size(), std::size_t(2 * (3 * 2 + 3 * 2) + 1));
    QVERIFY(terms[0].rfind("1.0000000000000000e+09 ED 1 ", 0) == 0);
    const ChannelPhysics *ph = bench.physicsOf(1);
    QVERIFY(ph);
    int found = 0;
    for (const std::string &l : terms) {
        std::istringstream in(l);
        std::string hz, name, idx;
        double re = 0, im = 0;
        in >> hz >> name >> idx >> re >> im;
        if (hz == "2.0000000000000000e+09" && name == "ET" && idx == "2,1") {
            // Seventeen significant digits bring a double back exactly, so equality is a fair
            // test. The printed index has the receiving port first, and the physics call takes the
            // pair the other way round.
            QCOMPARE(cplx(re, im), ph->et(1, 2, 2e9));
            ++found;
        }
    }
    // Without this count the loop would pass even if no line had matched the frequency, the name
    // and the index.
    QCOMPARE(found, 1);

    const L state = control.execute("STATE");
    QCOMPARE(state.back(), std::string("OK"));
    QVERIFY(std::find(state.begin(), state.end(), "CH1 SWE:POIN 201") != state.end());
    // The whole sweep axis replaces the listed frequencies: 201 points with 12 terms each, and the
    // status line.
    QCOMPARE(control.execute("TERMS 1 AXIS").size(), std::size_t(201 * 12 + 1));
    QCOMPARE(control.execute("COMPARE 1"), (L{"ED,1,1 2 mismatch", "OK"})); // 2 values, 201 points
    QVERIFY(control.execute("COMPARE 2").back().rfind("ERR ", 0) == 0);
    const L axis = control.execute("AXIS 1");
    QVERIFY(axis[0].rfind("1.0000000000000000e+07,", 0) == 0);

    // The words after MODULE go to the module, and the control channel adds its own status after
    // the module's answer.
    const L module = control.execute("MODULE STATE?");
    QCOMPARE(module.back(), std::string("OK"));
    QVERIFY(module.front().find("1:NONE") != std::string::npos);
    QVERIFY(control.execute("NOPE").back().rfind("ERR ", 0) == 0);
}

void TestSimEngine::jsonConfig()
{
    VnaConfig cfg;
    std::string err;
    // The preset gives the starting values and the other keys replace parts of it. The
    // configuration begins as a generic bench and has to end up as a siglent one with a single
    // channel, number 3.
    QVERIFY2(parseConfigJson(R"({"preset": "generic-2port", "dialect": "siglent", "portCount": "",
        "channels": [{"number": 3, "traces": ["s22"], "points": 11, "probe": "zero"}],
        "activeChannel": 3})", &cfg, &err), err.c_str());
    Rig r(cfg);
    QCOMPARE(r.q("*IDN?").find("Siglent"), std::size_t(0));
    QCOMPARE(r.q("SERV:PORT:COUN?"), std::string());
    // The "zero" probe makes the points query answer 0, although the channel has 11 points. The
    // data query below still returns all 22 numbers.
    QCOMPARE(r.q(":SENS3:SWE:POIN?"), std::string("0"));
    QCOMPARE(r.q(":CALC:PAR:CAT?"), std::string("\"CH3_TR1,S22\""));
    QCOMPARE(commas(r.q(":SENS3:DATA:CORR? S22")) + 1, 22);

    // A misspelt key is refused, not skipped, and the message has to name it so that the user can
    // find it.
    QVERIFY(!parseConfigJson(R"({"chanels": []})", &cfg, &err));
    QVERIFY(err.find("chanels") != std::string::npos);
    QVERIFY(!parseConfigJson(R"({"channels": [{"number": 1}, {"number": 1}]})", &cfg, &err));
    // No channel 2 is given here, so the active channel would point at nothing. The last case
    // below is valid JSON, but not an object.
    QVERIFY(!parseConfigJson(R"({"activeChannel": 2})", &cfg, &err));
    QVERIFY(!parseConfigJson(R"({"preset": "nope"})", &cfg, &err));
    QVERIFY(!parseConfigJson("[1]", &cfg, &err));
}

// Supplies a main with a QCoreApplication, so no display is needed. The moc file has to be
// included at the end because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestSimEngine)
#include "tst_simengine.moc"
