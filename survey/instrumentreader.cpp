#include "survey/instrumentreader.h"

#include "link/scpi.h"
#include "survey/surveyparsers.h"

#include <QMap>
#include <QStringList>
#include <QTcpSocket>

#include <algorithm>

namespace {

constexpr int linkTimeoutMs = 3000;
constexpr int probeConnectMs = 1500;
constexpr int probeWriteMs = 1000;
constexpr int probeSilenceMs = 800;
constexpr int probeChannels = 8;
// A points count is a few digits; a longer reply is no answer and is not kept.
constexpr qint64 probeReplyMaxBytes = 64;
// A trickling peer gets three silences per channel at most, not one per byte.
constexpr int probeReplyDeadlineMs = 3 * probeSilenceMs;
constexpr int maxTracesPerChannel = 16;

using ChannelPorts = QMap<int, QVector<int>>;

ChannelPorts genericChannels(Scpi &scpi)
{
    QVector<int> found = layoutChannels(scpi.query(QStringLiteral(":DISP:SPL?")));
    const int active = replyInt(scpi.query(QStringLiteral(":SERV:CHAN:ACTIVE?")));
    if (active > 0)
        addUnique(found, active);
    if (found.isEmpty())
        found.append(1);

    ChannelPorts map;
    for (int c : found) {
        QVector<int> ports;
        const int traces = std::min(std::max(1, replyInt(scpi.query(QStringLiteral(":CALC%1:PAR:COUN?").arg(c)))),
                                    maxTracesPerChannel);
        for (int i = 1; i <= traces; ++i)
            for (int p : sParameterPorts(scpi.query(QStringLiteral(":CALC%1:PAR%2:DEF?").arg(c).arg(i))))
                addUnique(ports, p);
        for (int p : correctionTypePorts(scpi.query(QStringLiteral(":SENS%1:CORR:TYPE1?").arg(c))))
            addUnique(ports, p);
        if (ports.isEmpty())
            ports.append(1);
        std::sort(ports.begin(), ports.end());
        map.insert(c, ports);
    }
    return map;
}

ChannelPorts siglentChannels(Scpi &scpi, const ReaderParams &params)
{
    QVector<int> found = probeSiglentChannels(params.host, params.socketPort);
    addUnique(found, std::max(1, replyInt(scpi.query(QStringLiteral(":SERV:CHAN:ACTIVE?")))));

    const QMap<int, QVector<int>> catalogue = catalogueChannels(scpi.query(QStringLiteral(":CALC:PAR:CAT?")));
    ChannelPorts map;
    for (int c : found) {
        QVector<int> ports = catalogue.value(c);
        if (ports.isEmpty())
            ports.append(1);
        std::sort(ports.begin(), ports.end());
        map.insert(c, ports);
    }
    return map;
}

CalItem buildItem(Scpi &scpi, int channel, const QVector<int> &ports, int limit, bool siglent, int &stepCounter)
{
    CalItem item;
    item.channel = channel;
    item.ports = limitPorts(ports, limit);

    const QString prefix = QStringLiteral(":SENS%1").arg(channel);
    item.pts = replyInt(scpi.query(prefix + QStringLiteral(":SWE:POIN?")));
    item.ifbw = truncateToInt(replyDouble(scpi.query(prefix + QStringLiteral(":BAND:RES?"))));
    item.startHz = replyDouble(scpi.query(prefix + QStringLiteral(":FREQ:STAR?")));
    item.stopHz = replyDouble(scpi.query(prefix + QStringLiteral(":FREQ:STOP?")));
    // Only the lengths of the data replies matter: they tell which S-parameters the channel measures.
    const int s11Count = replyValueCount(scpi.query(prefix + QStringLiteral(":DATA:CORR? S11")));
    const int s21Count = replyValueCount(scpi.query(prefix + QStringLiteral(":DATA:CORR? S21")));

    const LevelDecision decision = decideLevel(siglent, item.pts, item.ports.size(), limit, s11Count, s21Count);
    item.level = decision.level;
    if (decision.thruPair)
        item.ports = {1, 2};

    item.stepBase = stepCounter;
    stepCounter += itemStepCount(item.ports.size(), item.level);
    return item;
}

} // namespace

QVector<int> probeSiglentChannels(const QString &host, quint16 port)
{
    QVector<int> channels;
    QTcpSocket socket;
    socket.connectToHost(host, port);
    if (!socket.waitForConnected(probeConnectMs)) {
        socket.abort();
        return channels;
    }
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    for (int b = 1; b <= probeChannels; ++b) {
        const QByteArray command = QStringLiteral(":SENS%1:SWE:POIN?\n").arg(b).toLatin1();
        if (socket.write(command) != command.size() || !socket.waitForBytesWritten(probeWriteMs))
            break;

        const LineRead reply = readReplyLine(socket, {probeReplyMaxBytes, probeSilenceMs, probeReplyDeadlineMs});
        if (reply.status == LineRead::TooLong) {
            // The rest of that line is still coming: later replies could not be told from it.
            qWarning("channel probe: reply to ':SENS%d:SWE:POIN?' longer than %d bytes", b, int(probeReplyMaxBytes));
            break;
        }
        const bool answered = reply.status == LineRead::Line && replyInt(reply.text) > 0;
        if (answered)
            channels.append(b);
        else if (!channels.isEmpty())
            break;
    }
    socket.abort();
    return channels;
}

InstrumentReadResult readInstrument(const ReaderParams &params)
{
    InstrumentReadResult result;
    result.host = params.host;

    Scpi scpi;
    QString lastError;
    QObject::connect(&scpi, &Scpi::error, [&lastError](const QString &message) { lastError = message; });
    if (!scpi.open(params.host, params.siclName, params.vxiName, params.socketPort, linkTimeoutMs)) {
        result.error = lastError.isEmpty() ? QStringLiteral("cannot connect %1").arg(params.host) : lastError;
        return result;
    }

    result.idn = scpi.query(QStringLiteral("*IDN?"));
    const QStringList fields = result.idn.split(QLatin1Char(','));
    if (fields.size() >= 2)
        result.model = fields.at(1);
    result.transport = scpi.transportName();

    const bool siglent = result.idn.contains(QLatin1String("Siglent"), Qt::CaseInsensitive);
    const ChannelPorts map = siglent ? siglentChannels(scpi, params) : genericChannels(scpi);

    result.portCount = replyInt(scpi.query(QStringLiteral("SERV:PORT:COUN?")));
    const int limit = portLimit(result.portCount);

    int stepCounter = 0;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        result.channels.append(buildItem(scpi, it.key(), it.value(), limit, siglent, stepCounter));

    scpi.close();
    result.ok = true;
    return result;
}

InstrumentReader::InstrumentReader(const ReaderParams &p, QObject *parent) : QObject(parent), params(p) {}

void InstrumentReader::run()
{
    emit done(readInstrument(params));
}
