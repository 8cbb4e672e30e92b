/*
 * Tests the update service against a local manifest server. Version text is normalised and
 * compared part by part, and each manifest status, body and platform entry maps to a check status
 * and user message. The fetcher's time limits and certificate trust are tested too. Automatic
 * checks run at most once per 24 hours, judged by a record file in storage and an injected clock;
 * manual checks always go out and leave the record alone, and a failed check never updates it.
 * Each check is a coroutine task run to the end with QCoro::waitFor.
 */
#include "manifest_server.h"
#include "services/update_service.h"
#include "test_ca.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

using namespace brenvo;
using namespace std::chrono_literals;

// The enum needs a metatype so QTest can use it as a data column.
Q_DECLARE_METATYPE(AgentUpdateCheckStatus)

namespace {

// The linux entry carries url, name, size and sha256, while the windows entry has only url and
// name; services built for "linux" therefore see every field.
const QByteArray kManifest = "{\"version\": \"agent-v1.10.0\", \"publishedAt\": \"2026-07-04T10:00:00Z\",\n"
    "  \"files\": {\"linux\": {\"url\": \"https://downloads.example/brenvo-agent-1.10.0.deb\", \"name\": \"brenvo-agent-1.10.0.deb\",\n"
    "  \"size\": 1536, \"sha256\": \"ab\"}, \"windows\": {\"url\": \"https://downloads.example/a.msi\", \"name\": \"a.msi\"}}}";

// waitFor runs an event loop until the task finishes, which lets the local server answer in the
// same thread.
AgentUpdateCheckResult check(AgentUpdateService &service, const QString &version, bool manual)
{
    return QCoro::waitFor(service.checkForUpdate(version, manual));
}

// A missing file reads as "<missing>", so an absent record can never match an expected timestamp.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Half-second limits keep the silent-server and untrusted-certificate checks short.
FetcherOptions quickLimits()
{
    FetcherOptions options;
    options.openLimit = 500ms;
    options.headLimit = 500ms;
    return options;
}

} // namespace

