#pragma once

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

// A TCP relay on loopback whose upstream direction (client to server) reads at most
// `bytesPerTick` every millisecond tick, so that the client's sends back up like a slow uplink.
class ThrottledProxy : public QObject {
    Q_OBJECT

public:
    ThrottledProxy(quint16 targetPort, qint64 bytesPerTick, QObject *parent = nullptr);

    quint16 port() const { return m_server.serverPort(); }

private:
    void pump();

    QTcpServer m_server;
    quint16 m_targetPort;
    qint64 m_bytesPerTick;
    QPointer<QTcpSocket> m_client;
    QPointer<QTcpSocket> m_upstream;
    QTimer m_tick;
};
