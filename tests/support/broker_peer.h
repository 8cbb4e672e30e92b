#pragma once

#include "common/json.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <optional>

// A scripted broker on loopback port 0: tests read what the agent sent and answer it.
class BrokerPeer : public QObject {
    Q_OBJECT

public:
    // With a configuration the peer speaks TLS (wss), otherwise plain ws.
    explicit BrokerPeer(std::optional<QSslConfiguration> tls = std::nullopt, QObject *parent = nullptr);

    QUrl url(const QString &host = QStringLiteral("127.0.0.1")) const;
    QWebSocket *client() const { return m_client; }
    bool waitForClient(int timeoutMs = 10000);

    // The next message the agent sent, in order; empty after the time limit.
    std::optional<brenvo::Json> next(int timeoutMs = 10000);
    // Skips messages until one of `type` arrives.
    std::optional<brenvo::Json> nextOfType(const std::string &type, int timeoutMs = 10000);
    // Waits a little and says whether anything arrived (for "nothing is sent" checks).
    bool receivedNothingWithin(int ms);
    QList<brenvo::Json> drain();

    void send(const brenvo::Json &message);
    // Answers the challenge with a fixed nonce and, when asked, authenticates.
    std::optional<brenvo::Json> completeHandshake(bool authenticate = true);

    int connectionCount() const { return m_connectionCount; }

private:
    QWebSocketServer m_server;
    QPointer<QWebSocket> m_client;
    QList<brenvo::Json> m_inbox;
    int m_connectionCount = 0;
};