class TestUpdateService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void versions_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order");
        // Missing parts count as 0 and parts compare as numbers, so "1.2" equals "1.2.0" and 10
        // beats 9.
        QTest::newRow("equal with fewer parts") << "1.2" << "1.2.0" << 0;
        QTest::newRow("longer part is newer") << "1.10" << "1.9" << 1;
        QTest::newRow("major wins") << "2" << "1.99.99" << 1;
        // Blanks, the "agent-" and "v" prefixes and anything from "+" or "-" on are dropped before
        // comparing.
        QTest::newRow("prefixes and suffixes") << " agent-v1.4.2+7 " << "v1.4.2-beta" << 0;
        // Repeated lowercase "v" is stripped as well, leaving "2.0".
        QTest::newRow("double v") << "agent-vv2.0" << "2" << 0;
        // A capital "V" is left in place, so "V3" is not a number and reads as 0, equal to "0".
        QTest::newRow("capital V is not dropped") << "V3" << "0" << 0;
        // A part that is not a whole number counts as 0, so "1.3rc1" compares as 1.0.
        QTest::newRow("not a number counts 0") << "1.3rc1" << "1.0" << 0;
        // Empty text splits into the single part 0, which is below 0.0.1.
        QTest::newRow("empty") << "" << "0.0.1" << -1;
        QTest::newRow("older") << "1.9.0" << "1.10.0" << -1;
    }
    void versions()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        QCOMPARE(AgentUpdateService::compareVersions(a, b), order);
        // Swapping the arguments must flip the sign, so each row checks both orders.
        QCOMPARE(AgentUpdateService::compareVersions(b, a), -order);
    }

    void normalise()
    {
        QCOMPARE(AgentUpdateService::normaliseVersion(QStringLiteral("agent-v1.4.2+7")), QStringLiteral("1.4.2"));
        QCOMPARE(AgentUpdateService::normaliseVersion(QStringLiteral("  v1.4.2-beta ")), QStringLiteral("1.4.2"));
        QCOMPARE(AgentUpdateService::normaliseVersion(QStringLiteral("agent-vv2.0")), QStringLiteral("2.0"));
        // Empty text gives one part of 0, not an empty list.
        QCOMPARE(AgentUpdateService::_versionParts(QString()), QList<qint64>{0});
    }

    void manifests_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("installed");
        QTest::addColumn<AgentUpdateCheckStatus>("status");
        QTest::addColumn<QString>("message");
        // Missing or unusable platform entries and non-object JSON map to "unavailable" with their
        // own messages; transport and parse failures map to "failed".
        const QString noEntry = QStringLiteral("No agent download is available for this platform yet.");
        const QString unexpected = QStringLiteral("The update service returned an unexpected response.");
        const QString failed = QStringLiteral("Could not check for updates. Check your internet connection and try again.");
        using S = AgentUpdateCheckStatus;
        QTest::newRow("newer") << 200 << kManifest << "1.9.0" << S::updateAvailable << QString();
        QTest::newRow("same") << 200 << kManifest << "1.10.0" << S::upToDate << QString();
        QTest::newRow("installed newer") << 200 << kManifest << "2.0" << S::upToDate << QString();
        QTest::newRow("equal with fewer parts")
            << 200 << QByteArray("{\"version\":\"1.2\",\"files\":{\"linux\":{\"url\":\"https://x/a\",\"name\":\"a\"}}}") << "1.2.0"
            << S::upToDate << QString();
        // A numeric version is accepted as well as text: 2 is newer than 1.99.
        QTest::newRow("numeric version")
            << 200 << QByteArray("{\"version\":2,\"files\":{\"linux\":{\"url\":\"https://x/a\",\"name\":\"a\"}}}") << "1.99"
            << S::updateAvailable << QString();
        // A url without a scheme, a missing linux entry and a blank name all count as no usable
        // entry.
        QTest::newRow("url without scheme")
            << 200 << QByteArray("{\"version\":\"9\",\"files\":{\"linux\":{\"url\":\"downloads/a.deb\",\"name\":\"a\"}}}") << "1"
            << S::unavailable << noEntry;
        QTest::newRow("no entry for this platform")
            << 200 << QByteArray("{\"version\":\"9\",\"files\":{\"windows\":{\"url\":\"https://x/a\",\"name\":\"a\"}}}") << "1"
            << S::unavailable << noEntry;
        QTest::newRow("empty name")
            << 200 << QByteArray("{\"version\":\"9\",\"files\":{\"linux\":{\"url\":\"https://x/a\",\"name\":\"  \"}}}") << "1"
            << S::unavailable << noEntry;
        // Valid JSON that is not an object is "unavailable", while a body that fails to parse is
        // "failed".
        QTest::newRow("json array") << 200 << QByteArray("[1,2]") << "1" << S::unavailable << unexpected;
        QTest::newRow("not json") << 200 << QByteArray("<html>") << "1" << S::failed << failed;
        // A byte that is not valid UTF-8 makes the body fail to parse.
        QTest::newRow("not utf-8") << 200 << QByteArray("{\"version\":\"\xff\"}") << "1" << S::failed << failed;
        // Any status other than 200 fails, whatever the body.
        QTest::newRow("404") << 404 << kManifest << "1" << S::failed << failed;
        QTest::newRow("500") << 500 << kManifest << "1" << S::failed << failed;
    }
    void manifests()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        QFETCH(QString, installed);
        QFETCH(AgentUpdateCheckStatus, status);
        QFETCH(QString, message);
        ManifestServer server;
        server.respond(httpStatus, body);
        QTemporaryDir storage;
        // The platform argument "linux" picks files.linux from the manifest.
        AgentUpdateService service(QUrl(server.url()), {}, {}, QStringLiteral("linux"), storage.path());
        const auto result = check(service, installed, true);
        QCOMPARE(result.status, status);
        QCOMPARE(result.message.value_or(QString()), message);
        QCOMPARE(result.update.has_value(), status == AgentUpdateCheckStatus::updateAvailable);
        // Each manual check makes exactly one request, whatever the outcome.
        QCOMPARE(server.requestCount(), 1);
    }

    void updateDetails()
    {
        ManifestServer server;
        server.respond(200, kManifest);
        QTemporaryDir storage;
        AgentUpdateService service(QUrl(server.url()), {}, {}, QStringLiteral("linux"), storage.path());
        // Installed text is normalised first, so "v1.9.0+3" is reported as "1.9.0".
        const auto result = check(service, QStringLiteral("v1.9.0+3"), true);
        QVERIFY(result.update);
        QCOMPARE(result.update->currentVersion, QStringLiteral("1.9.0"));
        QCOMPARE(result.update->latestVersion, QStringLiteral("1.10.0"));
        QCOMPARE(result.update->fileName, QStringLiteral("brenvo-agent-1.10.0.deb"));
        QCOMPARE(result.update->downloadUri.toString(), QStringLiteral("https://downloads.example/brenvo-agent-1.10.0.deb"));
        QCOMPARE(result.update->sizeBytes, std::optional<qint64>(1536));
        QCOMPARE(result.update->publishedAt, parseIsoTime(QStringLiteral("2026-07-04T10:00:00Z")));
    }

    void sizeRules()
    {
        // No server is needed: _parseLatest takes an already parsed manifest and the installed
        // version.
        AgentUpdateService service(QUrl(QStringLiteral("https://x/agent/latest.json")), {}, {}, QStringLiteral("linux"));
        const auto size = [&](const char *json) {
            Json manifest = {{"version", "2"}, {"files", {{"linux", {{"url", "https://x/a"}, {"name", "a"}}}}}};
            manifest["files"]["linux"]["size"] = Json::parse(json);
            return service._parseLatest(manifest, QStringLiteral("1"))->sizeBytes;
        };
        // A fractional size is cut to its whole part, so 1024.9 becomes 1024; text, null and
        // booleans give no size.
        QCOMPARE(size("1024.9"), std::optional<qint64>(1024));
        QCOMPARE(size("\"1024\""), std::nullopt);
        QCOMPARE(size("null"), std::nullopt);
        QCOMPARE(size("true"), std::nullopt);
    }

    void silentServerTimesOut()
    {
        ManifestServer server;
        // A silent server accepts the request but never answers, so only the fetcher's time limits
        // can end the check.
        server.setSilent(true);
        QTemporaryDir storage;
        AgentUpdateService service(QUrl(server.url()), AgentUpdateService::defaultFetcher(quickLimits()), {},
                                   QStringLiteral("linux"), storage.path());
        QCOMPARE(check(service, QStringLiteral("1"), true).status, AgentUpdateCheckStatus::failed);
    }

    void httpsTrustsOnlyTheConfiguredCa()
    {
        QTemporaryDir certificates;
        const auto tls = makeTestTls(certificates.path());
        QVERIFY(tls);
        ManifestServer server(tls->server);
        server.respond(200, kManifest);
        QTemporaryDir storage;
        FetcherOptions trusting = quickLimits();
        // Only this fetcher is given the test certificate setup; the second service below uses the
        // default trust settings and must fail against the same server.
        trusting.sslConfiguration = tls->trustingClient;
        AgentUpdateService trusted(QUrl(server.url()), AgentUpdateService::defaultFetcher(trusting), {},
                                   QStringLiteral("linux"), storage.path());
        QCOMPARE(check(trusted, QStringLiteral("1.0"), true).status, AgentUpdateCheckStatus::updateAvailable);
        AgentUpdateService untrusted(QUrl(server.url()), AgentUpdateService::defaultFetcher(quickLimits()), {},
                                     QStringLiteral("linux"), storage.path());
        QCOMPARE(check(untrusted, QStringLiteral("1.0"), true).status, AgentUpdateCheckStatus::failed);
    }

    void onceADay()
    {
        ManifestServer server;
        server.respond(200, kManifest);
        QTemporaryDir storage;
        TimePoint now = *parseIsoTime(QStringLiteral("2026-12-15T12:00:00.250Z"));
        // now is captured by reference, so moving it between calls moves the service's clock.
        AgentUpdateService service(QUrl(server.url()), {}, [&now] { return now; }, QStringLiteral("linux"), storage.path());
        // The record path comes from the service, so the test reads the same file the service
        // writes.
        const QString record = service._lastCheckFile();

        QCOMPARE(check(service, QStringLiteral("1.9"), false).status, AgentUpdateCheckStatus::updateAvailable);
        // The record holds the check time as UTC text with milliseconds.
        QCOMPARE(readFile(record), QByteArray("2026-12-15T12:00:00.250Z"));
        QCOMPARE(server.requestCount(), 1);

        now += 24h - 1ms; // not yet due: nothing reaches the server
        // One millisecond short of 24 hours is not yet due, so the automatic check is skipped
        // without a request.
        QCOMPARE(check(service, QStringLiteral("1.9"), false).status, AgentUpdateCheckStatus::skipped);
        QCOMPARE(server.requestCount(), 1);
        // A manual check at the same moment goes out, and records nothing.
        QCOMPARE(check(service, QStringLiteral("1.9"), true).status, AgentUpdateCheckStatus::updateAvailable);
        QCOMPARE(server.requestCount(), 2);
        // The manual check left the record as written by the first automatic check.
        QCOMPARE(readFile(record), QByteArray("2026-12-15T12:00:00.250Z"));

        now += 1ms; // exactly 24 hours
        // Exactly 24 hours after the record counts as due.
        QCOMPARE(check(service, QStringLiteral("1.9"), false).status, AgentUpdateCheckStatus::updateAvailable);
        QCOMPARE(server.requestCount(), 3);

        // A failed automatic check leaves the record as it was, so the next start tries again.
        const QByteArray before = readFile(record);
        now += 48h;
        server.respond(404, {});
        QCOMPARE(check(service, QStringLiteral("1.9"), false).status, AgentUpdateCheckStatus::failed);
        // The failed check left the record as it was.
        QCOMPARE(readFile(record), before);
    }

    void recordReading_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("due");
        // Stamps are written relative to local noon, matching the clock in recordReading below.
        const QDateTime localNow(QDate(2026, 12, 15), QTime(12, 0), Qt::LocalTime);
        QTest::newRow("local stamp an hour ago")
            << localNow.addSecs(-3600).toString(Qt::ISODateWithMs).toUtf8() << false;
        QTest::newRow("local stamp a day ago")
            << localNow.addSecs(-86400).toString(Qt::ISODateWithMs).toUtf8() << true;
        // Leading blanks and a trailing newline are trimmed, and the UTC form is read with its
        // zone, one minute ago, so not due.
        QTest::newRow("utc stamp with blanks")
            << ("  " + localNow.toUTC().addSecs(-60).toString(Qt::ISODateWithMs).toUtf8() + "\n") << false;
        // A stamp later than now is not due.
        QTest::newRow("in the future") << localNow.addSecs(3600).toString(Qt::ISODateWithMs).toUtf8() << false;
        // An unreadable record counts as due rather than blocking checks.
        QTest::newRow("garbage") << QByteArray("yesterday") << true;
    }
    void recordReading()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, due);
        ManifestServer server;
        server.respond(200, kManifest);
        QTemporaryDir storage;
        // The clock is fixed at the same local noon the data rows are built from.
        const TimePoint now = fromDateTime(QDateTime(QDate(2026, 12, 15), QTime(12, 0), Qt::LocalTime));
        AgentUpdateService service(QUrl(server.url()), {}, [now] { return now; }, QStringLiteral("linux"), storage.path());
        writeFile(service._lastCheckFile(), content);
        const auto result = check(service, QStringLiteral("1.9"), false);
        // A check that is not due must be skipped and send no request at all.
        QCOMPARE(result.status == AgentUpdateCheckStatus::skipped, !due);
        QCOMPARE(server.requestCount(), due ? 1 : 0);
    }
};

QTEST_GUILESS_MAIN(TestUpdateService)
#include "test_update_service.moc"
