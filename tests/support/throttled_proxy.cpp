/*
 * Relays one TCP client to a loopback target port. Data from the target is written to the client
 * as soon as it arrives, while data from the client is moved upstream on a 1 ms timer in chunks of
 * at most bytesPerTick.
 */
#include "throttled_proxy.h"

ThrottledProxy::ThrottledProxy(quint16 targetPort, qint64 bytesPerTick, QObject *parent)
    : QObject(parent)
    , m_targetPort(targetPort)
    , m_bytesPerTick(bytesPerTick)
{
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One pending connection is taken per signal; a newer one replaces the tracked client and
        // upstream.
        m_client = m_server.nextPendingConnection();
        m_client->setReadBufferSize(m_bytesPerTick); // the kernel holds the rest back
        m_upstream = new QTcpSocket(this);
        m_upstream->connectToHost(QHostAddress::LocalHost, m_targetPort);
        QObject::connect(m_upstream, &QTcpSocket::readyRead, this, [this] { m_client->write(m_upstream->readAll()); });
        QObject::connect(m_upstream, &QTcpSocket::disconnected, m_client, &QTcpSocket::disconnectFromHost);
        QObject::connect(m_client, &QTcpSocket::disconnected, m_upstream, &QTcpSocket::disconnectFromHost);
    });
    QObject::connect(&m_tick, &QTimer::timeout, this, &ThrottledProxy::pump);
    // The interval sets the ceiling: with bytesPerTick 1024 the upstream gets at most about 1 MB
    // per second, less when timer ticks are late.
    m_tick.start(1);
}

void ThrottledProxy::pump()
{
    // Until the upstream is connected nothing is read, so client bytes wait in the buffer and the
    // kernel.
    if (m_client && m_upstream && m_upstream->state() == QAbstractSocket::ConnectedState)
        m_upstream->write(m_client->read(m_bytesPerTick));
}
