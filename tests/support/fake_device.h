#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// An inverter's TCP port on a test address: records what reaches it and sends what it is told.
class FakeDevice : public QObject {
    Q_OBJECT

public:
    explicit FakeDevice(const QString &address, quint16 port = 8899, QObject *parent = nullptr);

    bool isListening() const { return m_server.isListening(); }
    QTcpSocket *connection() const { return m_connection; }
    int connectionCount() const { return m_connectionCount; }
    const QByteArray &received() const { return m_received; }
    bool waitForConnection(int timeoutMs = 10000);
    bool waitForBytes(qsizetype count, int timeoutMs = 10000);
    bool waitForDisconnect(int timeoutMs = 10000);
    void send(const QByteArray &bytes);
    void closeConnection();

private:
    QTcpServer m_server;
    QPointer<QTcpSocket> m_connection;
    int m_connectionCount = 0;
    QByteArray m_received;
};
