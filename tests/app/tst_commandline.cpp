/*
 * Checks the command line from two sides. Help, version, usage errors and the window without a
 * display are tested by running the built program as a child process and comparing exit status and
 * both output streams. Lines that would go on to connect are instead handed to parseCommandLine
 * inside the test, and the parsed result is judged. Data functions supply the rows, each a list of
 * arguments with what is expected of it; for parsed values, field() turns a member into
 * "name=value" text, so a row lists just the members it is about.
 */
#include "app/commandline.h"
#include "tests/support/processrun.h"

#include <QMap>
#include <QTest>

// The program's command line as a user meets it: help, version and usage errors answer at once,
// without a display and before anything is connected.

namespace {

// An environment with no display at all, so that anything reaching the window would fail.
QProcessEnvironment noDisplay()
{
    // A copy of the test's own environment, so the child differs from it just by the names removed
    // below and the test process itself stays unchanged.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM has to go as well: with a value such as "offscreen" inherited from the test
    // run, Qt could open a window without a display.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QUELLIX_EXTRA_PORTS"})
        env.remove(QString::fromLatin1(name));
    return env;
}

ProcessRun runAsst(const QStringList &args)
{
    constexpr int kTimeoutMs = 20000; // far above a start-up; a usage error that connected would not end
    return finishedOnly(runProcess(toolPath("QUELLIX_ASST_BIN"), args, kTimeoutMs, noDisplay()));
}

// The texts are the ones values_data() expects after "startUp=". Probe reads "diag", after the
// option that selects it.
const char *startUpName(CommandLine::StartUp startUp)
{
    // There is no default branch, so a compiler that warns about unhandled enumerators points here
    // when StartUp grows; the return below serves values outside the list.
    switch (startUp) {
    case CommandLine::StartUp::Window: return "window";
    case CommandLine::StartUp::DumpPlan: return "dump-plan";
    case CommandLine::StartUp::RunPlan: return "run-plan";
    case CommandLine::StartUp::SelfTest: return "selftest";
    case CommandLine::StartUp::Calibrate: return "calibrate";
    case CommandLine::StartUp::Probe: return "diag";
    case CommandLine::StartUp::Resolve: return "resolve";
    }
    return "?";
}

// NotConnected reads "each": it is what a line without --transport parses to, while the other
// three stand for a forced transport.
const char *transportName(ScpiTransport transport)
{
    switch (transport) {
    case ScpiTransport::NotConnected: return "each";
    case ScpiTransport::SiclLan: return "sicl-lan";
    case ScpiTransport::Vxi11: return "vxi-11";
    case ScpiTransport::RawSocket: return "socket";
    }
    return "?";
}

// One value of a parsed line as "name=value", a null text as "name=<null>".
QString field(const CommandLine &line, const QString &name)
{
    // Keeps an option that was not given apart from one given as empty text: a null host becomes
    // "host=<null>", an empty one "host=". Plain comparison would not do, as QString treats null
    // and empty as equal.
    const auto text = [](const QString &value) { return value.isNull() ? QStringLiteral("<null>") : value; };
    const QMap<QString, QString> values{
        {"startUp", startUpName(line.startUp)},
        {"host", text(line.host)},
        {"device", text(line.deviceName)},
        {"transport", transportName(line.transport)},
        {"log", text(line.logPath)},
        {"coeff", line.coeff ? "yes" : "no"},
        {"verify", line.verify ? "yes" : "no"},
        {"tableCache", line.tableCache ? "yes" : "no"},
        {"ports", text(line.ports)},
        {"points", QString::number(line.points)},
        {"ifbw", QString::number(line.ifbw)},
        {"serial", text(line.serialPort)},
        {"record", text(line.recordRoot)},
        {"waitStable", QString::number(line.waitStableSeconds)},
        {"modulePorts", text(line.modulePorts)},
        {"resolve", text(line.resolveFolder)},
        {"tables", text(line.otherTables)},
    };
    // A name not in the map yields a text that no row expects, so a mistyped field in a row fails
    // instead of passing unnoticed.
    return name + QLatin1Char('=') + values.value(name, QStringLiteral("<no such field>"));
}

// Builds the whole of stderr, prefix, hint and newline included, because usageErrors() compares it
// exactly.
QByteArray usageError(const char *problem)
{
    return QByteArray("quellix-asst: ") + problem + "; see 'quellix-asst --help'\n";
}

} // namespace

