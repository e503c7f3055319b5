#pragma once

#include "link/linkwait.h"
#include "link/oncrpc.h"
#include "link/scpichannel.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class QTcpSocket;

// What one DEVICE_READ result holds, each field only when present completely.
struct DeviceReadResult
{
    bool hasError = false;
    quint32 error = 0;
    quint32 reason = 0;
    QByteArray chunk;   // a view into the results; empty unless they hold all of the announced data
    qint64 position = 0; // parse position reached, data fill included
};
// `results` must outlive the chunk, which shares its bytes. `offset` is where the results start.
DeviceReadResult parseDeviceReadResults(const QByteArray &results, int offset = 0);

// Client side of the VXI-11 core channel over ONC RPC. Blocking; used on the thread that made it.
class Vxi11Client : public QObject, public ScpiChannel
{
    Q_OBJECT
public:
    static constexpr int kCreateLinkProc = 10;
    static constexpr int kDeviceWriteProc = 11;
    static constexpr int kDeviceReadProc = 12;
    static constexpr int kDestroyLinkProc = 23;
    static constexpr quint32 kClientId = 0x12345678;
    static constexpr quint32 kFlagEnd = 0x08;
    static constexpr quint32 kFlagTermCharSet = 0x80;
    static constexpr quint32 kTermChar = '\n';
    static constexpr quint32 kReasonRequestSize = 1;
    static constexpr quint32 kReasonTermChar = 2;
    static constexpr quint32 kReasonEnd = 4;
    static constexpr quint32 kReadRequestSize = 65536;
    // An instrument with nothing more answers at once; this many empty answers in a row without
    // END mean no END will ever come.
    static constexpr int kEmptyReadBudget = 16;
    static constexpr int kDestroyLinkTimeoutMs = 2000;

    explicit Vxi11Client(QObject *parent = nullptr);
    ~Vxi11Client() override;

    // A stop ends every wait of the attempt early: no link, as after a time-out.
    bool createLink(const QString &host, const QString &device, int timeoutMs,
                    const LinkStop &stop = LinkStop());
    bool deviceWrite(const QString &command);
    QString deviceRead();
    QString query(const QString &command) override;
    void destroyLink();

    bool write(const QString &command) override { return deviceWrite(command); }
    void close() override { destroyLink(); }
    bool connected() const override;

    int link() const { return linkId; }

signals:
    void error(QString message);

private:
    // True with the reply; false after emitting "<name> RPC failed" or what was too large.
    bool call(const char *name, int procedure, const QByteArray &arguments, int timeout,
              oncrpc::RpcReply *reply);

    QTcpSocket *socket;
    oncrpc::RpcConnection connection;
    ReplyBuffer replyBytes; // kept from reply to reply
    int linkId = 0;
    int nextXid = 1;
    int timeoutMs = 8000;
};
