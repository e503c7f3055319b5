#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QTcpSocket;

// Client side of the VXI-11 core channel over ONC RPC.
class Vxi11Client : public QObject
{
    Q_OBJECT
public:
    explicit Vxi11Client(QObject *parent = nullptr);
    ~Vxi11Client() override;

    bool createLink(const QString &host, const QString &device, int timeoutMs);
    bool deviceWrite(const QString &command);
    QString deviceRead();
    QString query(const QString &command);
    void destroyLink();

    int link() const { return linkId; }

signals:
    void error(QString message);

private:
    QTcpSocket *socket;
    int linkId = 0;
    int nextXid = 1;
    int timeoutMs = 8000;
};