// Qt Test pairs a slot with its data function by name, so the two must be renamed together; the
// test then runs once per row.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void informational_data();
    void informational();
    void usageErrors_data();
    void usageErrors();
    void accepted_data();
    void accepted();
    void values_data();
    void values();
    void windowWithoutDisplay();
};

// The help column tells which answer is due: the usage text when true, the version line when
// false.
void TestCommandLine::informational_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("help");
    QTest::newRow("help") << QStringList{"--help"} << true;
    QTest::newRow("help-short") << QStringList{"-h"} << true;
    // The empty text fills the device position, so --help stands among the options here.
    QTest::newRow("help-after-console-host") << QStringList{"--selftest", "127.0.0.1", "", "--help"} << true;
    // Help wins over the unknown option before it: the run ends with 0 and no complaint on stderr.
    QTest::newRow("help-beside-usage-error") << QStringList{"--frobnicate", "-h"} << true;
    QTest::newRow("help-in-window-start-up") << QStringList{"--dump-plan", "--help"} << true;
    QTest::newRow("version") << QStringList{"--version"} << false;
    QTest::newRow("version-short") << QStringList{"-V"} << false;
    QTest::newRow("version-with-run-plan") << QStringList{"--run-plan", "-V"} << false;
}

void TestCommandLine::informational()
{
    QFETCH(QStringList, args);
    QFETCH(bool, help);
    const ProcessRun r = runAsst(args);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.err, QByteArray());
    if (!help) {
        // The version line must be all of stdout. QUELLIX_VERSION is joined in when the test is
        // compiled, so test and program have to be built with the same value.
        QCOMPARE(r.out, QByteArray("quellix-asst " QUELLIX_VERSION "\n"));
        return;
    }
    // The complete output is the failure message. In the list below, the exit statuses are
    // searched with their newline and indent, since a bare "1" would also match elsewhere in the
    // text.
    QVERIFY2(r.out.startsWith("Usage:\n"), r.out.constData());
    // Every option, every variable the program reads and every exit status is explained.
    for (const char *word : {"--selftest", "--diag", "--calibrate", "--coeff", "--no-verify", "--no-table-cache", "--ports",
                             "--points", "--ifbw", "--serial", "--record", "--log", "--dump-plan", "--run-plan",
                             "--host", "--help", "--version", "QUELLIX_LOG", "QUELLIX_EXTRA_PORTS",
                             "VXI11_DEBUG", "--transport", "Transport: ", "LANG", "Language menu", "Exit status:\n  0",
                             "\n  1", "\n  2", "\n  3"})
        QVERIFY2(r.out.contains(word), word);
}

