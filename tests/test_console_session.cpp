// The whole approval and tunnel flow through the console, in a private network namespace.
#include "agent_process.h"
#include "broker_peer.h"
#include "fake_device.h"
#include "frames.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QTest>

using brenvo::Json;

namespace {

// Holding registers 0 to 59, as an engineer's tool would ask.
QByteArray readRequest()
{
    return QByteArray::fromHex("5959000100 1c0102414231323334473536370000000000000008 1103 0000 003c 474b");
}

} // namespace

class TestConsoleSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void approvalAndTunnelThroughTheConsole()
    {
        QTemporaryDir storage;
        // The inverter simulator runs as a second child process through the same helper, given its
        // own executable path.
        AgentProcess simulator(storage.path(), QStringLiteral(BRENVO_INVERTER_SIM_PATH));
        // The first simulated host keeps the defaults; the second sets its serial, type and
        // firmware parts, and the scan lines below show dsp=9 with arm=1234 printed as
        // D0.009-A0.1234.
        QVERIFY(simulator.start({QStringLiteral("10.77.0.5"), QStringLiteral("10.77.0.7,serial=AB12CD34EF,type=8301,dsp=9,arm=1234")}));
        // The simulator prints one listening line per host, so waiting for the last one keeps the
        // scan from racing its start-up.
        QVERIFY(!simulator.waitForLine(QStringLiteral("listening 10.77.0.7:8899")).isEmpty());
        BrokerPeer peer;
        AgentProcess agent(storage.path());
        QVERIFY(agent.start({QStringLiteral("--console"), QStringLiteral("--broker-url"), peer.url().toString()}));
        // Without a connect argument the console opens the step wizard at Welcome, and each
        // command below either moves it on or is refused.
        QVERIFY(!agent.waitForLine(QStringLiteral("Step: Welcome")).isEmpty());

        // Welcome, then the scan finds both inverters.
        agent.send(QStringLiteral("start"));
        QVERIFY(!agent.waitForLine(QStringLiteral("Step: Scan")).isEmpty());
        agent.send(QStringLiteral("continue"));
        // Before any scan has run, continue on the Scan step is refused with a hint instead of
        // moving on.
        QVERIFY(!agent.waitForLine(QStringLiteral("Continue is possible on the Scan step once")).isEmpty());
        agent.send(QStringLiteral("scan 10.77.0"));
        QVERIFY(!agent.waitForLine(QStringLiteral("Scanning 10.77.0.x (5%)")).isEmpty());
        // The longer limit covers the whole sweep, where each host that never answers holds its
        // probe until the connect limit runs out.
        QVERIFY(!agent.waitForLine(QStringLiteral("Scan complete: 2 device(s) found"), 30000).isEmpty());
        QVERIFY(agent.lines().contains(QStringLiteral("  Hybrid Gen 3+ \u00B7 SA1234G567 \u00B7 D0.009-A0.449  10.77.0.5:8899")));
        QVERIFY(agent.lines().contains(QStringLiteral("  Hybrid Gen 4 \u00B7 AB12CD34EF \u00B7 D0.009-A0.1234  10.77.0.7:8899")));
        agent.send(QStringLiteral("continue"));
        QVERIFY(!agent.waitForLine(QStringLiteral("Step: Setup code")).isEmpty());

        // Connect to the portal: registration carries both inverters.
        agent.send(QStringLiteral("connect"));
        // Connect without a code moves on to Remote access, and the test plays the broker's side
        // of the handshake by hand, one message at a time.
        QVERIFY(!agent.waitForLine(QStringLiteral("Step: Remote access")).isEmpty());
        QVERIFY(peer.nextOfType("agent.hello"));
        peer.send({{"type", "broker.challenge"}, {"challenge", "c"}, {"issuedAt", ""}});
        QVERIFY(peer.nextOfType("agent.authenticate"));
        peer.send({{"type", "broker.authenticated"}});
        const auto registered = peer.nextOfType("agent.register");
        // Registration follows authentication and carries both scanned inverters in scan order.
        QVERIFY(registered && (*registered)["devices"].size() == 2);
        QCOMPARE((*registered)["devices"][1]["label"].get<std::string>(), std::string("GivEnergy Hybrid Gen 4"));
        // Clearing the list is reported to the broker at once as an empty inventory; the rescan
        // then refills it so the later tunnel has a device to reach.
        agent.send(QStringLiteral("clear"));
        const auto inventory = peer.nextOfType("agent.inventory");
        QVERIFY(inventory && (*inventory)["devices"].empty());
        agent.send(QStringLiteral("scan 10.77.0"));
        QVERIFY(!agent.waitForLine(QStringLiteral("Scan complete: 2 device(s) found"), 30000).isEmpty());

        // The twelve lowercase characters are shown in upper case in groups of four, so
        // ab12cd34ef56 becomes AB12-CD34-EF56.
        peer.send({{"type", "broker.accessCode"}, {"accessCode", "ab12cd34ef56"}, {"expiresAt", "2030-01-01T10:00:00Z"}});
        QVERIFY(!agent.waitForLine(QStringLiteral("Access code: AB12-CD34-EF56 (expires at ")).isEmpty());
        // The request asks for control of the first inverter, named by its host and port.
        peer.send({{"type", "session.request"}, {"sessionId", "s1"}, {"engineerName", "Ann"}, {"companyName", "Solar Co"},
                   {"mode", "control"}, {"deviceId", "10.77.0.5:8899"}});
        QVERIFY(!agent.waitForLine(QStringLiteral("Access request: Ann (Solar Co) via Brenvo asks for Control access at ")).isEmpty());

        agent.send(QStringLiteral("approve"));
        const auto approved = peer.nextOfType("session.approved");
        QVERIFY(approved);
        // Approving grants read-only access even though control was asked for; control comes only
        // from the later write command.
        QCOMPARE((*approved)["mode"].get<std::string>(), std::string("read_only"));
        // No tunnel is open yet, so the session line reports that no device is connected.
        QVERIFY(!agent.waitForLine(QStringLiteral("Session with Ann (Solar Co) via Brenvo: Read-only diagnostics, no device connected")).isEmpty());

        peer.send({{"type", "tunnel.open"}, {"deviceId", "10.77.0.5:8899"}, {"tunnelId", "t1"}});
        QVERIFY(peer.nextOfType("tunnel.opened"));
        QVERIFY(!agent.waitForLine(QStringLiteral("connected to Hybrid Gen 3+ (10.77.0.5:8899)")).isEmpty());

        // Read-only: a write is dropped, however it is cut; a read goes through and is answered.
        const QByteArray write = QByteArray::fromHex("5959000100 1c0102414231323334473536370000000000000008 1106 0000 0001 0000");
        // The write frame arrives in two tunnel.data messages cut after nine bytes, and the agent
        // still answers tunnel.error, so it judges the joined frame rather than each message.
        peer.send({{"type", "tunnel.data"}, {"tunnelId", "t1"}, {"data", write.left(9).toBase64().toStdString()}});
        peer.send({{"type", "tunnel.data"}, {"tunnelId", "t1"}, {"data", write.mid(9).toBase64().toStdString()}});
        QVERIFY(peer.nextOfType("tunnel.error"));
        // A read is forwarded, answered by the simulator and returned as tunnel.data, while the
        // simulator logs no WRITE line.
        peer.send({{"type", "tunnel.data"}, {"tunnelId", "t1"}, {"data", readRequest().toBase64().toStdString()}});
        QVERIFY(peer.nextOfType("tunnel.data"));
        QVERIFY(!simulator.waitForLine(QStringLiteral("10.77.0.5 RX 59 59")).isEmpty());
        QVERIFY(simulator.lines().filter(QStringLiteral("WRITE")).isEmpty());

        // With control granted the same write reaches the inverter.
        agent.send(QStringLiteral("write on"));
        QVERIFY(peer.nextOfType("session.updated"));
        peer.send({{"type", "tunnel.data"}, {"tunnelId", "t1"}, {"data", write.toBase64().toStdString()}});
        QVERIFY(!simulator.waitForLine(QStringLiteral("10.77.0.5 WRITE 59 59")).isEmpty());

        agent.send(QStringLiteral("end"));
        const auto closed = peer.nextOfType("tunnel.closed"); // after the echo of the write
        QCOMPARE((*closed)["reason"].get<std::string>(), std::string("ended_by_customer"));
        // Taking next() rather than nextOfType() requires session.ended to follow tunnel.closed
        // directly, before the console returns to Welcome.
        const auto ended = peer.next();
        QCOMPARE((*ended)["type"].get<std::string>(), std::string("session.ended"));
        QVERIFY(!agent.waitForLine(QStringLiteral("Ended session for Ann (Solar Co) via Brenvo")).isEmpty());
        QVERIFY(!agent.waitForLine(QStringLiteral("Step: Welcome")).isEmpty());
        QVERIFY(agent.quit());
    }

    void accessCodeCountdownCancelsOnExpiry()
    {
        QTemporaryDir storage;
        BrokerPeer peer;
        AgentProcess agent(storage.path());
        QVERIFY(agent.startAndConnect(peer));
        // The expiry lies three seconds ahead in ISO form with milliseconds, so the countdown line
        // starts with 00:00:0 whichever second it shows first.
        const QString expiry = QDateTime::currentDateTimeUtc().addSecs(3).toString(Qt::ISODateWithMs);
        peer.send({{"type", "broker.accessCode"}, {"accessCode", "ab12cd34ef56"}, {"expiresAt", expiry.toStdString()}});
        QVERIFY(!agent.waitForLine(QStringLiteral("Access code expires in 00:00:0")).isEmpty());
        agent.send(QStringLiteral("step welcome")); // the strip offers nothing while waiting
        QVERIFY(!agent.waitForLine(QStringLiteral("While the access code waits for an engineer")).isEmpty());
        // When the countdown runs out, the agent reports the expiry, disconnects from the broker
        // and goes back to Welcome.
        QVERIFY(!agent.waitForLine(QStringLiteral("The access code has expired.")).isEmpty());
        QVERIFY(peer.nextOfType("agent.disconnecting"));
        QVERIFY(!agent.waitForLine(QStringLiteral("Step: Welcome")).isEmpty());
        QVERIFY(agent.quit());
    }

    void setupCodeNotice()
    {
        QTemporaryDir storage;
        BrokerPeer peer;
        AgentProcess agent(storage.path());
        QVERIFY(agent.start({QStringLiteral("--console"), QStringLiteral("--broker-url"), peer.url().toString()}));
        agent.send(QStringLiteral("connect WRONG"));
        QVERIFY(peer.nextOfType("agent.hello"));
        // A broker.error puts its message into a notice whose heading is that message, drawn after
        // the step line.
        peer.send({{"type", "broker.error"}, {"message", "Setup code not accepted"}});
        // The step changes in the drawing, and the notice opens right after it.
        QVERIFY(!agent.waitForLine(QStringLiteral("Step: Setup code")).isEmpty());
        QVERIFY(!agent.waitForLine(QStringLiteral("== Setup code not accepted ==")).isEmpty());
        agent.send(QStringLiteral("ok"));
        // After ok dismisses the first notice, the broker closes the socket with close code 1008
        // and a reason, which the agent turns into its own removal notice.
        peer.client()->close(QWebSocketProtocol::CloseCode(1008), QStringLiteral("agent removed"));
        QVERIFY(!agent.waitForLine(QStringLiteral("Step: Welcome")).isEmpty());
        QVERIFY(!agent.waitForLine(QStringLiteral("== Agent removed ==")).isEmpty());
        QVERIFY(!agent.waitForLine(QStringLiteral("  This agent has been removed by an administrator.")).isEmpty());
        // An empty line also dismisses this notice, so the quit that follows is read as a command.
        agent.send(QString());
        QVERIFY(agent.quit());
    }
};

QTEST_GUILESS_MAIN(TestConsoleSession)
#include "test_console_session.moc"
