// Runs inside its own network namespace: devices listen on 10.77.0.N:8899, 10.77.1.N never answers.
#include "client_fixture.h"
#include "test_values.h"
#include "fake_device.h"
#include "frames.h"
#include "throttled_proxy.h"

#include <QWebSocket>

using namespace brenvo;

namespace {

// Standard padded base64, the form the tests expect on both sides of tunnel.data.
QByteArray base64(const QByteArray &bytes)
{
    return bytes.toBase64();
}

// Builds a camel-case tunnel.data message that carries the given bytes as base64 text.
Json data(const std::string &tunnelId, const QByteArray &bytes)
{
    return {{"type", "tunnel.data"}, {"tunnelId", tunnelId}, {"data", base64(bytes).toStdString()}};
}

// An authenticated client with an approved session and, when asked, an open tunnel.
struct TunnelFixture : ClientFixture {
    explicit TunnelFixture(BrokerClientOptions options = {})
        : ClientFixture(options)
    {
        devices = {sampleDevice(QStringLiteral("10.77.0.5")), sampleDevice(QStringLiteral("10.77.0.6")),
                   sampleDevice(QStringLiteral("10.77.1.9"))};
    }

    // Connects, sends request s1 for Ann with the extra fields merged over it, waits up to 10 s
    // for it to become pending, then approves. It returns false at the first step that fails, so
    // callers can wrap it in QVERIFY.
    bool approve(bool allowWrite, Json extra = Json::object())
    {
        if (!connectAndAuthenticate())
            return false;
        Json request = {{"type", "session.request"}, {"sessionId", "s1"}, {"engineerName", "Ann"}};
        request.update(extra);
        peer.send(request);
        if (!QTest::qWaitFor([this] { return client->pendingRequest().has_value(); }, 10000))
            return false;
        client->approvePending(allowWrite);
        return peer.nextOfType("session.approved").has_value();
    }

    // Sends tunnel.open for the device with any extra fields merged over it, and returns the next
    // tunnel.opened, or nothing if none comes.
    std::optional<Json> open(const QString &deviceId, Json extra = Json::object())
    {
        Json message = {{"type", "tunnel.open"}, {"deviceId", deviceId.toStdString()}};
        message.update(extra);
        peer.send(message);
        return peer.nextOfType("tunnel.opened");
    }
};

} // namespace