void TestCommandLine::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("stderrLine");

    QTest::newRow("unknown-option") << QStringList{"--frobnicate"} << usageError("unknown option '--frobnicate'");
    QTest::newRow("unknown-option-in-console")
        << QStringList{"--selftest", "127.0.0.1", "", "--calibrat"} << usageError("unknown option '--calibrat'");
    // The device position accepts a known option word, as "console-option-as-device" in
    // accepted_data() shows, but an unknown word with a dash is refused there.
    QTest::newRow("unknown-option-as-device-name")
        << QStringList{"--selftest", "127.0.0.1", "-x"} << usageError("unknown option '-x'");
    // Qt's own options belong to the window start-ups; after --selftest the same words are
    // unknown.
    QTest::newRow("qt-option-in-console")
        << QStringList{"--selftest", "127.0.0.1", "", "-platform", "offscreen"} << usageError("unknown option '-platform'");
    // The host is taken by position, so a forgotten host is reported even when the word standing
    // there is a valid option.
    QTest::newRow("option-word-as-host")
        << QStringList{"--selftest", "--calibrate", "--serial", "/dev/ttyACM0"}
        << usageError("host '--calibrate' is not a numeric IPv4 or IPv6 address (the host is the second argument)");
    QTest::newRow("diag-as-host") << QStringList{"--selftest", "--diag"}
        << usageError("host '--diag' is not a numeric IPv4 or IPv6 address (the host is the second argument)");
    QTest::newRow("host-name") << QStringList{"--selftest", "foo"}
        << usageError("host 'foo' is not a numeric IPv4 or IPv6 address (the host is the second argument)");
    QTest::newRow("host-octet-too-large") << QStringList{"--selftest", "999.1.1.1", "", "--diag"}
        << usageError("host '999.1.1.1' is not a numeric IPv4 or IPv6 address (the host is the second argument)");
    // An empty host is an error here, whereas the window's --host accepts one.
    QTest::newRow("host-empty") << QStringList{"--selftest", ""}
        << usageError("host '' is not a numeric IPv4 or IPv6 address (the host is the second argument)");
    // Some address parsers expand short forms such as 10.1.2 to four parts; this one must refuse
    // them.
    QTest::newRow("host-three-parts") << QStringList{"--selftest", "10.1.2"}
        << usageError("host '10.1.2' is not a numeric IPv4 or IPv6 address (the host is the second argument)");
    // Positions count from the start of the line, not from --selftest: --log is the first
    // argument, so out.txt is the second and is judged as the host.
    QTest::newRow("log-value-in-host-position") << QStringList{"--log", "out.txt", "--selftest"}
        << usageError("host 'out.txt' is not a numeric IPv4 or IPv6 address (the host is the second argument)");
    // The window's host is named by its option, so this message has no hint about positions.
    QTest::newRow("window-host-name") << QStringList{"--dump-plan", "--host", "vna.local"}
        << usageError("--host 'vna.local' is not a numeric IPv4 or IPv6 address");
    QTest::newRow("ports-word") << QStringList{"--selftest", "127.0.0.1", "", "--calibrate", "--ports", "x"}
        << usageError("--ports 'x' is not a list of port numbers from 1 to 4");
    // One bad entry rejects the whole list: 1 would do, but 5 is above 4. The message quotes the
    // value as typed.
    QTest::newRow("ports-out-of-range") << QStringList{"--selftest", "127.0.0.1", "", "--calibrate", "--ports", "1,5"}
        << usageError("--ports '1,5' is not a list of port numbers from 1 to 4");
    // Empty entries alone are no list, though they are tolerated beside real numbers, as in " 1,
    // 2,," of accepted_data().
    QTest::newRow("ports-only-commas") << QStringList{"--selftest", "127.0.0.1", "", "--calibrate", "--ports", ","}
        << usageError("--ports ',' is not a list of port numbers from 1 to 4");
    QTest::newRow("ports-twice") << QStringList{"--selftest", "127.0.0.1", "", "--calibrate", "--ports", "1,1"}
        << usageError("--ports '1,1' lists port 1 twice");
    // The repeat is found although another port stands between, and the quoted value keeps its
    // blank.
    QTest::newRow("ports-twice-apart") << QStringList{"--selftest", "127.0.0.1", "", "--calibrate", "--ports", "2, 1,2"}
        << usageError("--ports '2, 1,2' lists port 2 twice");
    QTest::newRow("transport-unknown") << QStringList{"--selftest", "127.0.0.1", "", "--transport", "usb"}
        << usageError("--transport 'usb' is not sicl-lan, vxi-11 or socket");
    // Forcing SICL-LAN turns the empty device name into an error; without --transport the same
    // empty name is accepted.
    QTest::newRow("transport-sicl-without-device")
        << QStringList{"--selftest", "127.0.0.1", "", "--calibrate", "--transport", "sicl-lan"}
        << usageError("--transport sicl-lan needs a SICL-LAN device name (the third argument is empty)");
    QTest::newRow("ports-last") << QStringList{"--selftest", "127.0.0.1", "", "--calibrate", "--ports"}
        << usageError("option --ports needs a value");
    // The option word that follows is not swallowed as the value, so the complaint is about
    // --ports and not about a list '--serial'.
    QTest::newRow("ports-followed-by-option")
        << QStringList{"--selftest", "127.0.0.1", "", "--calibrate", "--ports", "--serial", "COM3"}
        << usageError("option --ports needs a value");
    QTest::newRow("serial-last") << QStringList{"--selftest", "127.0.0.1", "", "--calibrate", "--serial"}
        << usageError("option --serial needs a value");
    QTest::newRow("record-last") << QStringList{"--selftest", "127.0.0.1", "", "--calibrate", "--record"}
        << usageError("option --record needs a value");
    QTest::newRow("log-last") << QStringList{"--selftest", "127.0.0.1", "", "--log"}
        << usageError("option --log needs a value");
    QTest::newRow("host-last") << QStringList{"--dump-plan", "--host"} << usageError("option --host needs a value");
    // The parser has to know that this Qt option takes a value in order to notice that none
    // follows.
    QTest::newRow("qt-option-last") << QStringList{"--dump-plan", "-platform"} << usageError("option -platform needs a value");
    // This row and the next lie one step outside either end of the range 1 to 3600.
    QTest::newRow("wait-stable-zero") << QStringList{"--selftest", "127.0.0.1", "", "--calibrate", "--wait-stable", "0"}
        << usageError("--wait-stable '0' is not a number of seconds from 1 to 3600");
    QTest::newRow("wait-stable-beyond-an-hour") << QStringList{"--run-plan", "--wait-stable", "3601"}
        << usageError("--wait-stable '3601' is not a number of seconds from 1 to 3600");
    // The typed text must come back unchanged. Were the message filled by successive QString::arg
    // calls, a "%2" in the value would itself be taken for a placeholder and replaced.
    QTest::newRow("wait-stable-placeholder") << QStringList{"--run-plan", "--wait-stable", "%2"}
        << usageError("--wait-stable '%2' is not a number of seconds from 1 to 3600");
    QTest::newRow("module-ports-word") << QStringList{"--selftest", "127.0.0.1", "", "--calibrate", "--module-ports", "crossed"}
        << usageError("--module-ports 'crossed' is not a list of port numbers from 1 to 4");
    QTest::newRow("module-ports-twice") << QStringList{"--selftest", "127.0.0.1", "", "--calibrate", "--module-ports", "3,3"}
        << usageError("--module-ports '3,3' lists port 3 twice");
    // The window start-up takes no positions, so a bare address is refused and has to be given
    // with --host.
    QTest::newRow("stray-window-argument") << QStringList{"192.168.1.5"} << usageError("unexpected argument '192.168.1.5'");
    // ::1 is the host and inst0 the device, which leaves no position for a further word.
    QTest::newRow("stray-console-argument") << QStringList{"--selftest", "::1", "inst0", "extra"}
        << usageError("unexpected argument 'extra'");
}

