/*
 * Runs a WebSocket server on a free loopback port that plays the broker in tests. Each accepted
 * socket becomes the current client, and every text message it sends is parsed and appended to an
 * inbox in arrival order. The wait methods spin the Qt event loop with short qWait calls until the
 * inbox or the client changes, so they must run on the thread that owns the server.
 * completeHandshake then reads and answers the agent's messages in the order the handshake
 * requires.
 */
#include "broker_peer.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>

using brenvo::Json;

BrokerPeer::BrokerPeer(std::optional<QSslConfiguration> tls, QObject *parent)
    : QObject(parent)
    , m_server(QStringLiteral("test broker"), tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode)
{
    // The server mode is fixed in the initializer from the same optional, so a configuration is
    // applied only when the server is in secure mode.
    if (tls)
        m_server.setSslConfiguration(*tls);
    // Port 0 lets the system choose a free port; url() reads it back through serverPort.
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        qFatal("test broker cannot listen");
    QObject::connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket *socket = m_server.nextPendingConnection()) {
            ++m_connectionCount;
            // A newer connection replaces the current client, but earlier sockets stay parented to
            // this peer and still feed the same inbox.
            m_client = socket;
            socket->setParent(this);
            QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
                const auto parsed = brenvo::parseJson(text.toStdString());
                // Text that is not valid JSON is kept as a JSON string, so tests still see it in
                // its place in the order.
                m_inbox.append(parsed.value ? *parsed.value : Json(text.toStdString()));
            });
        }
    });
}

QUrl BrokerPeer::url(const QString &host) const
{
    QUrl url;
    url.setScheme(m_server.secureMode() == QWebSocketServer::SecureMode ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setHost(host);
    url.setPort(m_server.serverPort());
    url.setPath(QStringLiteral("/agent"));
    return url;
}

bool BrokerPeer::waitForClient(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!m_client && timer.elapsed() < timeoutMs)
        QTest::qWait(5);
    return m_client;
}

std::optional<Json> BrokerPeer::next(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (m_inbox.isEmpty() && timer.elapsed() < timeoutMs)
        QTest::qWait(2);
    if (m_inbox.isEmpty())
        return std::nullopt;
    return m_inbox.takeFirst();
}

std::optional<Json> BrokerPeer::nextOfType(const std::string &type, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        // Each call gets only the time that is left, so the whole search stays within timeoutMs;
        // messages of other types are taken out and dropped.
        auto message = next(int(timeoutMs - timer.elapsed()));
        if (!message)
            break;
        if (message->value("type", std::string()) == type)
            return message;
    }
    return std::nullopt;
}

bool BrokerPeer::receivedNothingWithin(int ms)
{
    QTest::qWait(ms);
    return m_inbox.isEmpty();
}

QList<Json> BrokerPeer::drain()
{
    // Hands the whole inbox to the caller and leaves it empty.
    return std::exchange(m_inbox, {});
}

void BrokerPeer::send(const Json &message)
{
    if (m_client)
        m_client->sendTextMessage(QString::fromStdString(message.dump()));
}

std::optional<Json> BrokerPeer::completeHandshake(bool authenticate)
{
    auto hello = nextOfType("agent.hello");
    if (!hello)
        return std::nullopt;
    // The agent is expected to sign this challenge and answer with agent.authenticate before
    // anything else is checked.
    send({{"type", "broker.challenge"}, {"challenge", "nonce-1"}, {"issuedAt", "2026-01-01T00:00:00.000Z"}});
    if (!nextOfType("agent.authenticate"))
        return std::nullopt;
    // Without authentication the agent sends neither register nor heartbeat, so only the challenge
    // step is awaited.
    if (authenticate) {
        send({{"type", "broker.authenticated"}});
        if (!nextOfType("agent.register"))
            return std::nullopt;
        if (!nextOfType("agent.heartbeat"))
            return std::nullopt;
    }
    return hello;
}
