/*
 * Finds, opens and talks to a calibration module over a serial port, with one exchange at a time.
 * Short commands and table downloads both begin by clearing old input, and read lines through one
 * receive buffer that bounds the line length. A download given up midway leaves a flag behind, and
 * the next exchange first drains the rest of that stream or reopens the port. A lost module is
 * latched and reported once; exchanges then fail at once until the port is opened again.
 * Throughout, a null line means that nothing came, while an empty one is a real line.
 */
#include "module/serialcal.h"

#include "module/coefficients.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <memory>

#ifdef Q_OS_UNIX
#include <QFile>

#include <cerrno>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Bounds each loop that reads lines, so a module that never stops sending cannot hold the program.
// A table of 100001 rows uses about half of it.
constexpr int kStreamLineLimit = 200000;
// A module sends a stream without pauses, so this much silence after an abandoned one is its end.
constexpr int kResyncQuietMs = 300;
// The largest table (a through, about 1200 rows) takes about 20 s at 115200 baud.
constexpr int kResyncLimitMs = 60000;
// A through table's rows carry T11, T21, T12 and T22; a one-port table's one reflection.
constexpr int kThroughValues = 4;
// One group entry (its name and member list) as getgrgid_r fills it; the usual system size.
constexpr std::size_t kGroupEntryBytes = 4096;

// A line of a table stream: never the answer to a command.
bool isStreamLine(const QString &line)
{
    if (line.isEmpty())
        return false;
    // Only the kind is wanted, so no row is passed. ERROR is left out of the kinds below because
    // it is also a proper answer to a command.
    const CoefLineKind kind = parseCoefficientLine(line, nullptr);
    return kind == CoefLineKind::Row || kind == CoefLineKind::Header || kind == CoefLineKind::End;
}

int valuesPerRow(const QString &tableName)
{
    // Relies on the names that coefficientName() builds, such as P12_THROUGH.
    return tableName.endsWith(QLatin1String("_THROUGH")) ? kThroughValues : 1;
}

QString normalisedState(const QString &state)
{
    // Makes states comparable whatever their case and spacing: " through  2 " becomes "THROUGH 2".
    return state.simplified().toUpper();
}

} // namespace

int scaledMs(int ms, double factor)
{
    // Zero stays zero, and any other time keeps at least 1 ms: 5 ms scaled by 0.01 rounds to 0 and
    // is raised to 1.
    return ms == 0 ? 0 : std::max(1, int(std::lround(ms * factor)));
}

ModuleTimeouts ModuleTimeouts::scaled(double waits, double timeouts) const
{
    // The first factor stretches the fixed pauses, which are spent in full, and the second the
    // limits, which are spent only when the module is slow.
    ModuleTimeouts t;
    t.openSettleMs = scaledMs(openSettleMs, waits);
    t.identifyRetryPauseMs = scaledMs(identifyRetryPauseMs, waits);
    t.commandTimeoutMs = scaledMs(commandTimeoutMs, timeouts);
    t.switchTimeoutMs = scaledMs(switchTimeoutMs, timeouts);
    t.requestWriteTimeoutMs = scaledMs(requestWriteTimeoutMs, timeouts);
    t.streamLineTimeoutMs = scaledMs(streamLineTimeoutMs, timeouts);
    return t;
}

SerialCal::SerialCal(QObject *parent) : QObject(parent) {}

SerialCal::~SerialCal()
{
    close();
}

QVector<SerialPortRecord> SerialCal::systemPorts()
{
    QVector<SerialPortRecord> records;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        SerialPortRecord r;
        r.portName = info.portName();
        r.systemLocation = info.systemLocation();
        r.hasVid = info.hasVendorIdentifier();
        r.vid = info.vendorIdentifier();
        r.hasPid = info.hasProductIdentifier();
        r.pid = info.productIdentifier();
        r.description = info.description();
        r.serial = info.serialNumber();
        records.append(r);
    }
    return records;
}

