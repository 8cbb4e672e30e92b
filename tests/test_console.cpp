/*
 * Drives the agent's console mode end to end. Each test launches the agent as a child process
 * through AgentProcess, writes command lines to its input and waits for lines in its output, while
 * BrokerPeer plays the broker on a local WebSocket. A QTemporaryDir serves as the agent's storage,
 * so state on disk carries over between processes started on the same path and nowhere else. The
 * tests cover the command-line options, the handshake, the identity kept across runs, clean exits
 * on end of input and on signals, running without a usable display, and the cancel, log and
 * unknown commands.
 */
#include "agent_process.h"
#include "broker_peer.h"

#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using brenvo::Json;

class TestConsole : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Neither option needs a broker: both print their text and end the process by themselves.
    void versionAndHelp()
    {
        QTemporaryDir storage;
        AgentProcess version(storage.path());
        QVERIFY(version.start({QStringLiteral("--version")}));
        QVERIFY(version.waitForExit());
        QCOMPARE(version.exitCode(), 0);
        QVERIFY(version.lines().first().startsWith(QStringLiteral("Brenvo Agent ")));

        AgentProcess help(storage.path());
        QVERIFY(help.start({QStringLiteral("--help")}));
        QVERIFY(help.waitForExit());
        const QString text = help.lines().join(QLatin1Char('\n'));
        // Each option and console command must appear somewhere in the joined help text, and a
        // failure names the missing word.
        for (const char *word : {"--broker-url", "--console", "connect [SETUP-CODE]", "cancel", "status", "log", "quit"})
            QVERIFY2(text.contains(QLatin1String(word)), word);
    }

    // Two agents run one after the other on one storage directory, each against a fresh
    // BrokerPeer, so only what the first run left on disk can make the second hello carry the
    // first agent id.
    void handshakeThenQuitAndReuseTheIdentity()
    {
        QTemporaryDir storage;
        QString firstAgentId;
        for (int start = 0; start < 2; ++start) {
            BrokerPeer peer;
            AgentProcess agent(storage.path());
            QVERIFY(agent.start({QStringLiteral("--console"), QStringLiteral("--broker-url"), peer.url().toString()}));
            // The doubled space tests the parsing: the gap after the command is dropped while the
            // space inside the code is kept, as the hello's setupCode shows.
            agent.send(QStringLiteral("connect  AB 12"));
            const auto hello = peer.completeHandshake();
            QVERIFY(hello);
            QCOMPARE((*hello)["setupCode"].get<std::string>(), std::string("AB 12"));
            if (start == 0)
                firstAgentId = QString::fromStdString((*hello)["agentId"].get<std::string>());
            else
                QCOMPARE(QString::fromStdString((*hello)["agentId"].get<std::string>()), firstAgentId);
            // Authentication is done once this line appears, and only then are the timestamped
            // connection line and the status reply checked.
            QVERIFY(!agent.waitForLine(QStringLiteral("Broker authenticated agent key")).isEmpty());
            // Each log line is printed as HH:MM:SS and its text.
            QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d Broker connected$"))
                        .match(agent.lines().filter(QStringLiteral("Broker connected")).first()).hasMatch());
            agent.send(QStringLiteral("status"));
            QVERIFY(!agent.waitForLine(QStringLiteral("Status: connected (authenticated)")).isEmpty());
            // Quitting must tell the broker agent.disconnecting before the process exits with code
            // 0.
            agent.send(QStringLiteral("quit"));
            QVERIFY(peer.nextOfType("agent.disconnecting"));
            QVERIFY(agent.waitForExit());
            QCOMPARE(agent.exitCode(), 0);
        }
    }

    void endOfInputAndSignalsDisconnectCleanly_data()
    {
        QTest::addColumn<int>("how"); // 0: end of input, otherwise the signal number
        QTest::newRow("end of input") << 0;
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
    }
    void endOfInputAndSignalsDisconnectCleanly()
    {
        QFETCH(int, how);
        QTemporaryDir storage;
        BrokerPeer peer;
        AgentProcess agent(storage.path());
        QVERIFY(agent.startAndConnect(peer));
        // Zero closes the agent's standard input, and any other value is sent as a POSIX signal to
        // the child's process id.
        if (how == 0)
            agent.closeInput();
        else
            ::kill(pid_t(agent.process().processId()), how);
        QVERIFY(peer.nextOfType("agent.disconnecting"));
        QVERIFY(agent.waitForExit());
        // A normal exit with code 0, after the broker got agent.disconnecting, shows the agent
        // handled the signal itself rather than being ended by it.
        QCOMPARE(agent.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(agent.exitCode(), 0);
    }

    void unreachableDisplayStillRuns()
    {
        QTemporaryDir storage;
        AgentProcess agent(storage.path());
        // The environment has to be set before start; it leaves DISPLAY as the only display
        // setting, and the console must still start and answer status.
        QProcessEnvironment environment = agent.process().processEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":987"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        agent.process().setProcessEnvironment(environment);
        QVERIFY(agent.start({QStringLiteral("--console")}));
        agent.send(QStringLiteral("status"));
        QVERIFY(!agent.waitForLine(QStringLiteral("Status: disconnected")).isEmpty());
        QVERIFY(agent.quit());
    }

    void cancelAndLog()
    {
        QTemporaryDir storage;
        BrokerPeer peer;
        AgentProcess agent(storage.path());
        QVERIFY(agent.startAndConnect(peer));
        // Cancel drops the broker connection but keeps the agent running, so log can then replay
        // earlier lines such as the first connection attempt, and an unknown word is answered with
        // an error naming it.
        agent.send(QStringLiteral("cancel"));
        QVERIFY(peer.nextOfType("agent.disconnecting"));
        QVERIFY(!agent.waitForLine(QStringLiteral("Broker disconnected")).isEmpty());
        agent.send(QStringLiteral("log"));
        QVERIFY(!agent.waitForLine(QStringLiteral("Connecting to ")).isEmpty());
        agent.send(QStringLiteral("bogus"));
        QVERIFY(!agent.waitForLine(QStringLiteral("Unknown command \"bogus\"")).isEmpty());
        QVERIFY(agent.quit());
    }
};

QTEST_GUILESS_MAIN(TestConsole)
#include "test_console.moc"