// Comparing stderr as a whole also proves that a faulty line yields one complaint and nothing
// else.
void TestCommandLine::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, stderrLine);
    const ProcessRun r = runAsst(args);
    QCOMPARE(r.exitCode, kUsageErrorStatus);
    QCOMPARE(r.err, stderrLine);
    QCOMPARE(r.out, QByteArray()); // no tool started: each writes before it connects
}

void TestCommandLine::accepted_data()
{
    // Lines that must reach their start-up; running them would connect, so the check is asked.
    QTest::addColumn<QStringList>("args");
    QTest::newRow("window") << QStringList{};
    QTest::newRow("window-empty-host-keeps-saved") << QStringList{"--host", "", "--dump-plan"};
    // -platform takes the next word and -reverse does not; a parser that mixed them up would
    // report "offscreen" as a stray argument or lose --host.
    QTest::newRow("window-qt-options") << QStringList{"-platform", "offscreen", "-reverse", "--host", "10.0.0.5"};
    QTest::newRow("console-default-host") << QStringList{"--selftest"};
    // A link-local IPv6 address may carry its interface after a percent sign.
    QTest::newRow("console-ipv6") << QStringList{"--selftest", "fe80::1%lo", "inst0", "--diag"};
    QTest::newRow("console-empty-device") << QStringList{"--selftest", "127.0.0.1", "", "--coeff"};
    // --calibrate stands in the device position and still is no error, and the blanks and empty
    // entries in the port list are tolerated.
    QTest::newRow("console-option-as-device") << QStringList{"--selftest", "10.0.0.5", "--calibrate", "--ports", " 1, 2,,"};
    QTest::newRow("console-window-options-ignored")
        << QStringList{"--selftest", "10.0.0.5", "", "--dump-plan", "--run-plan", "--host", "10.0.0.6"};
    // Points and bandwidth are not checked while parsing; values_data() shows what they read as.
    // It also shows that "-5" counts as a value, unlike an option word.
    QTest::newRow("console-numbers-not-judged")
        << QStringList{"--selftest", "10.0.0.5", "", "--calibrate", "--points", "many", "--ifbw", "-5"};
    // --log sits in the device position, yet out.txt is taken as its value and not as a stray
    // argument.
    QTest::newRow("console-log-anywhere")
        << QStringList{"--selftest", "10.0.0.5", "--log", "out.txt", "--calibrate", "--serial", "COM7"};
    // Transport names are matched without regard to case.
    QTest::newRow("console-transport-forced")
        << QStringList{"--selftest", "10.0.0.5", "", "--calibrate", "--transport", "Socket"};
    QTest::newRow("console-sicl-lan-with-device") << QStringList{"--selftest", "10.0.0.5", "inst0", "--transport", "sicl-lan"};
    QTest::newRow("console-record-folder")
        << QStringList{"--selftest", "10.0.0.5", "", "--calibrate", "--record", "/tmp/records"};
}

