/*
 * Checks the agent's update checks from the console against ManifestServer, a local server whose
 * status code and reply body the test sets and whose requests it counts. Start-up checks are
 * limited to one a day by what the agent keeps in its storage directory, so both agents share one
 * QTemporaryDir, while the update command always asks. The dialogs for a newer version, an
 * up-to-date agent, a manifest without a file for this platform and a failed request are each
 * compared with the expected text.
 */
#include "agent_process.h"
#include "brenvo_config.h"
#include "manifest_server.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

// The newer manifest offers one file of 1280 bytes, which the dialog shows as 1.3 KiB: 1280 / 1024
// = 1.25, shown with one decimal.
const QByteArray kNewer = "{\"version\": \"99.0.0\", \"publishedAt\": \"2026-07-04T10:00:00Z\", \"files\": {\"linux\": "
                          "{\"url\": \"https://downloads.example/a.deb\", \"name\": \"brenvo-agent-99.deb\", \"size\": 1280}}}";

} // namespace

class TestConsoleUpdates : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void startUpCheckOnceADayAndManualOutcomes()
    {
        ManifestServer server;
        server.respond(200, kNewer);
        QTemporaryDir storage;
        {
            AgentProcess agent(storage.path());
            QVERIFY(agent.start({QStringLiteral("--console"), QStringLiteral("--update-manifest-url"), server.url()}));
            QVERIFY(!agent.waitForLine(QStringLiteral("[Later] [Download]")).isEmpty());
            const QStringList lines = agent.lines();
            const qsizetype at = lines.indexOf(QStringLiteral("== Update available =="));
            // The six lines after the heading are the whole dialog body; the installed version is
            // BRENVO_VERSION joined to the literal at compile time, and the publication timestamp
            // is shown day first.
            QCOMPARE(lines.mid(at + 1, 6), (QStringList{"  Version 99.0.0 is available.", "  Installed version: " BRENVO_VERSION,
                                                        "  Download: brenvo-agent-99.deb", "  Size: 1.3 KiB",
                                                        "  Published: 04/07/2026", "  [Later] [Download]"}));
            // Without a desktop the address cannot be opened: the agent says so and shows it.
            agent.send(QStringLiteral("download"));
            QVERIFY(!agent.waitForLine(QStringLiteral("Could not open https://downloads.example/a.deb")).isEmpty());
            agent.send(QStringLiteral("quit"));
            QVERIFY(agent.waitForExit());
        }
        // The first start made exactly one request.
        QCOMPARE(server.requestCount(), 1);

        // A second start within a day does not touch the network; a manual check does.
        AgentProcess agent(storage.path());
        QVERIFY(agent.start({QStringLiteral("--console"), QStringLiteral("--update-manifest-url"), server.url()}));
        // Waiting for the status reply shows the agent has finished starting before the request
        // count is read.
        agent.send(QStringLiteral("status"));
        QVERIFY(!agent.waitForLine(QStringLiteral("Status: disconnected")).isEmpty());
        QCOMPARE(server.requestCount(), 1);

        // Version 0.1 is older than the installed one, so the check reports up to date.
        server.respond(200, "{\"version\": \"0.1\", \"files\": {\"linux\": {\"url\": \"https://x/a\", \"name\": \"a\"}}}");
        agent.send(QStringLiteral("update"));
        QVERIFY(!agent.waitForLine(QStringLiteral("== No update available ==")).isEmpty());
        QVERIFY(!agent.waitForLine(QStringLiteral("  Brenvo Agent is up to date.")).isEmpty());
        QVERIFY(!agent.waitForLine(QStringLiteral("  [OK]")).isEmpty());
        agent.send(QStringLiteral("ok"));

        // A manifest with no files fails for want of a download for this platform.
        server.respond(200, "{\"version\": \"9\", \"files\": {}}");
        agent.send(QStringLiteral("update"));
        QVERIFY(!agent.waitForLine(QStringLiteral("== Update check failed ==")).isEmpty());
        QVERIFY(!agent.waitForLine(QStringLiteral("  No agent download is available for this platform yet.")).isEmpty());
        agent.send(QString()); // an empty line dismisses the dialog

        // An HTTP error gets the generic connection message instead.
        server.respond(404, "");
        agent.send(QStringLiteral("update"));
        QVERIFY(!agent.waitForLine(QStringLiteral("== Update check failed ==")).isEmpty());
        QVERIFY(!agent.waitForLine(QStringLiteral("  Could not check for updates. Check your internet connection and try again.")).isEmpty());
        // The dismiss word is accepted in upper case too.
        agent.send(QStringLiteral("OK"));
        // Four requests in all: the start-up check of the first agent and three manual ones.
        QCOMPARE(server.requestCount(), 4);
        agent.send(QStringLiteral("quit"));
        QVERIFY(agent.waitForExit());
    }
};

QTEST_GUILESS_MAIN(TestConsoleUpdates)
#include "test_console_updates.moc"
