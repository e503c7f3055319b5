/*
 * Turns the argument list into one CommandLine in two passes: checked() decides the outcome and
 * words the first problem found, then readValues() fills in the fields. The second pass scans for
 * option words without skipping values, so it relies on the first having refused an option word in
 * a value's place. Both convert text with waitStableSeconds() and scpiTransportNamed(), whose 0
 * and NotConnected stand for text that does not fit. A new option has to be entered in the tables
 * here, read in readValues() and described in helpText().
 */
#include "app/commandline.h"

#include "link/scpi.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QVector>

#include <algorithm>
#include <iterator>

namespace {

// Every option a start-up or tool reads is listed here: the entry refuses any other.
const char *const kFlags[] = {"--selftest", "--diag",     "--calibrate", "--coeff",
                              "--no-verify", "--no-table-cache", "--dump-plan", "--run-plan"};
// Each of these takes the item after it. Being listed also keeps a word from being taken as
// another option's value: "--log --points" is refused as --log without a value.
const char *const kValueOptions[] = {"--log",    "--host",   "--ports",  "--points",
                                     "--ifbw",   "--serial", "--record", "--transport",
                                     "--wait-stable", "--resolve", "--tables", "--module-ports"};
const char *const kHelp[] = {"--help", "-h"};
const char *const kVersion[] = {"--version", "-V"};

// Qt's own options that a windowed program is commonly started with; the application object
// takes them out of the list before the window start-ups see it.
const char *const kQtFlags[] = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};
// These take a value as well, so the check has to step over two items; the value itself goes
// unexamined.
const char *const kQtValueOptions[] = {"-platform", "-platformpluginpath", "-platformtheme",
                                       "-plugin", "-display", "-geometry", "-qwindowgeometry",
                                       "-qwindowicon", "-qwindowtitle", "-style", "-stylesheet",
                                       "-session"};

// Taking the table as a reference to an array lets the compiler deduce N, so a table can grow
// without a count to keep in step. The match is exact, case included.
template <std::size_t N>
bool isOneOf(const QString &item, const char *const (&names)[N])
{
    return std::any_of(std::begin(names), std::end(names),
                       [&item](const char *name) { return item == QLatin1String(name); });
}

// Covers the program's own options only. A Qt option or an unknown word with a dash still passes
// as a value, so "--log -style" names a log called -style.
bool isOptionWord(const QString &item)
{
    return isOneOf(item, kFlags) || isOneOf(item, kValueOptions) || isOneOf(item, kHelp)
        || isOneOf(item, kVersion);
}