QStringList SerialCal::extraPorts()
{
    const QString value = qEnvironmentVariable(kExtraPortsVariable);
    QStringList names;
    // Empty parts are skipped, so "ttyUSB0, ;/dev/pts/3" gives two names.
    for (const QString &part : value.split(QRegularExpression(QStringLiteral("[,;]")))) {
        const QString name = part.trimmed();
        if (!name.isEmpty())
            names.append(name);
    }
    return names;
}

QStringList SerialCal::modulePorts(const QVector<SerialPortRecord> &ports, const QStringList &extra)
{
    QStringList names;
    for (const SerialPortRecord &r : ports) {
        // The flags are tested as well as the numbers, because a port without identifiers still
        // carries some value in those fields.
        if (r.hasVid && r.vid == kVendorId && r.hasPid && r.pid == kProductId)
            names.append(r.portName);
    }
    // Extra ports are taken by name alone, without an identifier check. One that was also detected
    // appears once, since sorting puts equal names side by side for std::unique.
    names.append(extra);
    std::sort(names.begin(), names.end()); // QString's operator< compares case-sensitively
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

QStringList SerialCal::findPorts()
{
    return modulePorts(systemPorts(), extraPorts());
}

bool SerialCal::open(const QString &name)
{
    // Any earlier port is released first, which also drops the note of an abandoned stream. This
    // is where the latched loss is lifted as well.
    close();
    lost = false;

    auto p = std::make_unique<QSerialPort>();
    p->setPortName(name);
    p->setBaudRate(115200, QSerialPort::AllDirections);
    p->setDataBits(QSerialPort::Data8);
    p->setParity(QSerialPort::NoParity);
    p->setStopBits(QSerialPort::OneStop);
    p->setFlowControl(QSerialPort::NoFlowControl);
    if (!p->open(QIODevice::ReadWrite)) {
        emit error(QStringLiteral("cannot open %1: %2").arg(name, p->errorString()));
        return false;
    }
    // Pseudo-terminals and some adapters have no modem lines; the link works without them.
    p->setDataTerminalReady(true);
    p->setRequestToSend(true);
    // An error left by the modem lines would otherwise be read by noteIfLost() as a lost module.
    p->clearError();
    p->flush();
    // From here the raw pointer owns the port and close() deletes it; on the failing path above,
    // the unique_ptr does so.
    port = p.release();
    portName = name;
    QThread::msleep(static_cast<unsigned long>(limits.openSettleMs));
    return true;
}

QString SerialCal::groupRemedy(const QString &device, const QString &group)
{
    return QStringLiteral("add the user to the group '%1' that owns %2 (sudo usermod -aG %1 $USER), "
                          "then log in again")
        .arg(group, device);
}

QString SerialCal::openRemedy(const QString &portName)
{
#ifdef Q_OS_UNIX
    // The serial port library's rule: a bare name lives in /dev.
    const QString device = portName.startsWith(QLatin1Char('/')) ? portName : QStringLiteral("/dev/") + portName;
    const QByteArray path = QFile::encodeName(device);
    // Only a missing permission has this remedy, so a missing device or any other failure gives an
    // empty text.
    if (::access(path.constData(), R_OK | W_OK) == 0 || errno != EACCES)
        return QString();
    struct stat st {};
    if (::stat(path.constData(), &st) != 0)
        return QString();
    // The group name found below points into this buffer, which must therefore live until the text
    // is built.
    char buffer[kGroupEntryBytes];
    struct group entry {};
    struct group *found = nullptr;
    // The call also returns 0 when the group has no entry and then leaves the pointer null; the
    // numeric id stands in for the name.
    if (::getgrgid_r(st.st_gid, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return groupRemedy(device, QString::number(st.st_gid));
    return groupRemedy(device, QString::fromLocal8Bit(found->gr_name));
#else
    Q_UNUSED(portName)
    return QString();
#endif
}

void SerialCal::close()
{
    // A port opened afresh owes no rest of a stream. portName and the latched loss are left alone,
    // and reopen() uses the name.
    streamAbandoned = false;
    if (!port)
        return;
    port->close();
    delete port;
    port = nullptr;
}

bool SerialCal::isOpen() const
{
    return port != nullptr;
}

QByteArray SerialCal::readLine(int timeoutMs)
{
    return nextLine(timeoutMs, true);
}

bool SerialCal::noteIfLost()
{
    // The latch keeps the message to one per loss, and later calls still answer true.
    if (lost)
        return true;
    if (!port)
        return false;
    const QSerialPort::SerialPortError e = port->error();
    // Time-outs and other errors do not count as a loss; only these three say that the link itself
    // has failed.
    if (e != QSerialPort::ResourceError && e != QSerialPort::ReadError && e != QSerialPort::WriteError)
        return false;
    lost = true;
    emit error(QStringLiteral("Quellix on %1 disconnected (%2)").arg(portName, port->errorString()));
    return true;
}

QByteArray SerialCal::nextLine(int timeoutMs, bool reportTimeout)
{
    // Returns null when nothing came: no port, a lost module, an abort or a time-out. The time
    // limit applies to each wait for bytes, not to the whole line.
    if (!port || lost)
        return QByteArray();
    for (;;) {
        const int lf = rxBuffer.indexOf('\n');
        if (droppingLine && lf >= 0) {
            rxBuffer.remove(0, lf + 1); // the over-long line's tail
            droppingLine = false;
            continue;
        }
        // A line of exactly kMaxLineBytes before its line feed still passes.
        if (!droppingLine && lf >= 0 && lf <= kMaxLineBytes) {
            QByteArray line = rxBuffer.left(lf).trimmed();
            rxBuffer.remove(0, lf + 1);
            // trimmed() of a blank line is a null array; a blank line is not a time-out.
            return line.isNull() ? QByteArray("") : line;
        }
        // The buffer is full and holds no line feed. The flag makes later calls discard up to the
        // next one, so the tail is not taken for a line of its own, and the error is emitted once
        // per line.
        if (rxBuffer.size() > kMaxLineBytes) {
            if (!droppingLine)
                emit error(QStringLiteral("Quellix line longer than %1 bytes dropped").arg(kMaxLineBytes));
            droppingLine = true;
            rxBuffer.clear();
            return QByteArray("");
        }
        if (port->bytesAvailable() == 0) {
            port->clearError(); // a stale error must not read as a lost module
            if (!waitForBytes(timeoutMs)) {
                // The order matters: an abort is silent, a loss brings its own message, and only
                // plain silence is reported as a time-out.
                if (!aborted() && !noteIfLost() && reportTimeout)
                    emit error(QStringLiteral("Quellix serial read timeout"));
                return QByteArray();
            }
        }
        // Never more than one byte past the line bound, whatever the driver holds.
        rxBuffer.append(port->read(kMaxLineBytes + 1 - rxBuffer.size()));
    }
}

void SerialCal::setStopCheck(StopCheck check)
{
    stopCheck = std::move(check);
}

void SerialCal::setAbortCheck(StopCheck check)
{
    abortCheck = std::move(check);
}

bool SerialCal::waitForBytes(int timeoutMs)
{
    if (!abortCheck)
        return port->waitForReadyRead(timeoutMs);
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Asked before each slice of at most kStopPollMs, so a long wait still ends soon after an
        // abort is requested.
        if (abortCheck())
            return false;
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return false;
        if (port->waitForReadyRead(static_cast<int>(std::min<qint64>(left, kStopPollMs))))
            return true;
        if (port->error() != QSerialPort::TimeoutError)
            return false; // the port failed: not a slice that passed quietly
        port->clearError();
    }
}

// Reads and discards the rest of an abandoned table until END, ERROR or a quiet spell. Returns
// false only when the stream goes on too long and the port cannot be reopened.
bool SerialCal::resync()
{
    QElapsedTimer clock;
    clock.start();
    // What the download read ahead may hold the stream's end already: nothing is left to wait for.
    QByteArray tail = rxBuffer; // the unfinished last line seen
    rxBuffer.clear();
    droppingLine = false;
    int lines = 0;
    for (;;) {
        for (int lf; (lf = tail.indexOf('\n')) >= 0; ++lines) {
            const QByteArray line = tail.left(lf).trimmed();
            tail.remove(0, lf + 1);
            if (line == "END" || line == "ERROR") {
                streamAbandoned = false;
                return true;
            }
        }
        // Keeps the memory bounded when the input holds no line feeds; the content is of no
        // interest here.
        if (tail.size() > kMaxLineBytes)
            tail.clear();
        // Both bounds are needed: the line count stops a fast sender, and the clock one that keeps
        // sending slowly without a quiet spell.
        if (clock.elapsed() >= kResyncLimitMs || lines >= kStreamLineLimit)
            break;
        if (port->bytesAvailable() == 0 && !port->waitForReadyRead(kResyncQuietMs)) {
            streamAbandoned = false;
            return true;
        }
        tail += port->read(kMaxLineBytes);
    }
    emit error(QStringLiteral("Quellix still sending an abandoned table after %1 s or %2 lines")
                   .arg(QString::number(kResyncLimitMs / 1000), QString::number(kStreamLineLimit)));
    streamAbandoned = false;
    return reopen(); // a fresh port hears nothing of it
}

bool SerialCal::beginExchange()
{
    // The drain comes before the clearing below, which removes only what has arrived and not what
    // the module is still sending. Callers check beforehand that the port exists.
    if (streamAbandoned && !resync())
        return false;
    port->flush();
    rxBuffer.clear();
    droppingLine = false;
    // Bytes that arrived since the last exchange belong to an earlier command
    // (a late reply); they must not be taken as the answer to this one.
    port->clear(QSerialPort::Input);
    return true;
}

QString SerialCal::readReply(int timeoutMs)
{
    const QByteArray line = readLine(timeoutMs);
    // A null line has to stay null, since command() takes it for no answer.
    return line.isNull() ? QString() : decodeModuleLine(line);
}

QString SerialCal::command(const QString &text, int timeoutMs)
{
    // Returns the first line that is neither the echo nor part of a table stream. Failures give a
    // null text, so callers test for an empty reply.
    if (!port || lost || aborted() || !beginExchange())
        return QString();
    port->write(text.toLatin1() + "\r\n");
    port->waitForBytesWritten(timeoutMs);

    QElapsedTimer clock;
    clock.start();
    bool echoSkipped = false;
    for (int n = 1;; ++n) {
        // All lines share one time limit: with 1000 ms allowed and 400 ms gone, the next wait gets
        // 600 ms. The minimum of 1 ms still lets a line that has arrived be read.
        const QString reply = readReply(int(std::max<qint64>(timeoutMs - clock.elapsed(), 1)));
        if (reply.isNull())
            return QString();
        // Only the first match is skipped, so a reply that happens to equal the command is still
        // returned after the echo.
        if (reply == text && !echoSkipped) { // the module's echo
            echoSkipped = true;
            continue;
        }
        if (!isStreamLine(reply)) {
            if (reply == QLatin1String("ERROR")) {
                emit error(QStringLiteral("Quellix returned ERROR for ") + text);
                return QString();
            }
            return reply;
        }
        // The tail of an earlier table stream: passed over, within this command's time.
        if (n >= kStreamLineLimit || clock.elapsed() >= timeoutMs) {
            emit error(QStringLiteral("Quellix sent table lines but no answer to ") + text);
            return QString();
        }
    }
}

QString SerialCal::identify()
{
    const QString idn = QStringLiteral("*IDN?");
    QString reply = command(idn, limits.commandTimeoutMs);
    // The second try is for a module that is open but gave no answer; with the port gone, the
    // pause would be wasted.
    if (!reply.isEmpty() || !port || lost)
        return reply;
    QThread::msleep(static_cast<unsigned long>(limits.identifyRetryPauseMs));
    port->flush();
    return command(idn, limits.commandTimeoutMs);
}

namespace {

// One text for every switch, so a restored state is sent as a switch to it would be.
QString portCommand(int portNumber, const QString &standard, int partner)
{
    // The through standard on port 3 with partner 2 gives ":PORT 3 THROUGH 2"; for other standards
    // the partner is ignored.
    QString text = QStringLiteral(":PORT %1 %2").arg(QString::number(portNumber), standard);
    if (standard == QLatin1String(ModuleStandard::kThrough) && partner > 0)
        text += QStringLiteral(" %1").arg(partner);
    return text;
}

} // namespace

// What the module answers tells whether it switched only when it says OK; an answer of another
// form is checked against the port's state as the module then reports it.
bool SerialCal::confirmSwitch(const QString &text, int portNumber, const QString &state)
{
    // One clock covers the switch and the query after it, so both together stay within
    // switchTimeoutMs.
    QElapsedTimer clock;
    clock.start();
    const QString reply = command(text, limits.switchTimeoutMs);
    if (reply.isEmpty())
        return false;
    if (reply.compare(QLatin1String("OK"), Qt::CaseInsensitive) == 0)
        return true;
    const qint64 left = limits.switchTimeoutMs - clock.elapsed();
    const QString now = left > 0
        ? command(QStringLiteral(":PORT? %1").arg(portNumber), int(std::min<qint64>(left, limits.commandTimeoutMs)))
        : QString();
    const QString want = normalisedState(state);
    // An empty report proves nothing and counts as not switched. A wanted THROUGH with no partner
    // accepts a reported "THROUGH 2", while a wanted "THROUGH 2" must match in full.
    const QString got = normalisedState(now);
    // THROUGH without a partner names none to compare.
    if (!got.isEmpty() && (got == want || (want == QLatin1String(ModuleStandard::kThrough) && got.startsWith(want))))
        return true;
    emit error(QStringLiteral("Quellix answered '%1' to %2 and reports port %3 as '%4'")
                   .arg(reply, text, QString::number(portNumber), now));
    return false;
}

bool SerialCal::setPort(int portNumber, const QString &standard, int partner)
{
    // The state expected back lacks the command's prefix and port number, so it is built apart
    // from the command text.
    QString state = standard;
    if (standard == QLatin1String(ModuleStandard::kThrough) && partner > 0)
        state += QStringLiteral(" %1").arg(partner);
    return confirmSwitch(portCommand(portNumber, standard, partner), portNumber, state);
}

void SerialCal::releaseAll()
{
    // A port that does not answer does not stop the loop, so the others are still released.
    for (int n = 1; n <= kPortCount; ++n)
        command(QStringLiteral(":PORT %1 NONE").arg(n), limits.commandTimeoutMs);
}

QString SerialCal::portState(int portNumber)
{
    return command(QStringLiteral(":PORT? %1").arg(portNumber), limits.commandTimeoutMs).trimmed();
}

QStringList SerialCal::portStates()
{
    QStringList states;
    // An unanswered port adds an empty entry, which keeps entry n - 1 with port n. setPortStates()
    // skips such entries and leaves those ports as they are.
    for (int n = 1; n <= kPortCount; ++n)
        states.append(portState(n));
    return states;
}

bool SerialCal::setPortStates(const QStringList &states)
{
    bool taken = true;
    for (int n = 1; n <= kPortCount && n <= states.size(); ++n) {
        const QString entry = states.at(n - 1).trimmed().toUpper();
        if (entry.isEmpty())
            continue;
        const QString through = QLatin1String(ModuleStandard::kThrough);
        QString text = portCommand(n, entry, 0);
        QString state = entry;
        if (entry.startsWith(through)) {
            const QStringList parts = entry.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            bool ok = false;
            // "THROUGH 2" gives partner 2. Without a usable number the entry is sent as it stands.
            const int partner = parts.size() >= 2 ? parts.at(1).toInt(&ok) : 0;
            if (ok && partner > 0) {
                text = portCommand(n, through, partner);
                state = QStringLiteral("%1 %2").arg(through, QString::number(partner));
            }
        }
        // The switch stands first in the condition, so an earlier failure does not keep the later
        // ports from being restored.
        taken = confirmSwitch(text, n, state) && taken;
    }
    return taken;
}

double SerialCal::temperature()
{
    const QString reply = command(QStringLiteral(":TEMPerature?"), limits.commandTimeoutMs);
    if (reply.isEmpty())
        return -1;
    bool ok = false;
    const double celsius = reply.toDouble(&ok);
    return ok && std::isfinite(celsius) ? celsius : -1;
}

bool SerialCal::isTemperatureStable()
{
    const QString reply = command(QStringLiteral(":TEMPerature:STABLE?"), limits.commandTimeoutMs);
    // Any other answer, or none, counts as not stable.
    return reply.trimmed().compare(QLatin1String("TRUE"), Qt::CaseInsensitive) == 0;
}

QString SerialCal::coefficientName(const QString &standard, int portNumber, int secondPort)
{
    // Ports 1 and 2 give P12_THROUGH. Other standards ignore the second port and give names of the
    // form P1_ and the standard.
    if (standard == QLatin1String(ModuleStandard::kThrough))
        return QStringLiteral("P%1%2_THROUGH").arg(QString::number(portNumber), QString::number(secondPort));
    return QStringLiteral("P%1_%2").arg(QString::number(portNumber), standard);
}

QByteArray SerialCal::readStreamLine(bool *stopped)
{
    // Without a stop check there is nothing to poll, and one plain wait will do.
    if (!stopCheck)
        return readLine(limits.streamLineTimeoutMs);
    QElapsedTimer silent;
    silent.start();
    for (;;) {
        if (stopCheck()) {
            *stopped = true;
            return QByteArray();
        }
        if (rxBuffer.contains('\n') || rxBuffer.size() > kMaxLineBytes)
            return readLine(limits.streamLineTimeoutMs); // returns at once
        if (port->bytesAvailable() > 0) {
            // Part of a line: taken here, so that a module falling silent mid-line can still
            // be stopped; never more than one byte past the line bound, as readLine takes.
            rxBuffer.append(port->read(kMaxLineBytes + 1 - rxBuffer.size()));
            // The limit measures silence since the last bytes, so a line that trickles in does not
            // time out.
            silent.restart();
            continue;
        }
        const qint64 left = limits.streamLineTimeoutMs - silent.elapsed();
        if (left <= 0)
            return readLine(0); // reports the time-out
        port->clearError(); // a stale error must not read as a lost module
        // A port that hung up (the module unplugged) is said at once, not after the silence.
        if (!port->waitForReadyRead(static_cast<int>(std::min<qint64>(left, kStopPollMs))) && noteIfLost())
            return QByteArray();
    }
}

CoefTable SerialCal::readCoefficients(const QString &setName, const QString &tableName)
{
    return readCoefficients(setName, tableName, RowProgress(), nullptr);
}

CoefTable SerialCal::failedDownload(const QString &why)
{
    // Keeps the reason for the caller and returns an empty table, so rows received before a
    // failure are not taken for a whole table.
    problem = why;
    return CoefTable();
}

bool SerialCal::reopen()
{
    const QString name = portName;
    if (open(name))
        return true;
    // open() has cleared the latch and closed the old port, so the loss has to be set again when
    // the new attempt fails.
    lost = true;
    emit error(QStringLiteral("Quellix on %1 disconnected").arg(name));
    return false;
}

CoefTable SerialCal::abandonedDownload(const QString &why)
{
    // For downloads given up while the module may still be sending. The next beginExchange() sees
    // the flag and drains the rest before anything new is sent.
    streamAbandoned = true;
    return failedDownload(why);
}

CoefTable SerialCal::readCoefficients(const QString &setName, const QString &tableName,
                                      const RowProgress &progress, bool *complete)
{
    // Cleared before any return, so that only the END case below sets it to true.
    if (complete)
        *complete = false;
    problem.clear();
    if (lost)
        return failedDownload(QStringLiteral("the Quellix is disconnected"));
    if (!port)
        return failedDownload(QStringLiteral("the Quellix port is not open"));
    if (!beginExchange())
        return failedDownload(lost ? QStringLiteral("the Quellix is disconnected")
                                   : QStringLiteral("the Quellix is still sending an earlier table"));
    // Written directly and not through command(), which passes over table lines as leftovers of an
    // earlier stream.
    port->write(QStringLiteral(":COEFF:GET? %1 %2\r\n").arg(setName, tableName).toLatin1());
    if (!port->waitForBytesWritten(limits.requestWriteTimeoutMs)) {
        if (noteIfLost())
            return failedDownload(QStringLiteral("the Quellix is disconnected"));
        emit error(QStringLiteral("%1: write failed").arg(tableName));
        return failedDownload(QStringLiteral("the request could not be written"));
    }

    CoefTableBuilder builder(valuesPerRow(tableName));
    int reported = 0; // rows last reported to `progress`
    for (int n = 0; n < kStreamLineLimit; ++n) {
        bool stopped = false;
        const QByteArray line = readStreamLine(&stopped);
        // Tested before the null check, because a stopped read returns a null line too.
        if (stopped)
            return abandonedDownload(QStringLiteral("the download was stopped"));
        if (line.isNull()) {
            const int rows = builder.rowCount();
            // A lost module sends nothing more, so the stream is not marked as abandoned.
            if (lost)
                return failedDownload(QStringLiteral("the Quellix disconnected after %1 rows").arg(rows));
            emit error(QStringLiteral("%1: stream timeout").arg(tableName));
            // A stalled module may go on later.
            return abandonedDownload(QStringLiteral("the stream stopped after %1 rows without END (nothing for "
                                                    "%2 s)")
                                         .arg(QString::number(rows),
                                              QString::number(limits.streamLineTimeoutMs / 1000)));
        }
        switch (builder.addLine(decodeModuleLine(line))) {
        case CoefTableBuilder::Step::End:
            port->flush();
            if (complete)
                *complete = true;
            return builder.take();
        case CoefTableBuilder::Step::Error: {
            emit error(QStringLiteral("Quellix ERROR reading ") + tableName);
            const int rows = builder.rowCount();
            // ERROR ends the stream just as END does, so there is nothing left to drain.
            return failedDownload(rows == 0 ? QStringLiteral("the module answered ERROR")
                                            : QStringLiteral("the module answered ERROR after %1 rows").arg(rows));
        }
        case CoefTableBuilder::Step::Refused: {
            emit error(QStringLiteral("%1: %2").arg(tableName, builder.problem()));
            // The module does not know of the refusal and goes on sending, hence the abandoned
            // stream.
            return abandonedDownload(builder.problem());
        }
        case CoefTableBuilder::Step::More:
            // Header and dropped lines leave the row count unchanged and bring no report.
            if (progress && builder.rowCount() != reported)
                progress(reported = builder.rowCount());
            break;
        }
    }
    const QString why = QStringLiteral("no END after %1 lines").arg(kStreamLineLimit);
    emit error(QStringLiteral("%1: %2").arg(tableName, why));
    return abandonedDownload(why);
}
