/*
 * Tests the agent's side of the broker handshake end to end against BrokerPeer: the exact fields
 * of each message, the signature over the canonical challenge, registration and heartbeats after
 * authentication, reuse of a stored identity, URL normalisation and refusal, malformed frames, the
 * log's size limit, disposal, a damaged identity file and TLS trust. Everything runs over real
 * loopback sockets, and a custom connector lets the URL tests see which target the client chose
 * without any name lookup.
 */
#include "client_fixture.h"
#include "test_values.h"
#include "common/base64url.h"
#include "test_ca.h"

#include <QWebSocket>

#include <sodium.h>

using namespace brenvo;

namespace {

// The expected key lists in these tests are not alphabetical, so the comparisons rely on the Json
// type keeping insertion order and check the order in which the client writes fields.
QStringList keysOf(const Json &message)
{
    QStringList keys;
    for (const auto &item : message.items())
        keys.append(QString::fromStdString(item.key()));
    return keys;
}

// A 50 ms interval lets several heartbeats arrive well within the peer's waits.
BrokerClientOptions quickHeartbeat()
{
    BrokerClientOptions options;
    options.heartbeatInterval = std::chrono::milliseconds(50);
    return options;
}

} // namespace

class TestBrokerHandshake : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void wholeHandshakeWithVerifiedSignature()
    {
        ClientFixture f(quickHeartbeat());
        f.devices = {sampleDevice(QStringLiteral("10.77.0.7"))};
        // The surrounding spaces must be trimmed before the code is sent, as the check on
        // setupCode below shows.
        QVERIFY(f.connect(QStringLiteral("  SETUP-42  ")));
        const auto hello = f.peer.nextOfType("agent.hello");
        QVERIFY(hello);
        QCOMPARE(keysOf(*hello), (QStringList{"type", "protocolVersion", "agentId", "agentName", "platform",
                                              "keyAlgorithm", "publicKey", "keyFingerprint", "setupCode"}));
        QVERIFY((*hello)["protocolVersion"] == Json(1));
        QCOMPARE(str((*hello)["platform"]), platformKey());
        QCOMPARE(str((*hello)["agentName"]), QStringLiteral("test-pc"));
        QCOMPARE(str((*hello)["setupCode"]), QStringLiteral("SETUP-42"));
        // The fingerprint the client reports locally must equal the one it sent in the hello.
        QCOMPARE(f.client->agentFingerprint(), std::optional<QString>(str((*hello)["keyFingerprint"])));

        // Nothing before the broker has authenticated the agent.
        f.client->sendInventory();
        // Before authentication an inventory request must send nothing, so silence for 150 ms is
        // the pass condition.
        QVERIFY(f.peer.receivedNothingWithin(150));

        f.peer.send({{"type", "broker.challenge"}, {"challenge", "c-123"}, {"issuedAt", "2026-12-15T10:00:00.000Z"}});
        const auto auth = f.peer.nextOfType("agent.authenticate");
        QVERIFY(auth);
        QCOMPARE(keysOf(*auth), (QStringList{"type", "protocolVersion", "agentId", "keyAlgorithm", "publicKey",
                                             "keyFingerprint", "challenge", "issuedAt", "signature"}));
        // The signed text is rebuilt from the hello's agentId and publicKey plus the challenge
        // fields, so the signature is checked independently with libsodium, where a result of zero
        // means it verifies.
        const QByteArray message = AgentIdentityService::canonicalChallengeMessage(
                                       str((*hello)["agentId"]), str((*hello)["publicKey"]), QStringLiteral("c-123"),
                                       QStringLiteral("2026-12-15T10:00:00.000Z"))
                                       .toUtf8();
        const QByteArray signature = *base64UrlDecode(str((*auth)["signature"]));
        const QByteArray key = *base64UrlDecode(str((*hello)["publicKey"]));
        QCOMPARE(crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                             reinterpret_cast<const unsigned char *>(message.constData()),
                                             quint64(message.size()),
                                             reinterpret_cast<const unsigned char *>(key.constData())),
                 0);

        f.peer.send({{"type", "broker.authenticated"}});
        // next rather than nextOfType: register must be the very first message after
        // authentication, with a heartbeat directly after it.
        const auto registered = f.peer.next();
        QVERIFY(registered);
        QCOMPARE(str((*registered)["type"]), QStringLiteral("agent.register"));
        QCOMPARE(keysOf(*registered), (QStringList{"type", "protocolVersion", "agentId", "agentName", "platform", "devices"}));
        // The devices come from the fixture list through the client's lambda and must match its
        // own serialisation.
        QVERIFY((*registered)["devices"] == devicesToJson(f.devices));
        const auto first = f.peer.next();
        QCOMPARE(str((*first)["type"]), QStringLiteral("agent.heartbeat"));
        QCOMPARE(keysOf(*first), (QStringList{"type", "agentId", "sentAt"}));
        // sentAt must parse as an ISO time and end in Z, the UTC form.
        QVERIFY(parseIsoTime(str((*first)["sentAt"])).has_value());
        QVERIFY(str((*first)["sentAt"]).endsWith(QLatin1Char('Z')));
        // Two more heartbeats at the 50 ms interval show that the timer repeats.
        QVERIFY(f.peer.nextOfType("agent.heartbeat"));
        QVERIFY(f.peer.nextOfType("agent.heartbeat"));

        f.client->sendInventory();
        const auto inventory = f.peer.nextOfType("agent.inventory");
        QVERIFY(inventory);
        QCOMPARE(keysOf(*inventory), (QStringList{"type", "agentId", "devices"}));

        // The log is newest first, so read from the end the order is: connecting, connected,
        // challenge signed, key authenticated.
        QCOMPARE(f.log().mid(0, 4), (QStringList{"Broker authenticated agent key", "Signed broker challenge",
                                                 "Broker connected",
                                                 QStringLiteral("Connecting to ") + f.peer.url().toString()}));

        // The customer disconnects: the broker hears it, and heartbeats stop.
        f.client->disconnect();
        // A user disconnect sends the goodbye message, and the status changes at once without
        // waiting for the socket.
        QVERIFY(f.peer.nextOfType("agent.disconnecting"));
        QCOMPARE(f.client->status(), BrokerConnectionStatus::disconnected);
        QVERIFY(!f.client->isAuthenticated());
        QCOMPARE(f.log().first(), QStringLiteral("Broker disconnected"));
        // 200 ms is four heartbeat intervals, so silence shows that the heartbeat timer stopped.
        QVERIFY(f.peer.receivedNothingWithin(200));
    }

    void setupCodeOfSpacesIsLeftOut()
    {
        ClientFixture f;
        // A setup code of only spaces trims to empty and the field is left out of the hello.
        QVERIFY(f.connect(QStringLiteral("   ")));
        const auto hello = f.peer.nextOfType("agent.hello");
        QVERIFY(hello && !hello->contains("setupCode"));
    }

    void secondStartReusesTheIdentity()
    {
        QTemporaryDir dir;
        QString firstId;
        // Two clients in turn, each with a fresh peer but the same identity directory; the second
        // hello must carry the first agentId, so the identity is reused from the directory rather
        // than made anew.
        for (int start = 0; start < 2; ++start) {
            BrokerPeer peer;
            BrokerClientOptions options;
            options.identityDirectory = dir.path();
            // Built directly rather than through ClientFixture, which would give each client its
            // own temporary directory.
            BrokerAgentClient client([] { return AgentDeviceList(); }, options);
            client.connect(peer.url().toString(), QString());
            const auto hello = peer.nextOfType("agent.hello");
            QVERIFY(hello);
            if (start == 0)
                firstId = str((*hello)["agentId"]);
            else
                QCOMPARE(str((*hello)["agentId"]), firstId);
        }
    }

    void urlRules_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("connectingTo"); // empty: no attempt
        QTest::addColumn<bool>("upgraded");
        QTest::newRow("spaces") << "   " << "Enter a broker WebSocket URL" << QString() << false;
        QTest::newRow("http") << "http://127.0.0.1:1/agent" << "Use a ws:// or wss:// broker URL" << QString() << false;
        QTest::newRow("no scheme") << "broker.example/agent" << "Use a ws:// or wss:// broker URL" << QString() << false;
        QTest::newRow("ws localhost kept") << " ws://LOCALHOST:1/agent " << QString() << "ws://localhost:1/agent" << false;
        QTest::newRow("ws ipv6 loopback kept") << "ws://[::1]:1/agent" << QString() << "ws://[::1]:1/agent" << false;
        QTest::newRow("ws 127.0.0.2 upgraded") << "ws://127.0.0.2:1/a?x=1" << QString() << "wss://127.0.0.2:1/a?x=1" << true;
        QTest::newRow("ws host name upgraded") << "ws://broker.invalid:1/agent" << QString() << "wss://broker.invalid:1/agent" << true;
        QTest::newRow("WSS kept") << "WSS://127.0.0.1:1/agent" << QString() << "wss://127.0.0.1:1/agent" << false;
    }
    void urlRules()
    {
        QFETCH(QString, url);
        QFETCH(QString, error);
        QFETCH(QString, connectingTo);
        QFETCH(bool, upgraded);
        // Whatever the URL names, the socket goes to a closed loopback port: no name is looked up.
        QUrl opened;
        // The connector records the URL the client picked and returns a socket aimed at loopback
        // port 1, so the test neither resolves names nor reaches a real host.
        ClientFixture f({}, std::nullopt, [&opened](const QUrl &target) {
            opened = target;
            auto *socket = new QWebSocket;
            socket->open(QUrl(QStringLiteral("ws://127.0.0.1:1/agent")));
            return socket;
        });
        f.client->connect(url, QString());
        if (!error.isEmpty()) {
            QCOMPARE(f.client->lastError(), std::optional<QString>(error));
            QCOMPARE(f.client->status(), BrokerConnectionStatus::disconnected);
            // A refused URL emits changed exactly once and makes no attempt.
            QCOMPARE(f.changes->count(), 1);
            return;
        }
        QVERIFY(f.log().contains(QStringLiteral("Connecting to ") + connectingTo));
        QCOMPARE(opened.toString(), connectingTo);
        QCOMPARE(f.log().contains(QStringLiteral("Upgraded insecure ws:// broker URL to wss://")), upgraded);
        // Nothing listens on port 1: the attempt fails with a readable error.
        QTRY_COMPARE_WITH_TIMEOUT(f.client->status(), BrokerConnectionStatus::disconnected, 10000);
        QVERIFY(f.client->lastError().has_value());
        QVERIFY(f.log().first().startsWith(QStringLiteral("Broker connection failed: ")));
    }

    void blankUrlLeavesARunningConnectionAlone()
    {
        ClientFixture f;
        QVERIFY(f.connect());
        // A blank URL reports its error but leaves the running connection as it was.
        f.client->connect(QStringLiteral("  "), QString());
        QCOMPARE(f.client->status(), BrokerConnectionStatus::connected);
        QCOMPARE(f.client->lastError(), std::optional<QString>(QStringLiteral("Enter a broker WebSocket URL")));
    }

    void otherSchemeDropsARunningConnectionQuietly()
    {
        ClientFixture f;
        QVERIFY(f.connectAndAuthenticate());
        // Draining the handshake traffic means the silence check below sees only what follows.
        f.peer.drain();
        // Unlike a blank URL, another scheme tears down the running connection, without a goodbye
        // message and without the "Broker disconnected" log line.
        f.client->connect(QStringLiteral("ftp://x/agent"), QString());
        QCOMPARE(f.client->status(), BrokerConnectionStatus::disconnected);
        QVERIFY(!f.client->isAuthenticated());
        QCOMPARE(f.client->lastError(), std::optional<QString>(QStringLiteral("Use a ws:// or wss:// broker URL")));
        QVERIFY(f.peer.receivedNothingWithin(150)); // no agent.disconnecting
        QVERIFY(!f.log().contains(QStringLiteral("Broker disconnected")));
    }

    void invalidFrames_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("binary");
        QTest::addColumn<QString>("logPrefix");
        QTest::newRow("array") << QByteArray("[1,2]") << false << "Ignored invalid broker message: ";
        QTest::newRow("number") << QByteArray("42") << false << "Ignored invalid broker message: ";
        QTest::newRow("not json") << QByteArray("hello") << false << "Ignored invalid broker message: ";
        // Sent as a binary frame because turning these bytes into a QString for a text frame would
        // replace the invalid byte.
        QTest::newRow("bad utf-8 bytes") << QByteArray("{\"type\":\"\xff\"}") << true << "Ignored invalid broker message: ";
        // Very deep nesting must be logged as invalid, just like other input that does not parse.
        QTest::newRow("deep nesting") << QByteArray(100000, '[') << false << "Ignored invalid broker message: ";
        QTest::newRow("no type") << QByteArray("{}") << false << "Ignored broker message type \"\"";
        QTest::newRow("unknown type") << QByteArray(R"({"type":"x.y"})") << false << "Ignored broker message type \"x.y\"";
        // A binary frame that carries JSON is handled the same way as a text frame.
        QTest::newRow("binary json") << QByteArray(R"({"type":"x.y"})") << true << "Ignored broker message type \"x.y\"";
        // A challenge needs both fields and a non-empty challenge; an empty issuedAt alone is
        // accepted, as emptyIssuedAtIsSigned shows.
        QTest::newRow("challenge without issuedAt") << QByteArray(R"({"type":"broker.challenge","challenge":"c"})") << false
                                                    << "Ignored invalid broker challenge";
        QTest::newRow("empty challenge") << QByteArray(R"({"type":"broker.challenge","challenge":"","issuedAt":""})")
                                         << false << "Ignored invalid broker challenge";
    }
    void invalidFrames()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, binary);
        QFETCH(QString, logPrefix);
        ClientFixture f;
        QVERIFY(f.connect());
        QVERIFY(f.peer.nextOfType("agent.hello"));
        const int before = f.client->logEntries().size();
        const int changesBefore = f.changes->count();
        if (binary)
            f.peer.client()->sendBinaryMessage(frame);
        else
            f.peer.client()->sendTextMessage(QString::fromUtf8(frame));
        // Each bad frame must add exactly one log entry and one changed signal, keep the
        // connection open and get no reply.
        QTRY_COMPARE_WITH_TIMEOUT(f.client->logEntries().size(), before + 1, 10000);
        QVERIFY2(f.log().first().startsWith(logPrefix), qPrintable(f.log().first()));
        QCOMPARE(f.changes->count(), changesBefore + 1);
        QCOMPARE(f.client->status(), BrokerConnectionStatus::connected);
        QVERIFY(f.peer.receivedNothingWithin(50));
    }

    void emptyIssuedAtIsSigned()
    {
        ClientFixture f;
        QVERIFY(f.connect());
        QVERIFY(f.peer.nextOfType("agent.hello"));
        // A numeric challenge is signed as its text form "7", and an empty issuedAt is signed and
        // echoed as it is.
        f.peer.send({{"type", "broker.challenge"}, {"challenge", 7}, {"issuedAt", ""}});
        const auto auth = f.peer.nextOfType("agent.authenticate");
        QVERIFY(auth);
        QCOMPARE(str((*auth)["challenge"]), QStringLiteral("7"));
        QCOMPARE(str((*auth)["issuedAt"]), QString());
    }

    void logKeepsTheNewest200()
    {
        ClientFixture f;
        QVERIFY(f.connect());
        QVERIFY(f.peer.nextOfType("agent.hello"));
        // Each of the 201 messages logs one line; with the cap of 200 the oldest lines go, so n.0
        // and everything before it are dropped and n.1 is the oldest left.
        for (int i = 0; i < 201; ++i)
            f.peer.send({{"type", "n." + std::to_string(i)}});
        QTRY_COMPARE_WITH_TIMEOUT(f.log().first(), QStringLiteral("Ignored broker message type \"n.200\""), 10000);
        QCOMPARE(f.client->logEntries().size(), 200);
        QCOMPARE(f.log().last(), QStringLiteral("Ignored broker message type \"n.1\""));
    }

    void repeatedAuthenticationRegistersAgain()
    {
        ClientFixture f;
        QVERIFY(f.connectAndAuthenticate());
        // A second authenticated message makes the client register again, again followed at once
        // by a heartbeat.
        f.peer.send({{"type", "broker.authenticated"}});
        const auto again = f.peer.next();
        QVERIFY(again);
        QCOMPARE(str((*again)["type"]), QStringLiteral("agent.register"));
        QCOMPARE(str((*f.peer.next())["type"]), QStringLiteral("agent.heartbeat"));
    }

    void disposeWhileConnectedSaysGoodbyeSilently()
    {
        ClientFixture f;
        QVERIFY(f.connectAndAuthenticate());
        const int changes = f.changes->count();
        // dispose still sends the goodbye but emits no changed signal, and the socket being closed
        // is tracked until its closing handshake ends.
        f.client->dispose();
        QVERIFY(f.peer.nextOfType("agent.disconnecting"));
        QCOMPARE(f.changes->count(), changes);
        // The closing handshake completes on its own.
        QTRY_COMPARE_WITH_TIMEOUT(f.client->closingSocketCount(), 0, 10000);
    }

    void damagedIdentityFailsTheConnection()
    {
        ClientFixture f;
        QFile file(AgentIdentityService::identityFilePath(f.identityDir.path()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The identity service does not accept this file, so connect fails synchronously: status,
        // error and log are set before any socket opens and the peer counts no connections.
        file.write(R"({"version": 2, "algorithm": "ed25519"})");
        file.close();
        f.client->connect(f.peer.url().toString(), QString());
        QCOMPARE(f.client->status(), BrokerConnectionStatus::disconnected);
        QCOMPARE(f.client->lastError(), std::optional<QString>(QStringLiteral("Unsupported agent identity file")));
        QCOMPARE(f.log().first(), QStringLiteral("Broker connection failed: Unsupported agent identity file"));
        QCOMPARE(f.peer.connectionCount(), 0);
    }

    void tlsTrustsOnlyWhatItShould()
    {
        QTemporaryDir certificates;
        const auto tls = makeTestTls(certificates.path());
        QVERIFY(tls);

        // Trusting the test CA: the handshake goes through.
        {
            BrokerClientOptions options;
            options.sslConfiguration = tls->trustingClient;
            ClientFixture f(options, tls->server);
            // A peer built with the server configuration speaks wss.
            QVERIFY(f.peer.url().scheme() == QStringLiteral("wss"));
            QVERIFY(f.connect());
            QVERIFY(f.peer.nextOfType("agent.hello"));
        }
        // The system's trust store does not know the test CA: refused, never ignored.
        {
            // Without the test authority in the options the client uses the default trust store,
            // so the TLS handshake must fail.
            ClientFixture f({}, tls->server);
            f.client->connect(f.peer.url().toString(), QString());
            QTRY_COMPARE_WITH_TIMEOUT(f.client->status(), BrokerConnectionStatus::disconnected, 10000);
            QVERIFY(f.client->lastError().has_value());
            QVERIFY(f.log().first().startsWith(QStringLiteral("Broker connection failed: ")));
            // Either no socket reached the peer or nothing arrived from it, so no hello got past
            // the failed handshake.
            QVERIFY(!f.peer.client() || !f.peer.next(200));
        }
    }

    void keepAlivePingsGoOut()
    {
        BrokerClientOptions options;
        // A 30 ms keep-alive lets several pings go out within the wait.
        options.keepAliveInterval = std::chrono::milliseconds(30);
        ClientFixture f(options);
        QVERIFY(f.connect());
        int pongs = 0;
        // The peer sees pings as pongs it sends back automatically; count what the agent receives.
        QWebSocket *socket = f.peer.client();
        QObject::connect(socket, &QWebSocket::pong, socket, [&pongs] { ++pongs; });
        int pings = 0;
        // The only QWebSocket owned by the client is its connection; pongs arriving on it answer
        // the agent's own pings.
        auto *agentSide = f.client->findChild<QWebSocket *>();
        QVERIFY(agentSide);
        QObject::connect(agentSide, &QWebSocket::pong, agentSide, [&pings] { ++pings; });
        // At least two pongs show that the keep-alive timer fires repeatedly, not just once.
        QTRY_VERIFY_WITH_TIMEOUT(pings >= 2, 10000);
    }
};

QTEST_GUILESS_MAIN(TestBrokerHandshake)
#include "test_broker_handshake.moc"