// The quotes make an empty or blank input visible in a message.
QString quoted(const QString &text)
{
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

// The run takes ports 1 to 4 from a comma-separated list; on the command line a part it would
// drop silently is a mistake worth naming, and so is a port listed twice: the run would go on
// to a through from that port to itself.
QString portListProblem(const QString &text, const char *option = "--ports")
{
    // Empty parts are skipped: "1,,2" gives 1 and 2, while "," or an empty text leaves nothing
    // taken and is refused below.
    QVector<int> taken;
    bool valid = true;
    for (const QString &part : text.split(QLatin1Char(','))) {
        const QString number = part.trimmed();
        if (number.isEmpty())
            continue;
        bool ok = false;
        // Text that is no number gives 0 with ok false, so a bad part is appended too; that does
        // no harm, since validity is tested before duplicates.
        const int port = number.toInt(&ok, 10);
        valid = valid && ok && port >= 1 && port <= 4;
        taken.append(port);
    }
    if (!valid || taken.isEmpty())
        return QStringLiteral("%1 %2 is not a list of port numbers from 1 to 4").arg(QLatin1String(option), quoted(text));
    // indexOf finds the first place of a port, so an earlier place means a repeat: in "1,2,1" the
    // item at 2 is found at 0 and port 1 is named.
    for (int i = 1; i < taken.size(); ++i)
        if (taken.indexOf(taken.at(i)) < i)
            return QStringLiteral("%1 %2 lists port %3 twice").arg(QLatin1String(option), quoted(text),
                                                                   QString::number(taken.at(i)));
    return QString();
}

QString notAnAddress(const QString &what, const QString &text)
{
    // Both texts go in with one arg call, so a "%2" typed by the user is not itself replaced.
    return QStringLiteral("%1 %2 is not a numeric IPv4 or IPv6 address").arg(what, quoted(text));
}

// The value of a value option, or a problem; an option word never counts as a value.
QString valueProblem(const QString &option, const QString &value)
{
    // The converter gives 0 for everything outside the range, so "0", "abc" and "3601" all end
    // here.
    if (option == QLatin1String("--wait-stable") && waitStableSeconds(value) < 1)
        return QStringLiteral("--wait-stable %1 is not a number of seconds from 1 to %2")
            .arg(quoted(value), QString::number(kMaxWaitStableSeconds));
    if (option == QLatin1String("--ports"))
        return portListProblem(value);
    // "auto" passes in any letter case and is handed on as typed; anything else has to meet the
    // same rules as --ports.
    if (option == QLatin1String("--module-ports") && value.compare(QLatin1String("auto"), Qt::CaseInsensitive) != 0)
        return portListProblem(value, "--module-ports");
    // NotConnected is also the field's value for trying each transport in turn, so a misspelt name
    // let through here would quietly turn into that.
    if (option == QLatin1String("--transport") && scpiTransportNamed(value) == ScpiTransport::NotConnected)
        return QStringLiteral("--transport %1 is not sicl-lan, vxi-11 or socket").arg(quoted(value));
    // An empty --host keeps the address the window saved last time.
    if (option == QLatin1String("--host") && !value.isEmpty() && !isNumericAddress(value))
        return notAnAddress(QStringLiteral("--host"), value);
    // The remaining options, Qt's included, take any text here. For --points and --ifbw, text that
    // is no number becomes 0 later, in decimalOrZero().
    return QString();
}

CommandLine usageError(const QString &problem)
{
    CommandLine line;
    line.outcome = CommandLine::UsageError;
    line.problem = problem;
    return line;
}

CommandLine outcomeOnly(CommandLine::Outcome outcome)
{
    CommandLine line;
    line.outcome = outcome;
    return line;
}

// The console tools take host and device name from the second and third arguments.
constexpr int kHostAt = 2;
// The program's own name is item 0, so "second argument" is also the index 2, and these constants
// index the list directly.
constexpr int kDeviceAt = 3;

CommandLine checked(const QStringList &arguments)
{
    // A pass of its own, ahead of all checks, so that help is given even on a line with mistakes
    // or where a value was expected. The first match decides: "--version --help" prints the
    // version.
    for (int k = 1; k < arguments.size(); ++k) {
        if (isOneOf(arguments.at(k), kHelp))
            return outcomeOnly(CommandLine::Help);
        if (isOneOf(arguments.at(k), kVersion))
            return outcomeOnly(CommandLine::Version);
    }

    const bool console = arguments.contains(QStringLiteral("--selftest"));
    // Tested ahead of the loop, which skips this position unseen. An option put there is refused
    // as well: "--selftest --diag" complains that --diag is no address.
    if (console && arguments.size() > kHostAt && !isNumericAddress(arguments.at(kHostAt)))
        return usageError(notAnAddress(QStringLiteral("host"), arguments.at(kHostAt))
                          + QStringLiteral(" (the host is the second argument)"));

    for (int k = 1; k < arguments.size(); ++k) {
        const QString &item = arguments.at(k);
        if ((console && k == kHostAt) || isOneOf(item, kFlags))
            continue;
        // Only lines without --selftest may carry Qt's options; beside it, -platform falls through
        // to the unknown-option error below.
        const bool qtValue = !console && isOneOf(item, kQtValueOptions);
        if (isOneOf(item, kValueOptions) || qtValue) {
            // The size test has to come first, as at() must not be called past the end of the
            // list.
            if (k + 1 >= arguments.size() || isOptionWord(arguments.at(k + 1)))
                return usageError(QStringLiteral("option %1 needs a value").arg(item));
            const QString problem = valueProblem(item, arguments.at(k + 1));
            if (!problem.isEmpty())
                return usageError(problem);
            // Steps over the value, and the loop's own increment then moves to the next item.
            // Without this, the file name in "--log out.txt" would be refused as an unexpected
            // argument.
            ++k;
            continue;
        }
        if (!console && isOneOf(item, kQtFlags))
            continue;
        // Stands before the device name's exemption, so a mistyped option in third place is
        // reported and not taken as a device. A lone "-" is too short to count as an option.
        if (item.startsWith(QLatin1Char('-')) && item.size() > 1)
            return usageError(QStringLiteral("unknown option %1").arg(quoted(item)));
        // Any other text will do as a device name, the empty one included.
        if (console && k == kDeviceAt)
            continue;
        // Reached by a bare word that belongs to no option, such as an address typed without
        // --host.
        return usageError(QStringLiteral("unexpected argument %1").arg(quoted(item)));
    }
    // An empty device name skips SICL-LAN, so with it alone nothing would be tried.
    const int transportAt = arguments.lastIndexOf(QStringLiteral("--transport"));
    // Looks at the last --transport, the one readValues() takes. An empty third argument with
    // sicl-lan is refused, while with vxi-11 it passes.
    if (console && transportAt > 0 && arguments.size() > kDeviceAt && arguments.at(kDeviceAt).isEmpty()
        && scpiTransportNamed(arguments.value(transportAt + 1)) == ScpiTransport::SiclLan)
        return usageError(QStringLiteral("--transport sicl-lan needs a SICL-LAN device name (the third "
                                         "argument is empty)"));
    return {};
}

bool given(const QStringList &arguments, const char *name)
{
    // The search starts behind the program's name, so a hit is at least 1 and a miss is -1.
    return arguments.indexOf(QLatin1String(name), 1) > 0;
}

// The item after the option's first occurrence; null when there is none.
QString firstValue(const QStringList &arguments, const char *name)
{
    // Null has to stay distinct from a value that was given: consoleStartup() and headlessJobFor()
    // test isNull() to choose their defaults.
    const int at = arguments.indexOf(QLatin1String(name), 1);
    return at > 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}

// The order of the tests is the precedence between start-ups. --diag and --calibrate count only
// beside --selftest.
CommandLine::StartUp startUpOf(const QStringList &arguments)
{
    using StartUp = CommandLine::StartUp;
    if (given(arguments, "--resolve"))
        return StartUp::Resolve;
    if (given(arguments, "--selftest"))
        return given(arguments, "--diag")        ? StartUp::Probe
               : given(arguments, "--calibrate") ? StartUp::Calibrate
                                                 : StartUp::SelfTest;
    if (given(arguments, "--dump-plan"))
        return StartUp::DumpPlan;
    return given(arguments, "--run-plan") ? StartUp::RunPlan : StartUp::Window;
}

// Text that is no whole number, such as "12k", and a number too large for int both give 0; a
// negative number passes unchanged.
int decimalOrZero(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

// Every item is looked at, an option's value included: on a line that passed the check a value
// is never an option word. Given more than once, the console tools' own options count at their
// last occurrence, the window start-ups' options and --log, --resolve and --tables at their
// first. An option standing last has no value.
void readValues(const QStringList &arguments, CommandLine &line)
{
    // Has to be set before the rest, because isConsoleTool() below reads it to choose how the host
    // and the options are taken.
    line.startUp = startUpOf(arguments);
    line.logPath = firstValue(arguments, "--log");
    line.resolveFolder = firstValue(arguments, "--resolve");
    line.otherTables = firstValue(arguments, "--tables");
    line.coeff = given(arguments, "--coeff");
    line.verify = !given(arguments, "--no-verify");
    line.tableCache = !given(arguments, "--no-table-cache");
    // The window start-ups and --resolve end here, so the calibration fields such as ports, points
    // and transport keep their defaults.
    if (!line.isConsoleTool()) {
        line.host = firstValue(arguments, "--host");
        // Without the option the text is null, which converts to 0, the same as the field's
        // default.
        line.waitStableSeconds = waitStableSeconds(firstValue(arguments, "--wait-stable"));
        return;
    }
    // A line without a second argument leaves the host null, which consoleMain() replaces with the
    // default address.
    if (arguments.size() > kHostAt)
        line.host = arguments.at(kHostAt);
    if (arguments.size() > kDeviceAt)
        line.deviceName = arguments.at(kDeviceAt);
    // Stops one short of the end, so that a value can be read for each item looked at. Later hits
    // overwrite earlier ones: "--ports 1 --ports 2,3" leaves 2,3.
    for (int k = 1; k + 1 < arguments.size(); ++k) {
        const QString &item = arguments.at(k);
        const QString &value = arguments.at(k + 1);
        if (item == QLatin1String("--ports"))
            line.ports = value;
        else if (item == QLatin1String("--points"))
            line.points = decimalOrZero(value);
        else if (item == QLatin1String("--ifbw"))
            line.ifbw = decimalOrZero(value);
        else if (item == QLatin1String("--serial"))
            line.serialPort = value;
        else if (item == QLatin1String("--record"))
            line.recordRoot = value;
        else if (item == QLatin1String("--wait-stable"))
            line.waitStableSeconds = waitStableSeconds(value);
        else if (item == QLatin1String("--module-ports"))
            line.modulePorts = value;
    }
    // value() gives a null string past the end where at() would not be allowed. That matters
    // because refused lines are read too, among them one ending in --transport.
    const int transportAt = arguments.lastIndexOf(QStringLiteral("--transport"));
    if (transportAt > 0)
        line.transport = scpiTransportNamed(arguments.value(transportAt + 1));
}

} // namespace

// Serves both the check and the reading, so the two cannot disagree about the range: "3600" gives
// 3600, "3601" and "1.5" give 0.
int waitStableSeconds(const QString &text)
{
    bool ok = false;
    const int seconds = text.toInt(&ok, 10);
    return ok && seconds >= 1 && seconds <= kMaxWaitStableSeconds ? seconds : 0;
}

bool isNumericAddress(const QString &text)
{
    // Four decimal parts only: the short and hexadecimal forms the resolver also takes are
    // more often typing mistakes than meant.
    static const QRegularExpression ipv4(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
    // The address has to pass two tests: setAddress() refuses parts that are out of range, which
    // the pattern's one to three digits would let through, and the pattern refuses short forms
    // that setAddress() takes.
    QHostAddress address;
    if (!address.setAddress(text))
        return false;
    // A colon occurs only in the IPv6 notation, so such text skips the four-part pattern.
    if (text.contains(QLatin1Char(':')))
        return address.protocol() == QAbstractSocket::IPv6Protocol;
    return ipv4.match(text).hasMatch();
}

CommandLine parseCommandLine(const QStringList &arguments)
{
    // The values are read whatever the outcome, and reading changes neither outcome nor problem. A
    // caller has to look at the outcome before using the other fields.
    CommandLine line = checked(arguments);
    readValues(arguments, line);
    return line;
}

QString usageErrorLine(const QString &problem)
{
    // The line feed is part of the text, so the caller writes it as it is.
    return QStringLiteral("quellix-asst: %1; see 'quellix-asst --help'\n").arg(problem);
}

QString versionText()
{
    // QUELLIX_VERSION has to be defined as a string literal, because the compiler joins it with
    // its neighbours.
    return QStringLiteral("quellix-asst " QUELLIX_VERSION "\n");
}

QString helpText()
{
    // Limits and defaults are written out here by hand, such as 3600 for kMaxWaitStableSeconds and
    // 9,17 for the device name, so a change to one of them has to be repeated in this text.
    return QStringLiteral(
        "Usage:\n"
        "  quellix-asst [--host ADDR]\n"
        "      the main window; ADDR replaces the saved instrument address\n"
        "  quellix-asst --dump-plan [--host ADDR] [--log FILE]\n"
        "      read the instrument once, print the calibration plan and end\n"
        "  quellix-asst --run-plan [--host ADDR] [--wait-stable SECONDS]\n"
        "      read the instrument and calibrate every item without a window or questions;\n"
        "      the run log and a result line go to standard output\n"
        "  quellix-asst --selftest [HOST [DEVICE]] [--coeff] [--transport NAME] [--log FILE]\n"
        "      console self-test of the instrument link and the calibration module\n"
        "  quellix-asst --selftest [HOST [DEVICE]] --calibrate [--ports LIST] [--serial PORT]\n"
        "               [--no-verify] [--no-table-cache] [--points N] [--ifbw N] [--record DIR]\n"
        "               [--transport NAME] [--wait-stable SECONDS] [--module-ports auto|LIST]\n"
        "               [--log FILE]\n"
        "      calibrate the instrument's active channel from the console\n"
        "  quellix-asst --selftest [HOST [DEVICE]] --diag [--log FILE]\n"
        "      raw VXI-11 probe: five sweep queries and what came back\n"
        "  quellix-asst --resolve DIR [--tables REFS]\n"
        "      solve the calibration record in DIR again from its raw standards and reference\n"
        "      values and compare with its terms (exit 0: they agree, 1: they do not, 2: no\n"
        "      record); with --tables, solve it with the reference values in REFS (Touchstone\n"
        "      files named as the record's reference/) into a new record beside DIR\n"
        "  quellix-asst --help | --version\n"
        "\n"
        "HOST and DEVICE must be the second and third arguments. HOST is a numeric IPv4 or IPv6\n"
        "address (no name lookup); without it the setting console/defaultHost is used\n"
        "(default 192.168.1.100). DEVICE is the SICL-LAN device name (default 9,17), for --diag\n"
        "the VXI-11 device name; an empty DEVICE skips SICL-LAN.\n"
        "\n"
        "Transport: the console tools try SICL-LAN (VXI-11 to DEVICE), then VXI-11 (device\n"
        "inst0), then a raw socket on port 5025, keep the first that links and name it (\"VNA via\n"
        "...\", \"ok via ...\"). Where nothing answers, a try can take its whole time-out (8 s for\n"
        "the self-test, 15 s for a calibration). --transport NAME forces one: sicl-lan, vxi-11 or\n"
        "socket (--diag always speaks VXI-11). The window tries the same transports with the names\n"
        "of its connection fields; an empty SICL-LAN name skips SICL-LAN there too.\n"
        "\n"
        "Options:\n"
        "  --host ADDR     instrument address for the window start-ups; empty keeps the saved one\n"
        "  --log FILE      write the console output (or the plan) to FILE instead; when FILE\n"
        "                  cannot be written a warning goes to stderr and the output to stdout\n"
        "  --coeff         self-test: also download one factory coefficient table\n"
        "  --ports LIST    instrument ports to calibrate, comma-separated, 1 to 4, each once\n"
        "                  (default 1,2)\n"
        "  --transport NAME\n"
        "                  use only this transport: sicl-lan, vxi-11 or socket (console tools)\n"
        "  --serial PORT   the module's serial port (default: the first module found by its USB\n"
        "                  identifiers)\n"
        "  --no-verify     skip the verification after the calibration\n"
        "  --no-table-cache\n"
        "                  download every factory table instead of taking those kept from\n"
        "                  earlier runs in the user's cache folder (checked against the module)\n"
        "  --record DIR    folder under which the calibration's record is written (default: the\n"
        "                  user's data folder). Records there older than 31 days or beyond the\n"
        "                  newest 500 are then removed, save the newest of each instrument\n"
        "                  channel (settings record/keepDays, record/keepRuns; 0: no limit)\n"
        "  --module-ports auto|LIST  --calibrate: the module port each of --ports is cabled to, in\n"
        "                  the same order (e.g. 3,4); auto (the default) takes port for port and\n"
        "                  looks for the cabling when a port's standards do not follow\n"
        "  --wait-stable SECONDS  --calibrate, --run-plan: wait up to SECONDS (1 to 3600) for the\n"
        "                  module's temperature to settle before anything is changed, and end\n"
        "                  when it does not; without it a module not yet stable is a warning\n"
        "  --points N, --ifbw N   accepted; the instrument's own sweep is used\n"
        "  -h, --help      this text\n"
        "  -V, --version   the program's version\n"
        "The window start-ups also take Qt's own options (-platform NAME, -style NAME, ...).\n"
        "\n"
        "Environment:\n"
        "  QUELLIX_LOG          file to which every run-log line of the window is appended\n"
        "  QUELLIX_EXTRA_PORTS  serial ports (separated by , or ;) listed as modules besides those\n"
        "                       found by their USB identifiers\n"
        "  LANG, LC_ALL         the window's language (zh_*: Chinese) unless chosen in its Language menu\n"
        "  VXI11_DEBUG          diagnostic lines of the VXI-11 client on stderr\n"
        "\n"
        "Exit status:\n"
        "  0  done: the self-test passed, the probe linked, the plan was printed, the window was\n"
        "     closed; for --calibrate and --run-plan every requested port (plan item) calibrated\n"
        "  1  failed or stopped (--run-plan also when there was nothing to calibrate), or the\n"
        "     --log file could not be written completely\n"
        "  2  usage error: nothing was connected\n"
        "  3  --calibrate or --run-plan done in part: a requested port or a channel was skipped\n"
        "SIGINT or SIGTERM during a calibration stops it as the window's Stop does (status 1);\n"
        "a second one ends the process at once.\n");
}