class TestBrokerTunnels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void refusedOpenings_data()
    {
        QTest::addColumn<bool>("approved");
        QTest::addColumn<Json>("sessionExtra");
        QTest::addColumn<Json>("open");
        QTest::addColumn<QString>("error");
        const Json none = Json::object();
        QTest::newRow("no session") << false << none << Json{{"deviceId", "10.77.0.5:8899"}, {"session_id", 9}}
                                    << "No approved session";
        QTest::newRow("other session") << true << none << Json{{"deviceId", "10.77.0.5:8899"}, {"session_id", "s2"}}
                                       << "Tunnel session does not match approval";
        QTest::newRow("no device") << true << none << Json{{"deviceId", ""}} << "No device supplied";
        QTest::newRow("not approved") << true << Json{{"deviceId", "10.77.0.5:8899"}} << Json{{"deviceId", "10.77.0.6:8899"}}
                                      << "Device was not approved";
        QTest::newRow("unknown") << true << none << Json{{"deviceId", "10.77.0.99:8899"}} << "Unknown device";
    }
    void refusedOpenings()
    {
        QFETCH(bool, approved);
        QFETCH(Json, sessionExtra);
        QFETCH(Json, open);
        QFETCH(QString, error);
        TunnelFixture f;
        if (approved)
            QVERIFY(f.approve(false, sessionExtra));
        else
            QVERIFY(f.connectAndAuthenticate());
        // The snake-case tunnel_id shows that the error echoes the tunnel id as it was received,
        // whatever spelling was used.
        Json message = {{"type", "tunnel.open"}, {"tunnel_id", "t-raw"}};
        message.update(open);
        f.peer.send(message);
        const auto answer = f.peer.nextOfType("tunnel.error");
        QVERIFY(answer);
        QCOMPARE(str((*answer)["message"]), error);
        // The sessionId in the error must equal what echo takes from the sent message under either
        // spelling.
        QVERIFY((*answer)["sessionId"] == echo(message, "sessionId", "session_id"));
        QCOMPARE(str((*answer)["tunnelId"]), QStringLiteral("t-raw"));
        QCOMPARE(f.log().first(), QStringLiteral("Tunnel error: ") + error);
        // A refused opening leaves no tunnel behind.
        QVERIFY(!f.client->hasOpenTunnel());
    }

    void readOnlySessionKeepsWritesAway()
    {
        FakeDevice inverter(QStringLiteral("10.77.0.5"));
        QVERIFY(inverter.isListening());
        TunnelFixture f;
        QVERIFY(f.approve(false));
        const auto opened = f.open(QStringLiteral("10.77.0.5:8899")); // no tunnelId: the session id serves
        QVERIFY(opened);
        // The exact text pins the key order, and shows tunnelId taking the session id s1 when none
        // was given.
        QCOMPARE(QString::fromStdString(opened->dump()),
                 QStringLiteral(R"({"type":"tunnel.opened","agentId":")") + str((*opened)["agentId"])
                     + QStringLiteral(R"(","sessionId":"s1","tunnelId":"s1","deviceId":"10.77.0.5:8899"})"));
        QCOMPARE(f.log().first(), QStringLiteral("Tunnel opened to 10.77.0.5:8899"));
        QVERIFY(f.client->hasOpenTunnel());
        QCOMPARE(f.client->activeSession()->connectedDevice()->id(), QStringLiteral("10.77.0.5:8899"));
        // Waiting for the device connection first makes sure the frames below have a live socket
        // to go to.
        QVERIFY(inverter.waitForConnection());

        // A read reaches the inverter; a write does not, and the broker is told.
        f.peer.send(data("s1", readFrame()));
        QVERIFY(inverter.waitForBytes(readFrame().size()));
        f.peer.send(data("s1", writeFrame()));
        const auto blocked = f.peer.nextOfType("tunnel.error");
        QVERIFY(blocked);
        QCOMPARE(str((*blocked)["message"]), QStringLiteral("Write blocked: the customer granted read-only access."));
        // A blocked write logs two lines, checked together in order as the first two entries.
        QCOMPARE(f.log().mid(0, 2), (QStringList{"Blocked a write while the session is read-only",
                                                 "Tunnel error: Write blocked: the customer granted read-only access."}));

        // A write split across two messages is caught too.
        f.peer.send(data("s1", writeFrame().left(15)));
        f.peer.send({{"type", "tunnel.data"}, {"tunnel_id", "s1"}, {"data", base64(writeFrame().mid(15)).toStdString()}});
        QVERIFY(f.peer.nextOfType("tunnel.error"));

        // A read and a write in one chunk: the read passes, one error, the whole chunk counted.
        const QByteArray mixed = writeFrame(16) + readFrame();
        f.peer.send(data("s1", mixed));
        QVERIFY(f.peer.nextOfType("tunnel.error"));
        QVERIFY(inverter.waitForBytes(2 * readFrame().size()));
        QVERIFY(f.peer.receivedNothingWithin(200)); // exactly one error for that chunk
        QCOMPARE(inverter.received(), readFrame() + readFrame());
        // Every byte received from the engineer is counted, whether blocked or not. That is one
        // read frame, two whole write frames (one sent whole, one split in two), and the mixed
        // chunk.
        QCOMPARE(f.client->activeSession()->bytesFromEngineer(),
                 qint64(readFrame().size() + 2 * writeFrame().size() + mixed.size()));

        // The inverter answers: one tunnel.data per chunk, standard base64.
        inverter.send(QByteArray("\x59\x59reply", 7));
        const auto reply = f.peer.nextOfType("tunnel.data");
        QVERIFY(reply);
        QCOMPARE(str((*reply)["data"]), QString::fromLatin1(base64(QByteArray("\x59\x59reply", 7))));
        QCOMPARE(str((*reply)["sessionId"]), QStringLiteral("s1"));
        QCOMPARE(str((*reply)["tunnelId"]), QStringLiteral("s1"));
        QTRY_COMPARE_WITH_TIMEOUT(f.client->activeSession()->bytesFromDevice(), 7, 10000);

        // Held-back bytes go out ahead of the next chunk once control is granted.
        f.peer.send(data("s1", writeFrame().left(10)));
        // Ten bytes are not yet a whole frame, so they are neither sent on nor refused while
        // incomplete.
        QVERIFY(f.peer.receivedNothingWithin(100));
        f.client->setWriteAccess(true);
        QVERIFY(f.peer.nextOfType("session.updated"));
        f.peer.send(data("s1", writeFrame().mid(10)));
        QVERIFY(inverter.waitForBytes(2 * readFrame().size() + writeFrame().size()));
        // The held-back bytes and the rest of the frame reach the inverter as one whole write
        // frame, right after the earlier reads.
        QCOMPARE(inverter.received().right(writeFrame().size()), writeFrame());

        // Revoked again: writes stop at once.
        f.client->setWriteAccess(false);
        f.peer.send(data("s1", writeFrame(5)));
        QVERIFY(f.peer.nextOfType("tunnel.error"));
        // The inverter's byte count never reaches the level a forwarded write would bring it to,
        // even after waiting 200 ms.
        QVERIFY(!inverter.waitForBytes(2 * readFrame().size() + 2 * writeFrame().size(), 200));
    }

    void tunnelDataRules()
    {
        FakeDevice inverter(QStringLiteral("10.77.0.5"));
        TunnelFixture f;
        QVERIFY(f.approve(true));
        QVERIFY(f.open(QStringLiteral("10.77.0.5:8899"), {{"tunnelId", "t1"}}));

        // Data for a tunnel id other than the open one, t1, is refused.
        f.peer.send(data("other", "x"));
        QCOMPARE(str((*f.peer.nextOfType("tunnel.error"))["message"]), QStringLiteral("No matching open tunnel"));
        // Text that is not valid base64 is refused with an error, but the tunnel stays open.
        f.peer.send({{"type", "tunnel.data"}, {"tunnelId", "t1"}, {"data", "!!not base64!!"}});
        const auto invalid = f.peer.nextOfType("tunnel.error");
        QVERIFY(str((*invalid)["message"]).startsWith(QStringLiteral("Invalid tunnel data: ")));
        QVERIFY(f.client->hasOpenTunnel());
        // A data message with no data field adds no bytes: only "ok" reaches the inverter, and
        // bytesFromEngineer stays at 2.
        f.peer.send({{"type", "tunnel.data"}, {"tunnelId", "t1"}});
        f.peer.send(data("t1", "ok"));
        QVERIFY(inverter.waitForBytes(2));
        QCOMPARE(inverter.received(), QByteArray("ok"));
        QCOMPARE(f.client->activeSession()->bytesFromEngineer(), 2);

        // The broker closes the tunnel without a reason.
        f.peer.send({{"type", "tunnel.close"}});
        const auto closed = f.peer.nextOfType("tunnel.closed");
        QVERIFY(closed);
        // With no reason given, the close is reported as remote_closed for the tunnel that was
        // open, t1.
        QCOMPARE(str((*closed)["reason"]), QStringLiteral("remote_closed"));
        QCOMPARE(str((*closed)["tunnelId"]), QStringLiteral("t1"));
        QCOMPARE(f.log().first(), QStringLiteral("Tunnel closed: remote_closed"));
        QVERIFY(inverter.waitForDisconnect());
        QVERIFY(!f.client->activeSession()->connectedDevice());
        // A second close after the tunnel is gone gets no answer.
        f.peer.send({{"type", "tunnel.close"}, {"reason", "again"}});
        QVERIFY(f.peer.receivedNothingWithin(150));
        // The counters belong to the session, not the tunnel.
        QCOMPARE(f.client->activeSession()->bytesFromEngineer(), 2);
    }

    void replacedTunnelAndDeviceEnd()
    {
        FakeDevice first(QStringLiteral("10.77.0.5"));
        FakeDevice second(QStringLiteral("10.77.0.6"));
        TunnelFixture f;
        QVERIFY(f.approve(false));
        QVERIFY(f.open(QStringLiteral("10.77.0.5:8899"), {{"tunnelId", "t1"}}));
        QVERIFY(first.waitForConnection());
        f.peer.send({{"type", "tunnel.open"}, {"deviceId", "10.77.0.6:8899"}, {"tunnelId", "t2"}});
        // next() is used instead of nextOfType so the order counts: t1 must be reported closed, as
        // "replaced", before t2 is reported opened.
        const auto closed = f.peer.next();
        QCOMPARE(str((*closed)["type"]), QStringLiteral("tunnel.closed"));
        QCOMPARE(str((*closed)["reason"]), QStringLiteral("replaced"));
        QCOMPARE(str((*closed)["tunnelId"]), QStringLiteral("t1"));
        const auto opened = f.peer.next();
        QCOMPARE(str((*opened)["type"]), QStringLiteral("tunnel.opened"));
        QCOMPARE(str((*opened)["tunnelId"]), QStringLiteral("t2"));
        QVERIFY(first.waitForDisconnect());

        // The device ends the connection, after a last word that still reaches the engineer.
        QVERIFY(second.waitForConnection());
        second.send("bye");
        second.closeConnection();
        // "Ynll" is the base64 of "bye". The device's last bytes are sent on before the close is
        // reported.
        QCOMPARE(str((*f.peer.nextOfType("tunnel.data"))["data"]), QStringLiteral("Ynll"));
        const auto ended = f.peer.nextOfType("tunnel.closed");
        // A close from the device ends only the tunnel, with reason device_socket_closed.
        QCOMPARE(str((*ended)["reason"]), QStringLiteral("device_socket_closed"));
        QVERIFY(!f.client->hasOpenTunnel());
        QCOMPARE(f.client->status(), BrokerConnectionStatus::connected); // the session goes on
    }

    void silentDeviceFailsWithinTheLimit()
    {
        BrokerClientOptions options;
        // A 300 ms limit lets the connect to the device that never answers fail quickly.
        options.tunnelConnectTimeout = std::chrono::milliseconds(300);
        FakeDevice live(QStringLiteral("10.77.0.5"));
        TunnelFixture f(options);
        QVERIFY(f.approve(false));
        QVERIFY(f.open(QStringLiteral("10.77.0.5:8899"), {{"tunnelId", "t1"}}));
        // Replacing a tunnel with one that fails leaves no tunnel at all.
        f.peer.send({{"type", "tunnel.open"}, {"deviceId", "10.77.1.9:8899"}, {"tunnelId", "t2"}});
        // The old tunnel t1 is closed as replaced before the new connect is tried. Its device is
        // then disconnected, even though the replacement fails.
        QCOMPARE(str((*f.peer.nextOfType("tunnel.closed"))["reason"]), QStringLiteral("replaced"));
        const auto failed = f.peer.nextOfType("tunnel.error");
        QVERIFY(failed);
        // The failure produces both a tunnel.error for the broker and two log lines, in that
        // order.
        QCOMPARE(str((*failed)["message"]), QStringLiteral("Failed to connect to 10.77.1.9:8899: Connection timed out"));
        QCOMPARE(f.log().mid(0, 2),
                 (QStringList{"Tunnel failed for 10.77.1.9:8899: Connection timed out",
                              "Tunnel error: Failed to connect to 10.77.1.9:8899: Connection timed out"}));
        QVERIFY(!f.client->hasOpenTunnel());
        QVERIFY(live.waitForDisconnect());
    }

    void overlappingOpeningsLeaveOnlyTheLater()
    {
        BrokerClientOptions options;
        options.tunnelConnectTimeout = std::chrono::milliseconds(400);
        FakeDevice live(QStringLiteral("10.77.0.6"));
        TunnelFixture f(options);
        QVERIFY(f.approve(false));
        // "slow" targets the device that never answers. "fast" is sent right after it and goes to
        // a live device.
        f.peer.send({{"type", "tunnel.open"}, {"deviceId", "10.77.1.9:8899"}, {"tunnelId", "slow"}});
        f.peer.send({{"type", "tunnel.open"}, {"deviceId", "10.77.0.6:8899"}, {"tunnelId", "fast"}});
        const auto opened = f.peer.nextOfType("tunnel.opened");
        QCOMPARE(str((*opened)["tunnelId"]), QStringLiteral("fast"));
        // Well past the abandoned attempt's limit: nothing more is reported, the later tunnel stays.
        QVERIFY(f.peer.receivedNothingWithin(800));
        QVERIFY(f.client->hasOpenTunnel());
        QCOMPARE(live.connectionCount(), 1);
    }

    void sessionEndingWhileConnectingNeverComesBack()
    {
        BrokerClientOptions options;
        options.tunnelConnectTimeout = std::chrono::milliseconds(400);
        TunnelFixture f(options);
        QVERIFY(f.approve(false));
        f.peer.send({{"type", "tunnel.open"}, {"deviceId", "10.77.1.9:8899"}});
        // The short wait lets the connect attempt start before the session ends.
        QTest::qWait(50);
        f.client->endSession();
        QVERIFY(f.peer.nextOfType("session.ended"));
        // 700 ms is past the 400 ms limit. No "Tunnel failed" line appears, and neither the
        // session nor a tunnel comes back.
        QTest::qWait(700);
        QVERIFY(!f.client->activeSession());
        QVERIFY(!f.client->hasOpenTunnel());
        QVERIFY(!f.log().join(QLatin1Char('\n')).contains(QStringLiteral("Tunnel failed")));
    }

    void endingsCloseTheTunnel_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QStringList>("brokerHears");
        // Each entry is a type:reason pair that the broker receives after the ending, in order.
        // When the ending comes from the broker, nothing is sent back.
        QTest::newRow("customer ends") << "endSession" << QStringList{"tunnel.closed:ended_by_customer", "session.ended:ended_by_customer"};
        QTest::newRow("broker ends") << "session.ended" << QStringList{};
        // The customer disconnecting sends agent.disconnecting with no reason first, then closes
        // the tunnel with agent_disconnect.
        QTest::newRow("customer disconnects") << "disconnect" << QStringList{"agent.disconnecting:", "tunnel.closed:agent_disconnect"};
        QTest::newRow("broker closes the socket") << "socket" << QStringList{};
    }
    void endingsCloseTheTunnel()
    {
        QFETCH(QString, how);
        QFETCH(QStringList, brokerHears);
        FakeDevice inverter(QStringLiteral("10.77.0.5"));
        TunnelFixture f;
        QVERIFY(f.approve(false));
        QVERIFY(f.open(QStringLiteral("10.77.0.5:8899")));
        QVERIFY(inverter.waitForConnection());
        if (how == QStringLiteral("endSession"))
            f.client->endSession();
        else if (how == QStringLiteral("disconnect"))
            f.client->disconnect();
        else if (how == QStringLiteral("socket"))
            f.peer.client()->close();
        else
            f.peer.send({{"type", how.toStdString()}});
        QVERIFY(inverter.waitForDisconnect());
        QTRY_COMPARE_WITH_TIMEOUT(f.client->status(), BrokerConnectionStatus::disconnected, 10000);
        QStringList heard;
        // The socket row is not drained, since the peer's own connection is closed. For the other
        // rows, 150 ms lets trailing messages arrive before drain collects them.
        if (how != QStringLiteral("socket")) {
            QTest::qWait(150);
            for (const Json &message : f.peer.drain())
                heard.append(str(message["type"]) + QLatin1Char(':') + QString::fromStdString(message.value("reason", "")));
        }
        QCOMPARE(heard, brokerHears);
        QVERIFY(!f.client->hasOpenTunnel());
        QVERIFY(!f.client->activeSession());
    }

    // A device that sends faster than the broker reads: every byte arrives in order and the
    // agent's own queue stays bounded.
    void floodStaysBounded()
    {
        BrokerClientOptions options;
        // The agent's uplink queue marks: 2 MiB high and 512 KiB low.
        options.uplinkHighWater = 2 * 1024 * 1024;
        options.uplinkLowWater = 512 * 1024;
        FakeDevice inverter(QStringLiteral("10.77.0.5"));
        TunnelFixture f(options);
        // The ThrottledProxy, set to 256 * 1024, sits between the client and the peer, so the
        // broker link is the slow side.
        ThrottledProxy proxy(f.peer.url().port(), 256 * 1024);
        // The client connects by hand to the proxy's port instead of using connectAndAuthenticate,
        // so all broker traffic passes through the proxy.
        f.client->connect(QStringLiteral("ws://localhost:%1/agent").arg(proxy.port()), QString());
        QVERIFY(f.peer.completeHandshake());
        f.peer.send({{"type", "session.request"}, {"sessionId", "s1"}});
        QTRY_VERIFY_WITH_TIMEOUT(f.client->pendingRequest().has_value(), 10000);
        f.client->approvePending(false);
        QVERIFY(f.peer.nextOfType("session.approved"));
        QVERIFY(f.open(QStringLiteral("10.77.0.5:8899")));
        QVERIFY(inverter.waitForConnection());

        // The peer checks each chunk as it comes instead of keeping it.
        constexpr qint64 total = 100LL * 1024 * 1024;
        qint64 verified = 0;
        // The pattern repeats the values 0 to 250, a period that does not line up with the 256 KiB
        // blocks. Its length leaves room for a chunk of up to twice deviceReadBufferSize, starting
        // at any offset below 251.
        QByteArray pattern(251 + 2 * options.deviceReadBufferSize, 0);
        for (qsizetype i = 0; i < pattern.size(); ++i)
            pattern[i] = char(i % 251);
        bool inOrder = true;
        QObject::connect(f.peer.client(), &QWebSocket::textMessageReceived, f.peer.client(), [&](const QString &text) {
            const auto message = parseJson(text.toStdString());
            if (!message.value || message.value->value("type", "") != "tunnel.data")
                return;
            const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString((*message.value)["data"].get<std::string>()));
            // Each chunk must match the pattern at the offset reached so far. For example, after
            // 300 verified bytes, the next chunk must start with the value 49 (300 % 251).
            inOrder = inOrder && bytes == pattern.mid(verified % 251, bytes.size());
            verified += bytes.size();
        });
        qint64 peak = 0;
        // The backlog is sampled on each changed signal, so the peak is only as precise as how
        // often that signal fires.
        QObject::connect(f.client.get(), &BrokerAgentClient::changed, f.client.get(),
                         [&] { peak = std::max(peak, f.client->uplinkBacklog()); });

        const qsizetype blockSize = 256 * 1024;
        qint64 sent = 0;
        QTcpSocket *device = inverter.connection();
        // Writes 256 KiB slices, each starting at sent % 251 so the stream keeps the pattern,
        // until 100 MiB are sent. No more than about four blocks are ever queued in the device
        // socket, and it runs again on each bytesWritten.
        const auto refill = [&] {
            while (sent < total && device->bytesToWrite() < 4 * blockSize) {
                const QByteArray block = pattern.mid(sent % 251, blockSize);
                device->write(block);
                sent += block.size();
            }
        };
        QObject::connect(device, &QTcpSocket::bytesWritten, device, refill);
        refill();
        // Up to 100 s is allowed for all 100 MiB to pass through the throttled link.
        QVERIFY(QTest::qWaitFor([&] { return verified >= total; }, 100000));
        f.peer.drain();
        QVERIFY(inOrder);
        QCOMPARE(verified, total);
        // One device chunk (at most the read buffer, base64-encoded) can land above the mark.
        const qint64 bound = options.uplinkHighWater + 2 * options.deviceReadBufferSize;
        qInfo("peak uplink backlog %lld bytes (bound %lld)", peak, bound);
        QVERIFY(peak > options.uplinkHighWater / 2); // the uplink really was the bottleneck
        QVERIFY(peak <= bound);
        // Once the flood is over, the uplink queue drains to zero.
        QTRY_COMPARE_WITH_TIMEOUT(f.client->uplinkBacklog(), 0, 10000);
    }
};

QTEST_GUILESS_MAIN(TestBrokerTunnels)
#include "test_broker_tunnels.moc"
