#include "survey/instrumentreader.h"

#include "link/reply.h"
#include "link/scpi.h"
#include "survey/channelsurvey.h"
#include "survey/surveyparsers.h"

#include <QMap>
#include <QStringList>
#include <QTcpSocket>

#include <algorithm>

namespace {

constexpr int kLinkTimeoutMs = 3000;
constexpr int kProbeConnectMs = 1500;
constexpr int kProbeWriteMs = 1000;
constexpr int kProbeSilenceMs = 800;
constexpr int kProbeChannels = 8;
// A points count is a few digits; a longer reply is no answer and is not kept.
constexpr qint64 kProbeReplyMaxBytes = 64;
// A trickling peer gets three silences per channel at most, not one per byte.
constexpr int kProbeReplyDeadlineMs = 3 * kProbeSilenceMs;
} // namespace

QVector<int> probeSiglentChannels(const QString &host, quint16 port)
{
    QVector<int> channels;
    QTcpSocket socket;
    socket.connectToHost(host, port);
    if (!socket.waitForConnected(kProbeConnectMs)) {
        socket.abort();
        return channels;
    }
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    for (int b = 1; b <= kProbeChannels; ++b) {
        const QByteArray command = QStringLiteral(":SENS%1:SWE:POIN?\n").arg(b).toLatin1();
        if (socket.write(command) != command.size() || !socket.waitForBytesWritten(kProbeWriteMs))
            break;

        const LineRead reply = readReplyLine(socket, {kProbeReplyMaxBytes, kProbeSilenceMs, kProbeReplyDeadlineMs});
        if (reply.status == LineRead::TooLong) {
            // The rest of that line is still coming: later replies could not be told from it.
            qWarning("channel probe: reply to ':SENS%d:SWE:POIN?' longer than %d bytes", b, int(kProbeReplyMaxBytes));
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

InstrumentReadResult readInstrument(const ReaderParams &params,
                                    const std::function<void(const QString &)> &progress)
{
    InstrumentReadResult result;
    result.host = params.host;

    Scpi scpi;
    QString lastError;
    QObject::connect(&scpi, &Scpi::error, [&lastError](const QString &message) { lastError = message; });
    if (progress) {
        QObject::connect(&scpi, &Scpi::attempting, [&progress, &params](const QString &what) {
            progress(attemptLine(what, params.host));
        });
        QObject::connect(&scpi, &Scpi::attemptFailed, [&progress](const QString &what, const QString &why) {
            progress(attemptFailedLine(what, why));
        });
    }
    const bool opened = scpi.open(params.host, params.siclName, params.vxiName, params.socketPort, kLinkTimeoutMs);
    QObject::disconnect(&scpi, &Scpi::attempting, nullptr, nullptr);
    QObject::disconnect(&scpi, &Scpi::attemptFailed, nullptr, nullptr);
    if (!opened) {
        result.error = lastError.isEmpty() ? QStringLiteral("cannot connect %1").arg(params.host) : lastError;
        return result;
    }

    result.idn = scpi.query(QStringLiteral("*IDN?"));
    result.model = replyField(result.idn, 1);
    result.transport = scpi.transportName();

    const bool siglent = result.idn.contains(QLatin1String("Siglent"), Qt::CaseInsensitive);
    const SurveyAsk ask = [&scpi](const QString &query) { return scpi.query(query); };
    const ChannelPorts map = siglent
        ? siglentChannelPorts(probeSiglentChannels(params.host, params.socketPort), ask)
        : genericChannelPorts(ask);

    result.portCount = replyInt(scpi.query(QStringLiteral("SERV:PORT:COUN?")));
    result.channels = planItems(map, portLimit(result.portCount), siglent, ask);

    scpi.close();
    result.ok = true;
    return result;
}

InstrumentReader::InstrumentReader(const ReaderParams &p, QObject *parent) : QObject(parent), params(p) {}

void InstrumentReader::run()
{
    emit done(readInstrument(params));
}
