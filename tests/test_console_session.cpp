// The whole approval and tunnel flow through the console, in a private network namespace.
#include "agent_process.h"
#include "broker_peer.h"
#include "fake_device.h"
#include "frames.h"

#include <QTemporaryDir>
#include <QTest>

using brenvo::Json;

class TestConsoleSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void approvalAndTunnelThroughTheConsole()
    {
        // The agent finds no devices yet, so the session admits the one it names.
        FakeDevice inverter(QStringLiteral("10.77.0.5"));
        QTemporaryDir storage;
        BrokerPeer peer;
        AgentProcess agent(storage.path());
        QVERIFY(agent.start({QStringLiteral("--console"), QStringLiteral("--broker-url"), peer.url().toString()}));
        agent.send(QStringLiteral("connect"));
        QVERIFY(peer.completeHandshake());

        peer.send({{"type", "broker.accessCode"}, {"accessCode", "ab12cd34ef56"}, {"expiresAt", "2030-01-01T10:00:00Z"}});
        QVERIFY(!agent.waitForLine(QStringLiteral("Access code: AB12-CD34-EF56 (expires at ")).isEmpty());
        peer.send({{"type", "session.request"}, {"sessionId", "s1"}, {"engineerName", "Ann"}, {"companyName", "Solar Co"},
                   {"mode", "control"}, {"deviceId", "10.77.0.5:8899"}});
        QVERIFY(!agent.waitForLine(QStringLiteral("Access request: Ann (Solar Co) via Brenvo asks for Control access at ")).isEmpty());

        agent.send(QStringLiteral("approve"));
        const auto approved = peer.nextOfType("session.approved");
        QVERIFY(approved);
        QCOMPARE((*approved)["mode"].get<std::string>(), std::string("read_only"));
        QVERIFY(!agent.waitForLine(QStringLiteral("Session with Ann (Solar Co) via Brenvo: Read-only diagnostics, no device connected")).isEmpty());
    }

    void setupCodeNotice()
    {
        QTemporaryDir storage;
        BrokerPeer peer;
        AgentProcess agent(storage.path());
        QVERIFY(agent.start({QStringLiteral("--console"), QStringLiteral("--broker-url"), peer.url().toString()}));
        agent.send(QStringLiteral("connect WRONG"));
        QVERIFY(peer.nextOfType("agent.hello"));
        peer.send({{"type", "broker.error"}, {"message", "Setup code not accepted"}});
        QVERIFY(!agent.waitForLine(QStringLiteral("Setup code not accepted: Setup code not accepted")).isEmpty());
        peer.client()->close(QWebSocketProtocol::CloseCode(1008), QStringLiteral("agent removed"));
        QVERIFY(!agent.waitForLine(QStringLiteral("Agent removed: This agent has been removed by an administrator.")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestConsoleSession)
#include "test_console_session.moc"