void TestCommandLine::accepted()
{
    QFETCH(QStringList, args);
    // The program name goes first, as in a real argument list, because positions are counted after
    // it.
    const CommandLine check = parseCommandLine(QStringList{"quellix-asst"} + args);
    QVERIFY2(check.outcome == CommandLine::Run, qPrintable(check.problem));
}

void TestCommandLine::values_data()
{
    // What each start-up and tool is handed: positions, defaults, which of a repeated option
    // counts and which start-up wins.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("expected"); // name=value of the fields that row is about

    // A host that was not given stays null, while device, ports, points and ifbw already hold
    // defaults. A waitStable of 0 can just mean that the option is absent, since the option itself
    // refuses 0.
    QTest::newRow("console-defaults") << QStringList{"--selftest"}
        << QStringList{"startUp=selftest", "host=<null>", "device=9,17", "transport=each", "log=<null>",
                       "coeff=no", "verify=yes", "tableCache=yes", "ports=1,2", "points=201", "ifbw=300",
                       "serial=<null>", "record=<null>", "waitStable=0", "modulePorts=auto"};
    // One word may count twice: --calibrate is the third argument, so it becomes the device name,
    // and it selects the start-up as well.
    QTest::newRow("console-positions-hold-anything")
        << QStringList{"--selftest", "10.0.0.5", "--calibrate", "--ports", "1", "--coeff"}
        << QStringList{"startUp=calibrate", "host=10.0.0.5", "device=--calibrate", "ports=1", "coeff=yes"};
    // A missing third argument gives the default device, while an empty one, in the next row,
    // stays empty.
    QTest::newRow("console-host-without-device") << QStringList{"--selftest", "::1"}
        << QStringList{"host=::1", "device=9,17"};
    QTest::newRow("console-empty-device-kept") << QStringList{"--selftest", "127.0.0.1", "", "--diag"}
        << QStringList{"startUp=diag", "device="};
    QTest::newRow("console-ignores-window-host") << QStringList{"--selftest", "10.0.0.5", "", "--host", "10.0.0.6"}
        << QStringList{"host=10.0.0.5"};
    // After --selftest the last value wins: --ports 1 and then --ports 2 gives 2.
    QTest::newRow("console-repeated-options-last-counts")
        << QStringList{"--selftest", "10.0.0.5", "", "--calibrate", "--ports", "1", "--serial", "COM3", "--ports", "2",
                       "--serial", "COM4", "--record", "a", "--record", "b", "--module-ports", "3", "--module-ports", "4",
                       "--transport", "socket", "--transport", "VXI-11", "--wait-stable", "5", "--wait-stable", "9",
                       "--points", "1", "--points", "401", "--ifbw", "1", "--ifbw", "1000"}
        << QStringList{"ports=2", "serial=COM4", "record=b", "modulePorts=4", "transport=vxi-11", "waitStable=9",
                       "points=401", "ifbw=1000"};
    // --log differs from the other console options in that its first value counts. Standing third,
    // it is also the device name.
    QTest::newRow("console-log-first-counts")
        << QStringList{"--selftest", "10.0.0.5", "--log", "a.txt", "--log", "b.txt", "--no-verify", "--no-table-cache"}
        << QStringList{"device=--log", "log=a.txt", "verify=no", "tableCache=no"};
    // Text that is no number reads as 0, and a negative number is kept.
    QTest::newRow("console-numbers-read-or-zero")
        << QStringList{"--selftest", "10.0.0.5", "", "--calibrate", "--points", "many", "--ifbw", "-5"}
        << QStringList{"points=0", "ifbw=-5"};
    QTest::newRow("console-empty-values-are-not-defaults")
        << QStringList{"--selftest", "10.0.0.5", "", "--calibrate", "--serial", "", "--record", ""}
        << QStringList{"serial=", "record="};
    // In the window start-ups the first value wins, so --wait-stable 5 and then 9 gives 5, where
    // the console would give 9.
    QTest::newRow("window-repeated-options-first-counts")
        << QStringList{"--run-plan", "--host", "10.0.0.1", "--host", "10.0.0.2", "--wait-stable", "5", "--wait-stable",
                       "9", "--log", "a.txt", "--log", "b.txt"}
        << QStringList{"startUp=run-plan", "host=10.0.0.1", "waitStable=5", "log=a.txt"};
    QTest::newRow("window-empty-host") << QStringList{"--host", ""} << QStringList{"startUp=window", "host="};
    QTest::newRow("window-qt-options-around") << QStringList{"-platform", "offscreen", "--dump-plan", "--host", "10.0.0.5"}
        << QStringList{"startUp=dump-plan", "host=10.0.0.5"};
    // A fixed precedence decides, not the order on the line: the losing option comes first here
    // and in the next row.
    QTest::newRow("dump-plan-wins-over-run-plan") << QStringList{"--run-plan", "--dump-plan"}
        << QStringList{"startUp=dump-plan"};
    QTest::newRow("diag-wins-over-calibrate") << QStringList{"--selftest", "10.0.0.5", "", "--calibrate", "--diag"}
        << QStringList{"startUp=diag"};
    // --resolve is settled before positions are judged, otherwise it would be refused as a host.
    QTest::newRow("resolve-wins-over-selftest") << QStringList{"--selftest", "--resolve", "rec"}
        << QStringList{"startUp=resolve", "resolve=rec", "tables=<null>"};
    QTest::newRow("resolve-with-tables") << QStringList{"--tables", "refs", "--resolve", "rec", "--tables", "other"}
        << QStringList{"resolve=rec", "tables=refs"};
}

void TestCommandLine::values()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, expected);
    const CommandLine line = parseCommandLine(QStringList{"quellix-asst"} + args);
    QStringList got;
    // The part before the first '=' names the field, "device=9,17" giving "device". Results are
    // gathered in the row's order, so the two lists can be compared directly.
    for (const QString &pair : expected)
        got << field(line, pair.section(QLatin1Char('='), 0, 0));
    QCOMPARE(got, expected);
}

void TestCommandLine::windowWithoutDisplay()
{
    // The host has to be a valid address; otherwise the line would end as a usage error before a
    // window is tried.
    const ProcessRun r = runAsst({"--host", "10.0.0.5"});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.startsWith("quellix-asst: the main window needs a display"), r.err.constData());
    QCOMPARE(r.out, QByteArray());
}

// The test itself runs on a QCoreApplication and so needs no display either.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
