/*
 * Bundles a broker client with a temporary identity directory, a BrokerPeer, a device list and a
 * spy on the client's changed signal. The directory and peer are declared before the client, so
 * both exist when the constructor builds it, and the client gets a lambda that returns the
 * fixture's current devices, so a test may assign devices at any time. connect and
 * connectAndAuthenticate wait on both the client's status and the peer's view of the socket.
 */
#pragma once

#include "broker_peer.h"
#include "services/broker_agent_client.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// A broker client with its own identity directory and quick timers, plus its broker peer.
struct ClientFixture {
    explicit ClientFixture(brenvo::BrokerClientOptions options = {},
                           std::optional<QSslConfiguration> peerTls = std::nullopt,
                           brenvo::BrokerAgentClient::Connector connector = {})
        : peer(std::move(peerTls))
    {
        // The identity directory always overrides whatever the options carried, so each fixture
        // has its own key.
        options.identityDirectory = identityDir.path();
        if (options.agentName.isEmpty())
            options.agentName = QStringLiteral("test-pc");
        // The lambda captures this; the fixture owns the client, so the client never outlives the
        // list it reads.
        client = std::make_unique<brenvo::BrokerAgentClient>([this] { return devices; }, options, std::move(connector));
        changes = std::make_unique<QSignalSpy>(client.get(), &brenvo::BrokerAgentClient::changed);
    }

    // Connects to the peer and waits for the socket to open.
    bool connect(const QString &setupCode = {})
    {
        client->connect(peer.url().toString(), setupCode);
        // Both sides must agree: the client reports connected and the peer has accepted the
        // socket.
        return QTest::qWaitFor([this] { return client->status() == brenvo::BrokerConnectionStatus::connected; }, 10000)
            && peer.waitForClient();
    }

    bool connectAndAuthenticate()
    {
        // Runs the full challenge and authentication through the peer, then waits for the client
        // to record it.
        return connect() && peer.completeHandshake().has_value()
            && QTest::qWaitFor([this] { return client->isAuthenticated(); }, 10000);
    }

    QStringList log() const
    {
        QStringList lines;
        // Keeps the client's order, which the tests rely on as newest first.
        for (const auto &entry : client->logEntries())
            lines.append(entry.message);
        return lines;
    }

    QTemporaryDir identityDir;
    BrokerPeer peer;
    brenvo::AgentDeviceList devices;
    std::unique_ptr<brenvo::BrokerAgentClient> client;
    std::unique_ptr<QSignalSpy> changes;
};
