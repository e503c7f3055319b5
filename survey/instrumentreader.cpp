#include "survey/instrumentreader.h"

#include "link/reply.h"
#include "link/scpi.h"
#include "survey/channelsurvey.h"
#include "survey/surveyparsers.h"

#include <QMap>
#include <QStringList>
#include <QTcpSocket>

#include <algorithm>
#include <cmath>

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

int scaled(int ms, double factor)
{
    return std::max(1, int(std::lround(ms * factor)));
}
} // namespace

QVector<int> probeSiglentChannels(const QString &host, quint16 port, const LinkStop &stop, double timeoutScale)
{
    QVector<int> channels;
    QTcpSocket socket;
    socket.connectToHost(host, port);
    if (!socket.waitForConnected(scaled(kProbeConnectMs, timeoutScale))) {
        socket.abort();
        return channels;
    }
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    for (int b = 1; b <= kProbeChannels && !linkStopAsked(stop); ++b) {
        const QByteArray command = QStringLiteral(":SENS%1:SWE:POIN?\n").arg(b).toLatin1();
        if (socket.write(command) != command.size()
            || !socket.waitForBytesWritten(scaled(kProbeWriteMs, timeoutScale)))
            break;

        const LineRead reply = readReplyLine(socket, {kProbeReplyMaxBytes, scaled(kProbeSilenceMs, timeoutScale),
                                                      scaled(kProbeReplyDeadlineMs, timeoutScale)});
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
                                    const std::function<void(const QString &)> &progress,
                                    const LinkStop &stop)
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
    // A silent host would hold a stop for every attempt's wait (3 s each).
    scpi.setOpenStop(stop);
    const bool opened = scpi.open(params.host, params.siclName, params.vxiName, params.socketPort,
                                  scaled(kLinkTimeoutMs, params.timeoutScale));
    scpi.setOpenStop(LinkStop());
    QObject::disconnect(&scpi, &Scpi::attempting, nullptr, nullptr);
    QObject::disconnect(&scpi, &Scpi::attemptFailed, nullptr, nullptr);
    if (!opened && scpi.openStopped())
        return result; // given up: nothing was learnt of the host
    if (!opened) {
        result.error = lastError.isEmpty() ? QStringLiteral("cannot connect %1").arg(params.host) : lastError;
        return result;
    }

    // Only queries: a read given up part way has changed nothing on the instrument.
    const SurveyAsk ask = [&scpi, &stop](const QString &query) {
        return linkStopAsked(stop) ? QString() : scpi.query(query);
    };
    result.idn = ask(QStringLiteral("*IDN?"));
    result.model = replyField(result.idn, 1);
    result.transport = scpi.transportName();

    const bool siglent = result.idn.contains(QLatin1String("Siglent"), Qt::CaseInsensitive);
    const ChannelPorts map = siglent
        ? siglentChannelPorts(probeSiglentChannels(params.host, params.socketPort, stop, params.timeoutScale), ask)
        : genericChannelPorts(ask);

    result.portCount = replyInt(ask(QStringLiteral("SERV:PORT:COUN?")));
    result.channels = planItems(map, portLimit(result.portCount), siglent, ask);

    scpi.close();
    // What a given-up read has is made of unasked queries' empty replies.
    result.ok = !linkStopAsked(stop);
    return result;
}

InstrumentReader::InstrumentReader(const ReaderParams &p, QObject *parent) : QObject(parent), params(p) {}

void InstrumentReader::run()
{
    emit done(readInstrument(params, {}, [this] { return abandoned.load(); }));
}
