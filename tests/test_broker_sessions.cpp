/*
 * Qt Test cases drive a BrokerAgentClient through a ClientFixture whose broker peer sends JSON
 * messages and records what the agent sends back. They cover parsing of session requests,
 * access-code updates, approval, denial, refusal while busy, write-access toggling, and endings
 * from either side. Each data-driven slot pairs a _data method that builds rows with a body that
 * reads them through QFETCH. Replies arrive on the event loop, so checks wait with QTRY_* timeouts
 * or the peer's nextOfType. After each action, f.log().first() is compared with the entry that
 * action should have produced, so it serves as the latest line.
 */
#include "client_fixture.h"
#include "test_values.h"

using namespace brenvo;

namespace {

// Builds a session.request message. The caller's fields are merged on top with update, so any key
// the caller gives, even "type", replaces the default.
Json request(Json fields)
{
    Json message = {{"type", "session.request"}};
    message.update(fields);
    return message;
}

} // namespace

// Each slot creates its own ClientFixture, so no connection, session or log carries over from one
// case to the next.
class TestBrokerSessions : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The rows show that both names are trimmed and the company goes in parentheses after the
    // name. A single non-blank name stands alone, two blank ones give "Remote engineer", and every
    // label ends with " via Brenvo".
    void engineerLabel_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("company");
        QTest::addColumn<QString>("label");
        QTest::newRow("both") << " Ann " << " Solar Co " << "Ann (Solar Co) via Brenvo";
        QTest::newRow("name only") << "Ann" << "   " << "Ann via Brenvo";
        QTest::newRow("company only") << "" << "Solar Co" << "Solar Co via Brenvo";
        QTest::newRow("neither") << "  " << "" << "Remote engineer via Brenvo";
    }
    void engineerLabel()
    {
        QFETCH(QString, name);
        QFETCH(QString, company);
        QFETCH(QString, label);
        AgentSessionRequest r;
        r.engineerName = name;
        r.companyName = company;
        QCOMPARE(r.engineerLabel(), label);
    }

    void requestFromJson()
    {
        const TimePoint now = std::chrono::system_clock::now();
        // Snake-case keys are accepted. The numeric session_id 42 becomes the text "42", and an
        // empty device_id stays present as an empty string rather than absent. "CONTROL" differs
        // from "control" only in case, yet it still falls back to readOnly, and requestedAt takes
        // the given now.
        const auto snake = AgentSessionRequest::fromJson(
            {{"session_id", 42}, {"engineer_name", "Ann"}, {"device_id", ""}, {"mode", "CONTROL"}}, now);
        QCOMPARE(snake->sessionId, QStringLiteral("42"));
        QCOMPARE(snake->deviceId, std::optional<QString>(QString()));
        QCOMPARE(snake->mode, AgentSessionMode::readOnly);
        QCOMPARE(snake->requestedAt, now);

        // With no id at all, the session id is the given time in microseconds since the epoch as
        // text. For example, a time 1.5 s after the epoch gives "1500000", and deviceId stays
        // absent.
        const auto bare = AgentSessionRequest::fromJson(Json::object(), now);
        QCOMPARE(bare->sessionId,
                 QString::number(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count()));
        QVERIFY(!bare->deviceId);

        // An ISO-8601 requestedAt in the message wins over the now argument, and lowercase
        // "control" selects the control mode.
        const auto control = AgentSessionRequest::fromJson(
            {{"sessionId", "s"}, {"mode", "control"}, {"requestedAt", "2026-01-02T03:04:05Z"}}, now);
        QCOMPARE(control->mode, AgentSessionMode::control);
        QCOMPARE(control->requestedAt, *parseIsoTime(QStringLiteral("2026-01-02T03:04:05Z")));

        // A mode that is a number rather than text makes fromJson yield nothing for the whole
        // request.
        QVERIFY(!AgentSessionRequest::fromJson({{"mode", 1}}, now));
        // The two names differ: label is the human wording, wireName is the snake-case form sent
        // to the broker.
        QCOMPARE(label(AgentSessionMode::readOnly), QStringLiteral("Read-only diagnostics"));
        QCOMPARE(wireName(AgentSessionMode::readOnly), QStringLiteral("read_only"));
    }

    void copyWithRules()
    {
        // copyWith returns a new session with only the named fields changed.
        const ActiveAgentSession session(QStringLiteral("s"), QStringLiteral("Ann via Brenvo"), AgentSessionMode::readOnly,
                                         std::chrono::system_clock::now(), std::nullopt);
        const auto connected = session.copyWith({.connectedDevice = sampleDevice(QStringLiteral("10.77.0.5"))});
        QVERIFY(connected.connectedDevice());
        // Here clearConnectedDevice wins over a connectedDevice given in the same call, and fields
        // that are not named, such as sessionId, carry over.
        const auto cleared = connected.copyWith({.connectedDevice = sampleDevice(QStringLiteral("10.77.0.6")),
                                                 .clearConnectedDevice = true, .bytesFromDevice = 9});
        QVERIFY(!cleared.connectedDevice());
        QCOMPARE(cleared.bytesFromDevice(), 9);
        QCOMPARE(cleared.sessionId(), QStringLiteral("s"));
    }

    // The rows cover camel- and snake-case keys and a numeric code turned into text. An expiry
    // that cannot be parsed leaves no expiry time, and a message with no code leaves no stored
    // code and logs without a suffix.
    void accessCodes_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("code"); // empty: none
        QTest::addColumn<bool>("expires");
        QTest::addColumn<QString>("log");
        QTest::newRow("camel") << QByteArray(R"({"type":"broker.accessCode","accessCode":"ab12cd34ef56","expiresAt":"2026-12-15T10:00:00Z"})")
                               << "ab12cd34ef56" << true << "Access code issued: ab12cd34ef56";
        QTest::newRow("snake numeric") << QByteArray(R"({"type":"broker.access_code","access_code":123456,"expires_at":"soon"})")
                                       << "123456" << false << "Access code issued: 123456";
        QTest::newRow("no code") << QByteArray(R"({"type":"broker.access_code"})") << "" << false << "Access code issued";
    }
    void accessCodes()
    {
        QFETCH(QByteArray, message);
        QFETCH(QString, code);
        QFETCH(bool, expires);
        QFETCH(QString, log);
        ClientFixture f;
        QVERIFY(f.connectAndAuthenticate());
        // An earlier code "OLD" is stored first. This makes the "no code" row prove that a later
        // message replaces the stored code instead of keeping it.
        f.peer.send({{"type", "broker.accessCode"}, {"accessCode", "OLD"}});
        QTRY_VERIFY_WITH_TIMEOUT(f.client->accessCode().has_value(), 10000);
        // Sent as raw text through the peer's socket, so the row's exact JSON reaches the client,
        // including the snake-case type and the numeric code.
        f.peer.client()->sendTextMessage(QString::fromUtf8(message));
        // Waiting on the log line shows the message was handled before the stored code is read.
        QTRY_COMPARE_WITH_TIMEOUT(f.log().first(), log, 10000);
        QCOMPARE(f.client->accessCode(), code.isEmpty() ? std::nullopt : std::optional<QString>(code));
        QCOMPARE(f.client->accessCodeExpiresAt().has_value(), expires);
    }

    void approvalFlow()
    {
        ClientFixture f;
        f.devices = {sampleDevice(QStringLiteral("10.77.0.5")), sampleDevice(QStringLiteral("10.77.0.6"))};
        QVERIFY(f.connectAndAuthenticate());

        // The second request arrives while the first is still pending and replaces it: only
        // "second" is pending afterwards, and the log names Bob.
        f.peer.send(request({{"sessionId", "first"}, {"engineerName", "Ann"}}));
        f.peer.send(request({{"sessionId", "second"}, {"engineerName", "Bob"}, {"mode", "control"}}));
        QTRY_COMPARE_WITH_TIMEOUT(f.log().first(), QStringLiteral("Session requested by Bob via Brenvo"), 10000);
        QCOMPARE(f.client->pendingRequest()->sessionId, QStringLiteral("second"));

        // The customer chooses read-only although control was asked for.
        f.client->approvePending(false);
        const auto approved = f.peer.nextOfType("session.approved");
        QVERIFY(approved);
        // The exact text pins the key order. The agent id is "agent_" plus the first 16 characters
        // of the fingerprint, the mode is the chosen one in wire form, and every known device is
        // listed as address:8899.
        QCOMPARE(QString::fromStdString(approved->dump()),
                 QStringLiteral(R"({"type":"session.approved","agentId":")") + f.client->agentFingerprint()->left(16).prepend(QStringLiteral("agent_"))
                     + QStringLiteral(R"(","sessionId":"second","mode":"read_only","allowedDeviceIds":["10.77.0.5:8899","10.77.0.6:8899"]})"));
        QVERIFY(!f.client->pendingRequest());
        QCOMPARE(f.client->activeSession()->mode(), AgentSessionMode::readOnly);
        QCOMPARE(f.log().first(), QStringLiteral("Approved Bob via Brenvo"));

        // Busy: the new request's own id comes back as it was sent.
        f.peer.send(request({{"sessionId", 77}}));
        const auto busy = f.peer.nextOfType("session.denied");
        QVERIFY(busy);
        QVERIFY((*busy)["sessionId"] == Json(77));
        QCOMPARE(str((*busy)["reason"]), QStringLiteral("session_already_active"));
        QCOMPARE(f.log().first(), QStringLiteral("Denied new session because one is already active"));
        QCOMPARE(f.client->activeSession()->sessionId(), QStringLiteral("second"));

        f.client->setWriteAccess(true);
        // Granting twice sends only one session.updated and logs only once, so asking again for
        // the current setting does nothing.
        f.client->setWriteAccess(true);
        const auto updated = f.peer.nextOfType("session.updated");
        QVERIFY(updated);
        QCOMPARE(str((*updated)["mode"]), QStringLiteral("control"));
        // The 100 ms of silence confirms that the repeated grant sent nothing.
        QVERIFY(f.peer.receivedNothingWithin(100));
        QCOMPARE(f.log().filter(QStringLiteral("Write access granted")).size(), 1);
        f.client->setWriteAccess(false);
        QCOMPARE(str((*f.peer.nextOfType("session.updated"))["mode"]), QStringLiteral("read_only"));
        QCOMPARE(f.log().first(), QStringLiteral("Write access revoked"));

        // The customer ends it: the broker hears why, and the link goes down quietly.
        f.client->endSession();
        const auto ended = f.peer.nextOfType("session.ended");
        QVERIFY(ended);
        QCOMPARE(str((*ended)["reason"]), QStringLiteral("ended_by_customer"));
        QCOMPARE(f.client->status(), BrokerConnectionStatus::disconnected);
        QVERIFY(!f.client->activeSession());
        QCOMPARE(f.log().first(), QStringLiteral("Ended session for Bob via Brenvo"));
        QVERIFY(!f.log().contains(QStringLiteral("Broker disconnected")));
        QVERIFY(f.peer.receivedNothingWithin(100)); // no agent.disconnecting
    }

    // An explicit deviceId is passed through even when no known device matches it. A missing or
    // empty id expands to every known device in order, and with no devices known the list is
    // empty.
    void allowedDevices_data()
    {
        QTest::addColumn<Json>("deviceId");
        QTest::addColumn<int>("knownDevices");
        QTest::addColumn<QStringList>("allowed");
        QTest::newRow("unknown id kept") << Json("10.1.1.1:8899") << 1 << QStringList{"10.1.1.1:8899"};
        QTest::newRow("no id, all devices") << Json(nullptr) << 2 << QStringList{"10.77.0.1:8899", "10.77.0.2:8899"};
        QTest::newRow("empty id, all devices") << Json("") << 1 << QStringList{"10.77.0.1:8899"};
        QTest::newRow("no devices") << Json(nullptr) << 0 << QStringList{};
    }
    void allowedDevices()
    {
        QFETCH(Json, deviceId);
        QFETCH(int, knownDevices);
        QFETCH(QStringList, allowed);
        ClientFixture f;
        for (int i = 1; i <= knownDevices; ++i)
            f.devices.append(sampleDevice(QStringLiteral("10.77.0.%1").arg(i)));
        QVERIFY(f.connectAndAuthenticate());
        f.peer.send(request({{"sessionId", "s"}, {"deviceId", deviceId}}));
        QTRY_VERIFY_WITH_TIMEOUT(f.client->pendingRequest().has_value(), 10000);
        // Passing true grants control, which shows up as mode "control" in the approval.
        f.client->approvePending(true);
        const auto approved = f.peer.nextOfType("session.approved");
        QStringList ids;
        for (const auto &id : (*approved)["allowedDeviceIds"])
            ids.append(str(id));
        QCOMPARE(ids, allowed);
        QCOMPARE(str((*approved)["mode"]), QStringLiteral("control"));
    }

    void denialKeepsTheLink()
    {
        ClientFixture f;
        QVERIFY(f.connectAndAuthenticate());
        // With nothing pending, denyPending sends nothing at all, as the 50 ms of silence shows.
        f.client->denyPending(); // nothing pending: nothing happens
        QVERIFY(f.peer.receivedNothingWithin(50));
        f.peer.send(request({{"session_id", "s1"}, {"companyName", "Solar Co"}}));
        QTRY_VERIFY_WITH_TIMEOUT(f.client->pendingRequest().has_value(), 10000);
        // The denial carries no reason field and echoes the snake-case session_id as sessionId.
        // With no engineer name the label uses the company alone, and the broker connection stays
        // up.
        f.client->denyPending();
        const auto denied = f.peer.nextOfType("session.denied");
        QCOMPARE(QString::fromStdString(denied->dump()).contains(QStringLiteral("reason")), false);
        QCOMPARE(str((*denied)["sessionId"]), QStringLiteral("s1"));
        QCOMPARE(f.log().first(), QStringLiteral("Denied Solar Co via Brenvo"));
        QCOMPARE(f.client->status(), BrokerConnectionStatus::connected);
    }

    void nonTextModeDropsTheRequest()
    {
        ClientFixture f;
        QVERIFY(f.connectAndAuthenticate());
        // The log size is taken before sending so the check below can show that the request with a
        // numeric mode adds no log line of its own.
        const int lines = f.client->logEntries().size();
        f.peer.send(request({{"sessionId", "s"}, {"mode", 1}}));
        // The marker is handled after the request, so once its "Ignored" line appears, the request
        // has surely been processed already.
        f.peer.send({{"type", "marker"}});
        QTRY_COMPARE_WITH_TIMEOUT(f.log().first(), QStringLiteral("Ignored broker message type \"marker\""), 10000);
        QCOMPARE(f.client->logEntries().size(), lines + 1);
        QVERIFY(!f.client->pendingRequest());
    }

    // Both broker ending types close the connection, whether the request was approved or was still
    // pending.
    void brokerEndings_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("approve");
        QTest::newRow("ended during a session") << "session.ended" << true;
        QTest::newRow("cancelled while pending") << "session.cancelled" << false;
        QTest::newRow("ended with nothing going on") << "session.ended" << false;
    }
    void brokerEndings()
    {
        QFETCH(QString, type);
        QFETCH(bool, approve);
        ClientFixture f;
        QVERIFY(f.connectAndAuthenticate());
        f.peer.send(request({{"sessionId", "s"}, {"engineerName", "Ann"}}));
        QTRY_VERIFY_WITH_TIMEOUT(f.client->pendingRequest().has_value(), 10000);
        if (approve) {
            f.client->approvePending(false);
            QVERIFY(f.peer.nextOfType("session.approved"));
        }
        // The ending message carries nothing but its type.
        f.peer.send({{"type", type.toStdString()}});
        QTRY_COMPARE_WITH_TIMEOUT(f.client->status(), BrokerConnectionStatus::disconnected, 10000);
        QVERIFY(!f.client->pendingRequest() && !f.client->activeSession());
        // The session end is logged only when a session had been approved. The client answers
        // nothing and records no error.
        QCOMPARE(f.log().contains(QStringLiteral("Ended session for Ann via Brenvo")), approve);
        QVERIFY(f.peer.receivedNothingWithin(100));
        QVERIFY(!f.client->lastError());
    }
};

// Runs the slots without a GUI application. The .moc include supplies the meta-object code that
// Q_OBJECT needs in a .cpp file.
QTEST_GUILESS_MAIN(TestBrokerSessions)
#include "test_broker_sessions.moc"
