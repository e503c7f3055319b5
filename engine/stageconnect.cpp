/*
 * Opens the link to the instrument, learns what answers there and checks the job's ports against
 * it, before a setting is changed. connectAndIdentify comes first: it creates the link and the
 * watch on it and picks the dialect. checkPorts then asks for the port count over that link,
 * leaves the parsed ports in the run and hands over to takeModulePorts, which pairs them with
 * module ports.
 */
#include "engine/stageconnect.h"

#include "engine/calrules.h"
#include "engine/scpilists.h"
#include "link/reply.h"
#include "link/scpi.h"

#include <algorithm>

namespace {

// The job's module ports by hand, checked against its instrument ports.
bool takeModulePorts(RunContext &run)
{
    const QString given = run.job.modulePorts.trimmed();
    if (given.isEmpty() || given.compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0) {
        // Without ports given by hand, each instrument port is recorded with the module port of
        // the same number; portMap and mapSearched are left alone.
        for (int p : run.ports)
            run.record.modulePorts.append(qMakePair(p, p));
        return true;
    }
    const QVector<int> modulePorts = parsePortList(given);
    // Sorting brings equal numbers side by side for adjacent_find. It is done on a copy, because
    // the order given decides which module port belongs to which instrument port.
    QVector<int> distinct = modulePorts;
    std::sort(distinct.begin(), distinct.end());
    // The last test catches parts that parsePortList leaves out. For two ports, "1,2,x" parses to
    // 1 and 2, which fits the count, but its three parts against two values refuse it.
    if (modulePorts.size() != run.ports.size()
        || std::adjacent_find(distinct.begin(), distinct.end()) != distinct.end()
        || modulePorts.size() != given.split(QLatin1Char(','), Qt::SkipEmptyParts).size()) {
        run.fail(
            QStringLiteral("module ports '%1' do not name one module port (1-%2) for each of the ports %3; "
                           "nothing was changed")
                .arg(given, QString::number(SerialCal::kPortCount), portsText(run.ports)),
            QStringLiteral("bad module ports"));
        return false;
    }
    // Pairing goes by position: ports 1,2 with module ports "3,4" map 1 to 3 and 2 to 4.
    for (int k = 0; k < run.ports.size(); ++k)
        run.portMap.insert(run.ports.at(k), modulePorts.at(k));
    run.mapSearched = true;
    run.logModulePorts();
    return true;
}

} // namespace

bool connectAndIdentify(RunContext &run)
{
    run.link = std::make_unique<Scpi>();
    run.link->useOnly(run.job.transport);
    // Each attempt may wait out its time-out: say what is tried, and what each one met.
    QStringList tried;
    const QMetaObject::Connection attempts =
        QObject::connect(run.link.get(), &Scpi::attempting, run.link.get(),
                         [&run](const QString &what) { run.log(attemptLine(what, run.job.host)); });
    // This handler writes to the local list of attempts, so it must be disconnected before the
    // function returns; the handle is kept for that.
    const QMetaObject::Connection failures =
        QObject::connect(run.link.get(), &Scpi::attemptFailed, run.link.get(),
                         [&run, &tried](const QString &what, const QString &why) {
                             tried << what;
                             run.log(attemptFailedLine(what, why));
                         });
    // Nothing is changed yet: a stop may give the attempts up at once (each may wait 15 s).
    run.link->setOpenStop([&run] { return run.stopPending(); });
    const bool opened = run.link->open(run.job.host, run.job.siclName, run.job.vxiName, run.job.socketPort,
                                       scaledMs(run.timing.connectTimeoutMs, run.job.timeoutScale));
    // The stop check covers the opening attempts alone; an empty one replaces it before further
    // commands are sent.
    run.link->setOpenStop(LinkStop());
    QObject::disconnect(attempts);
    QObject::disconnect(failures);
    // A stop during the attempts ends the run as a stop, not as a failed connection.
    if (!opened && run.link->openStopped() && run.stopNow())
        return false;
    if (!opened && !tried.isEmpty()) {
        // The last name is split off for the wording: attempts A, B and C read "A, B or C", a
        // single one just "A".
        const QString last = tried.takeLast();
        const QString all =
            tried.isEmpty() ? last : tried.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
        run.log(QStringLiteral("VNA %1 not reached by %2; check the address and the instrument's network "
                               "connection")
                    .arg(run.job.host, all));
    }
    if (!opened) {
        run.fail(QStringLiteral("cannot connect to VNA"), QStringLiteral("VNA connection failed"));
        return false;
    }
    run.record.transport = run.link->transportName();
    run.watch = std::make_unique<LinkWatch>(*run.link);
    run.log(QStringLiteral("VNA via %1").arg(run.link->transportName()));

    const QString idn = run.ask(QStringLiteral("*IDN?"));
    // The dialect is chosen from this text, so a blank answer has to end the run here.
    if (idn.trimmed().isEmpty()) {
        run.fail(QStringLiteral("the instrument did not answer *IDN?; check the connection and try "
                                "again"),
                 QStringLiteral("instrument did not identify itself"));
        return false;
    }
    run.useDialect(dialectForIdentity(idn));
    run.record.instrumentIdentity = idn.trimmed();
    // An *IDN? reply holds maker, model, serial number and firmware, separated by commas; index 2,
    // counted from 0, is the serial number.
    run.record.instrumentSerial = replyField(idn, 2).trimmed();
    run.log(QStringLiteral("VNA: %1").arg(idn));
    if (!run.dialect->announcement.isEmpty())
        run.log(run.dialect->announcement);
    return !run.stopNow();
}

// Before anything is changed: a port the instrument does not have would otherwise be left out
// without a word, and a calibration of the others would replace the instrument's own.
bool checkPorts(RunContext &run)
{
    const QString count = run.ask(QStringLiteral("SERV:PORT:COUN?"));
    if (run.endIfFailed(QStringLiteral("reading the port count")))
        return false;
    if (readReplyInteger(count, &run.portLimit) != ReplyInteger::Integer || run.portLimit < 1)
        run.portLimit = 0; // not told: the module's ports are the limit
    // The job's text is checked before it is parsed, because parsePortList leaves out what it does
    // not accept without saying so.
    const QStringList unknown = portsNotOnInstrument(run.job.ports, run.portLimit);
    if (!unknown.isEmpty()) {
        run.fail(QStringLiteral("port(s) %1 not on this instrument (ports 1-%2); nothing was changed")
                     .arg(unknown.join(QLatin1Char(',')),
                          QString::number(run.portLimit >= 1 ? std::min(run.portLimit, SerialCal::kPortCount)
                                                             : SerialCal::kPortCount)),
                 QStringLiteral("bad ports"));
        return false;
    }
    run.ports = parsePortList(run.job.ports);
    // Later stages take run.ports.first(), which needs at least one port in the list.
    if (run.ports.isEmpty()) {
        run.fail(QStringLiteral("no port selected"), QStringLiteral("bad ports"));
        return false;
    }
    return takeModulePorts(run);
}
