/*
 * Tests how the broker client reacts when a session ends or the broker reports an error: the text
 * rules that recognise a rejected setup code or a forced removal, notices with counted ids, close
 * codes, sockets that vanish and an oversized frame. Each case builds a ClientFixture, drives the
 * peer and polls the client's status, notices and newest-first log.
 */
#include "client_fixture.h"

#include <QWebSocket>

using namespace brenvo;

class TestBrokerEndings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void recognitionRules()
    {
        // Matching ignores case; the required and not-accepted phrasings count as rejection, while
        // an expired code does not.
        QVERIFY(BrokerAgentClient::_isSetupCodeRejectedMessage(QStringLiteral("A SETUP CODE is REQUIRED")));
        QVERIFY(BrokerAgentClient::_isSetupCodeRejectedMessage(QStringLiteral("setup code not accepted")));
        QVERIFY(!BrokerAgentClient::_isSetupCodeRejectedMessage(QStringLiteral("setup code expired")));
        QVERIFY(BrokerAgentClient::_isForcedDisconnectMessage(QStringLiteral("Agent Removed By An Administrator")));
        // A forced removal on close needs code 1008 together with a reason that is exactly "agent
        // removed", ignoring case; other codes, extra words or a blank reason do not count.
        QVERIFY(BrokerAgentClient::_isForcedDisconnectClose(1008, QStringLiteral("AGENT removed")));
        QVERIFY(!BrokerAgentClient::_isForcedDisconnectClose(1000, QStringLiteral("agent removed")));
        QVERIFY(!BrokerAgentClient::_isForcedDisconnectClose(1008, QStringLiteral("agent removed today")));
        QVERIFY(!BrokerAgentClient::_isForcedDisconnectClose(1008, QString()));
    }

    void setupCodeRejection()
    {
        ClientFixture f;
        QVERIFY(f.connect(QStringLiteral("BAD")));
        QVERIFY(f.peer.nextOfType("agent.hello"));
        const std::string text = "Setup Code Required for this agent";
        f.peer.send({{"type", "broker.error"}, {"message", text}});
        // The notice id counts rejections raised, so the first one gives 1.
        QTRY_COMPARE_WITH_TIMEOUT(f.client->setupCodeRejectedNoticeId(), 1, 10000);
        QCOMPARE(f.client->setupCodeRejectedNotice(), std::optional<QString>(QString::fromStdString(text)));
        QCOMPARE(f.client->lastError(), std::optional<QString>(QString::fromStdString(text)));
        QCOMPARE(f.log().first(), QString::fromStdString(text)); // no prefix
        QCOMPARE(f.client->status(), BrokerConnectionStatus::connected); // the broker decides when to close

        // The same text again while the notice stands: no new id.
        f.peer.send({{"type", "broker.error"}, {"message", text}});
        // The marker is handled after the repeated error, so once its log line appears the error
        // has certainly been processed and the unchanged id means it was ignored.
        f.peer.send({{"type", "marker"}});
        QTRY_COMPARE_WITH_TIMEOUT(f.log().first(), QStringLiteral("Ignored broker message type \"marker\""), 10000);
        QCOMPARE(f.client->setupCodeRejectedNoticeId(), 1);

        const int changes = f.changes->count();
        // Clearing emits changed once; clearing an empty notice emits nothing.
        f.client->clearSetupCodeRejectedNotice();
        QCOMPARE(f.changes->count(), changes + 1);
        f.client->clearSetupCodeRejectedNotice(); // already clear: nothing
        QCOMPARE(f.changes->count(), changes + 1);
        // After clearing, the same text counts as a new rejection and the id moves to 2.
        f.peer.send({{"type", "broker.error"}, {"message", text}});
        QTRY_COMPARE_WITH_TIMEOUT(f.client->setupCodeRejectedNoticeId(), 2, 10000);
    }

    void plainAndMissingErrors()
    {
        ClientFixture f;
        QVERIFY(f.connectAndAuthenticate());
        // An error without a message is logged with a default text, does not set lastError and
        // keeps the connection.
        f.peer.send({{"type", "broker.error"}});
        QTRY_COMPARE_WITH_TIMEOUT(f.log().first(), QStringLiteral("Broker error: unknown error"), 10000);
        QVERIFY(!f.client->lastError());
        QCOMPARE(f.client->status(), BrokerConnectionStatus::connected);
    }

    void rejectionAndRemovalTogether()
    {
        ClientFixture f;
        QVERIFY(f.connectAndAuthenticate());
        // An access code is given first so the test can prove it is dropped when the session ends.
        f.peer.send({{"type", "broker.accessCode"}, {"accessCode", "X"}});
        // This one text matches both rules: both notices are raised, the client ends the session
        // itself without logging a socket close, and sends nothing more.
        f.peer.send({{"type", "broker.error"}, {"message", "Setup code not accepted: removed by an administrator"}});
        QTRY_COMPARE_WITH_TIMEOUT(f.client->status(), BrokerConnectionStatus::disconnected, 10000);
        QCOMPARE(f.client->setupCodeRejectedNoticeId(), 1);
        QCOMPARE(f.client->forcedDisconnectNoticeId(), 1);
        QVERIFY(f.client->lastError().has_value());
        QVERIFY(!f.client->accessCode() && !f.client->isAuthenticated());
        QVERIFY(!f.log().contains(QStringLiteral("Broker socket closed")));
        QVERIFY(f.peer.receivedNothingWithin(100)); // nothing is sent
    }

    void closeCodes_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("removed");
        // Only the exact pairing of code 1008 and the bare reason counts as a removal.
        QTest::newRow("1008 agent removed") << 1008 << "Agent Removed" << true;
        QTest::newRow("1000 agent removed") << 1000 << "agent removed" << false;
        QTest::newRow("1008 longer reason") << 1008 << "agent removed now" << false;
    }
    void closeCodes()
    {
        QFETCH(int, code);
        QFETCH(QString, reason);
        QFETCH(bool, removed);
        ClientFixture f;
        QVERIFY(f.connectAndAuthenticate());
        f.peer.send({{"type", "broker.accessCode"}, {"accessCode", "X"}});
        // Waiting for the access code makes the later check prove that the close cleared it.
        QTRY_VERIFY_WITH_TIMEOUT(f.client->accessCode().has_value(), 10000);
        f.peer.client()->close(QWebSocketProtocol::CloseCode(code), reason);
        QTRY_COMPARE_WITH_TIMEOUT(f.client->status(), BrokerConnectionStatus::disconnected, 10000);
        QCOMPARE(f.log().first(), QStringLiteral("Broker socket closed"));
        QCOMPARE(f.client->forcedDisconnectNoticeId(), removed ? 1 : 0);
        if (removed)
            QCOMPARE(f.client->forcedDisconnectNotice(),
                     std::optional<QString>(QStringLiteral("This agent has been removed by an administrator.")));
        QVERIFY(!f.client->accessCode() && !f.client->isAuthenticated());
        // A close never sets lastError, not even when it raises the removal notice.
        QVERIFY(!f.client->lastError());
    }

    void peerVanishingWithoutCloseFrameIsAnEnd()
    {
        ClientFixture f;
        QVERIFY(f.connectAndAuthenticate());
        // abort drops the TCP connection without a close frame, and the client still treats it as
        // a closed socket.
        f.peer.client()->abort();
        QTRY_COMPARE_WITH_TIMEOUT(f.client->status(), BrokerConnectionStatus::disconnected, 10000);
        QVERIFY(f.log().contains(QStringLiteral("Broker socket closed")));
    }

    void noticesSurviveAndConnectClearsThem()
    {
        ClientFixture f;
        QVERIFY(f.connectAndAuthenticate());
        f.peer.client()->close(QWebSocketProtocol::CloseCode(1008), QStringLiteral("agent removed"));
        QTRY_COMPARE_WITH_TIMEOUT(f.client->forcedDisconnectNoticeId(), 1, 10000);
        // disconnect keeps the notice; the next connect clears it, while the id stays 1 because it
        // counts notices raised.
        f.client->disconnect();
        QVERIFY(f.client->forcedDisconnectNotice().has_value()); // only connect clears it
        QVERIFY(f.connect());
        QVERIFY(!f.client->forcedDisconnectNotice().has_value());
        QCOMPARE(f.client->forcedDisconnectNoticeId(), 1);
    }

    void oversizedMessageIsRefused()
    {
        BrokerClientOptions options;
        // The limit is 64 KiB and the frame 200 KiB, so the frame is over it and ends the
        // connection; the log check shows the payload is not copied into the log.
        options.maxIncomingMessageSize = 64 * 1024;
        ClientFixture f(options);
        QVERIFY(f.connect());
        QVERIFY(f.peer.nextOfType("agent.hello"));
        f.peer.client()->sendTextMessage(QString(200 * 1024, QLatin1Char('x')));
        QTRY_COMPARE_WITH_TIMEOUT(f.client->status(), BrokerConnectionStatus::disconnected, 10000);
        QVERIFY(!f.log().join(QLatin1Char('\n')).contains(QStringLiteral("xxxx")));
    }
};

QTEST_GUILESS_MAIN(TestBrokerEndings)
#include "test_broker_endings.moc"
