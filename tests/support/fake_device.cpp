/*
 * Listens on a chosen address and port, treats the latest accepted TCP connection as the current
 * one, and appends everything any accepted socket sends to one received buffer. The wait helpers
 * use QTest::qWaitFor, spinning the event loop until their condition holds or the timeout passes.
 */
#include "fake_device.h"

#include <QTest>

FakeDevice::FakeDevice(const QString &address, quint16 port, QObject *parent)
    : QObject(parent)
{
    // Whether listening succeeded is reported through isListening.
    m_server.listen(QHostAddress(address), port);
    QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            ++m_connectionCount;
            m_connection = socket;
            // Bytes from all connections go into the same buffer, so waitForBytes counts them
            // together.
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { m_received += socket->readAll(); });
        }
    });
}

bool FakeDevice::waitForConnection(int timeoutMs)
{
    return QTest::qWaitFor([this] { return m_connection != nullptr; }, timeoutMs);
}

bool FakeDevice::waitForBytes(qsizetype count, int timeoutMs)
{
    return QTest::qWaitFor([this, count] { return m_received.size() >= count; }, timeoutMs);
}

bool FakeDevice::waitForDisconnect(int timeoutMs)
{
    return QTest::qWaitFor([this] {
        // m_connection is a QPointer, so a socket that has been deleted reads as null and counts
        // as disconnected.
        return !m_connection || m_connection->state() == QAbstractSocket::UnconnectedState;
    }, timeoutMs);
}

void FakeDevice::send(const QByteArray &bytes)
{
    if (m_connection)
        m_connection->write(bytes);
}

void FakeDevice::closeConnection()
{
    if (m_connection)
        m_connection->disconnectFromHost();
}
