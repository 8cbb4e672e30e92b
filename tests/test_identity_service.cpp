/*
 * Runs the agent identity service against real temporary directories. On first use it writes a
 * fixed seven-key JSON layout, and later loads from disk or from the in-memory copy return the
 * same identity. Malformed files fail with a fixed message and stay byte-for-byte unchanged.
 * Signing is checked by rebuilding the canonical challenge text and verifying the detached
 * signature with libsodium against the stored public key. Further cases pin the storage directory
 * lookup order across environment variables, owner-only permissions under a permissive umask,
 * whole-file replacement when a write fails part-way, and the error kind when the storage path
 * cannot become a directory.
 */
#include "common/base64url.h"
#include "common/json.h"
#include "common/storage.h"
#include "services/agent_identity_service.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace brenvo;

namespace {

// An unopenable file reads as an empty array, so a missing file compares equal to empty content
// instead of failing here.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY in a void helper only returns from the helper, so a failed open is recorded but the
// calling test goes on and fails later at its own checks.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The stat result is not checked: on a missing path the zero-initialised struct gives mode 0,
// which fails every permission comparison below.
int modeOf(const QString &path)
{
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    // Masking with 0777 drops the file-type and special bits, leaving only the owner, group and
    // other permission bits that the tests compare.
    return int(info.st_mode & 0777);
}

// Forty-three unpadded characters decode to exactly the 32 bytes a seed needs; the short-seed row
// removes the last character to get 31.
const QString kSeed = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"); // bytes 0..31

} // namespace

class TestIdentityService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void createsFileWithSevenKeysInOrder()
    {
        QTemporaryDir dir;
        // The path sits two levels below a directory that does not exist yet, so loadOrCreate must
        // create the intermediate directory as well.
        const QString storage = dir.path() + QStringLiteral("/nested/brenvo-agent");
        AgentIdentityService service(storage);
        const auto identity = service.loadOrCreate();
        QVERIFY2(identity.ok(), qPrintable(identity.error.message));
        // The id is "agent_" (6 characters) plus the first 16 fingerprint characters, 22 in all;
        // 43 characters is the unpadded base64url length of 32 bytes.
        QCOMPARE(identity.value->agentId.size(), 22);
        QVERIFY(identity.value->agentId.startsWith(QStringLiteral("agent_")));
        QCOMPARE(identity.value->publicKey.size(), 43);
        QCOMPARE(identity.value->fingerprint.size(), 43);
        QCOMPARE(identity.value->agentId.mid(6), identity.value->fingerprint.left(16));

        const QByteArray text = readFile(AgentIdentityService::identityFilePath(storage));
        // The pattern pins two-space indentation, key order, version as a bare number and
        // createdAt with three or six fractional digits and a trailing Z; group 3, the seed, is
        // only checked for alphabet and length.
        const QRegularExpression layout(QStringLiteral(
            "^\\{\n  \"version\": 1,\n  \"algorithm\": \"ed25519\",\n  \"agentId\": \"(agent_[A-Za-z0-9_-]{16})\",\n"
            "  \"publicKey\": \"([A-Za-z0-9_-]{43})\",\n  \"privateSeed\": \"([A-Za-z0-9_-]{43})\",\n"
            "  \"fingerprint\": \"([A-Za-z0-9_-]{43})\",\n"
            "  \"createdAt\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})?Z\"\n\\}$"));
        const auto match = layout.match(QString::fromUtf8(text));
        QVERIFY2(match.hasMatch(), text.constData());
        QCOMPARE(match.captured(1), identity.value->agentId);
        QCOMPARE(match.captured(2), identity.value->publicKey);
        QCOMPARE(match.captured(4), identity.value->fingerprint);
    }

    void reloadGivesTheSameIdentity()
    {
        QTemporaryDir dir;
        // Two separate service objects share only the directory, so the second result has to come
        // from parsing the file the first wrote, createdAt included.
        const auto first = AgentIdentityService(dir.path()).loadOrCreate();
        const auto second = AgentIdentityService(dir.path()).loadOrCreate();
        QVERIFY(first.ok() && second.ok());
        QCOMPARE(second.value->agentId, first.value->agentId);
        QCOMPARE(second.value->publicKey, first.value->publicKey);
        QCOMPARE(second.value->fingerprint, first.value->fingerprint);
        QCOMPARE(second.value->createdAt, first.value->createdAt);
    }

    void cachedIdentityNeverTouchesTheFileAgain()
    {
        QTemporaryDir dir;
        AgentIdentityService service(dir.path());
        const auto first = service.loadOrCreate();
        // With the file deleted, the second call on the same object must answer from memory: it
        // neither needs the file nor writes a new one, as the last check shows.
        QVERIFY(QFile::remove(AgentIdentityService::identityFilePath(dir.path())));
        const auto second = service.loadOrCreate();
        QCOMPARE(second.value->agentId, first.value->agentId);
        QVERIFY(!QFile::exists(AgentIdentityService::identityFilePath(dir.path())));
    }

    void loadRules_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error"); // empty: loads
        QTest::addColumn<QString>("agentId");

        // base holds the three keys a load requires and has no closing brace, so each row appends
        // its optional keys and its own "}"; "derived" in the third column means the expected id
        // is computed from the fingerprint at check time.
        const QByteArray base = "{\"version\": 1, \"algorithm\": \"ed25519\", \"privateSeed\": \"" + kSeed.toLatin1() + '"';
        QTest::newRow("only the required keys") << base + '}' << QString() << QStringLiteral("derived");
        // An empty stored agentId is returned as empty rather than replaced by a derived one, so a
        // present-but-empty key differs from an absent one.
        QTest::newRow("empty agent id kept") << base + ", \"agentId\": \"\"}" << QString() << QString();
        QTest::newRow("stored agent id kept") << base + ", \"agentId\": \"agent_custom\"}" << QString()
                                              << QStringLiteral("agent_custom");
        // A stored fingerprint is not compared on load; only a stored publicKey is checked against
        // the seed, as a later row shows.
        QTest::newRow("wrong fingerprint ignored") << base + ", \"fingerprint\": \"nope\"}" << QString()
                                                   << QStringLiteral("derived");
        // Both checks are exact text and value matches: version 2 is refused, and "Ed25519"
        // differs only in letter case yet is refused too.
        QTest::newRow("version 2") << QByteArray(base).replace("\"version\": 1", "\"version\": 2") + '}'
                                   << "Unsupported agent identity file" << QString();
        QTest::newRow("algorithm case") << QByteArray(base).replace("\"ed25519\"", "\"Ed25519\"") + '}'
                                        << "Unsupported agent identity file" << QString();
        QTest::newRow("no seed") << QByteArray("{\"version\": 1, \"algorithm\": \"ed25519\"}")
                                 << "Missing base64url value" << QString();
        QTest::newRow("empty seed") << QByteArray("{\"version\": 1, \"algorithm\": \"ed25519\", \"privateSeed\": \"\"}")
                                    << "Missing base64url value" << QString();
        // Forty-two characters still decode, to 31 bytes, so it is the length check and not the
        // decoder that reports this row.
        QTest::newRow("seed of 31 bytes") << QByteArray(base).replace(kSeed.toLatin1(), kSeed.left(42).toLatin1()) + '}'
                                          << "Seed must have 32 bytes" << QString();
        QTest::newRow("seed not base64url")
            << QByteArray("{\"version\": 1, \"algorithm\": \"ed25519\", \"privateSeed\": \"@@@@\"}")
            << "Invalid base64url value" << QString();
        // "AAAA" is valid base64url but cannot equal the key derived from the seed, so any stored
        // publicKey must match the derived one.
        QTest::newRow("public key mismatch") << base + ", \"publicKey\": \"AAAA\"}"
                                             << "Agent identity public key mismatch" << QString();
        QTest::newRow("seed not a text") << QByteArray("{\"version\": 1, \"algorithm\": \"ed25519\", \"privateSeed\": 5}")
                                         << "Agent identity file: \"privateSeed\" must be a text" << QString();
        QTest::newRow("top level array") << QByteArray("[1]") << "Agent identity file is not a JSON object" << QString();
    }
    // The file is written before the service is built, so the first loadOrCreate has to read this
    // content rather than create an identity.
    void loadRules()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        QFETCH(QString, agentId);
        QTemporaryDir dir;
        const QString path = AgentIdentityService::identityFilePath(dir.path());
        writeFile(path, content);
        AgentIdentityService service(dir.path());
        const auto result = service.loadOrCreate();
        // Error rows stop after their checks; only loading rows go on to check the agent id.
        if (!error.isEmpty()) {
            QVERIFY(!result.ok());
            QCOMPARE(result.error.message, error);
            // A damaged file is never repaired or replaced, and fails the same way again.
            QCOMPARE(readFile(path), content);
            QCOMPARE(service.loadOrCreate().error.message, error);
            return;
        }
        QVERIFY2(result.ok(), qPrintable(result.error.message));
        if (agentId == QStringLiteral("derived"))
            QCOMPARE(result.value->agentId, QStringLiteral("agent_") + result.value->fingerprint.left(16));
        else
            QCOMPARE(result.value->agentId, agentId);
        QCOMPARE(readFile(path), content); // loading never rewrites the file
    }

    void brokenJsonIsAnError()
    {
        QTemporaryDir dir;
        // A truncated document fails to parse; only failure is checked, not the message.
        writeFile(AgentIdentityService::identityFilePath(dir.path()), "{\"version\": ");
        QVERIFY(!AgentIdentityService(dir.path()).loadOrCreate().ok());
    }

    void base64UrlPadding()
    {
        QCOMPARE(base64UrlDecode(kSeed)->size(), 32);        // 43 characters, one "=" added
        QCOMPARE(base64UrlDecode(kSeed.left(42))->size(), 31); // 42 characters, two "=" added
        // One character carries six bits, less than a byte, so decoding gives no value.
        QVERIFY(!base64UrlDecode(QStringLiteral("A")).has_value());
        // The bytes 0xFB 0xFF split into 6-bit groups 62, 63 and 60, which are "+/8=" in standard
        // base64; the URL alphabet uses "-" and "_" and drops the "=".
        QCOMPARE(base64UrlEncode(QByteArray("\xfb\xff", 2)), QStringLiteral("-_8"));
    }

    void canonicalMessageAndSignature()
    {
        // The message is a fixed header line and four "key:value" lines joined by newlines; the
        // challenge goes in verbatim even with its own newline, and an empty issuedAt still leaves
        // "issuedAt:".
        QCOMPARE(AgentIdentityService::canonicalChallengeMessage(QStringLiteral("agent_x"), QStringLiteral("PK"),
                                                                 QStringLiteral("line1\nline2"), QString()),
                 QStringLiteral("Brenvo Agent Auth v1\nagentId:agent_x\npublicKey:PK\nchallenge:line1\nline2\nissuedAt:"));

        QTemporaryDir dir;
        AgentIdentityService service(dir.path());
        // No loadOrCreate has run yet, so signChallenge must obtain the identity itself.
        const auto signature = service.signChallenge(QStringLiteral("nonce"), QStringLiteral("2026-01-01T00:00:00Z"));
        QVERIFY(signature.ok());
        // Eighty-six characters is the unpadded base64url length of a 64-byte Ed25519 signature.
        QCOMPARE(signature.value->size(), 86);
        const auto identity = service.loadOrCreate();
        // The message is rebuilt from the identity's own agentId and publicKey, so the signature
        // verifies only if it covers those exact values; libsodium returns 0 on success.
        const QByteArray message = AgentIdentityService::canonicalChallengeMessage(
                                       identity.value->agentId, identity.value->publicKey, QStringLiteral("nonce"),
                                       QStringLiteral("2026-01-01T00:00:00Z"))
                                       .toUtf8();
        const QByteArray sig = *base64UrlDecode(*signature.value);
        const QByteArray key = *base64UrlDecode(identity.value->publicKey);
        QCOMPARE(crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(sig.constData()),
                                             reinterpret_cast<const unsigned char *>(message.constData()),
                                             quint64(message.size()),
                                             reinterpret_cast<const unsigned char *>(key.constData())),
                 0);
    }

    void storageDirectoryPrecedence()
    {
        // The three variables are saved here and written back at the end, because each step below
        // changes them for the whole process.
        const QByteArray appData = qgetenv("APPDATA"), xdg = qgetenv("XDG_CONFIG_HOME"), home = qgetenv("HOME");
        const QString sep = QDir::separator();
        qputenv("APPDATA", "/a");
        qputenv("XDG_CONFIG_HOME", "/x");
        qputenv("HOME", "/h");
        // APPDATA wins when set and is joined with the native separator and a folder name with a
        // space, while the other branches join with "/" and a hyphenated name.
        QCOMPARE(defaultStorageDirectory(QStringLiteral("p-")), QStringLiteral("/a") + sep + QStringLiteral("Brenvo Agent"));
        // An empty APPDATA counts as unset, so XDG_CONFIG_HOME is used next, then HOME with
        // ".config" appended.
        qputenv("APPDATA", "");
        QCOMPARE(defaultStorageDirectory(QStringLiteral("p-")), QStringLiteral("/x/brenvo-agent"));
        qunsetenv("XDG_CONFIG_HOME");
        QCOMPARE(defaultStorageDirectory(QStringLiteral("p-")), QStringLiteral("/h/.config/brenvo-agent"));
        // With none of the three set, the prefix argument names a freshly created directory, a
        // different one on each call.
        qunsetenv("HOME");
        const QString first = defaultStorageDirectory(QStringLiteral("brenvo-agent-identity-"));
        const QString second = defaultStorageDirectory(QStringLiteral("brenvo-agent-identity-"));
        QVERIFY(first != second);
        QVERIFY(QFileInfo(first).fileName().startsWith(QStringLiteral("brenvo-agent-identity-")));
        QVERIFY(QFileInfo(first).isDir());
        QDir(first).removeRecursively();
        QDir(second).removeRecursively();
        qputenv("APPDATA", appData);
        qputenv("XDG_CONFIG_HOME", xdg);
        qputenv("HOME", home);
    }

    void ownerOnlyUnderAnyUmask()
    {
        // Under umask 022 default creation gives 0755 directories and 0644 files, so 0700 and 0600
        // below show the service sets modes itself, on the intermediate directory too.
        const mode_t previous = ::umask(022);
        QTemporaryDir dir;
        const QString storage = dir.path() + QStringLiteral("/deeper/agent");
        QVERIFY(AgentIdentityService(storage).loadOrCreate().ok());
        ::umask(previous);
        QCOMPARE(modeOf(storage), 0700);
        QCOMPARE(modeOf(dir.path() + QStringLiteral("/deeper")), 0700);
        QCOMPARE(modeOf(AgentIdentityService::identityFilePath(storage)), 0600);
    }

    void existingFileIsNarrowedOnLoad()
    {
        QTemporaryDir dir;
        QVERIFY(AgentIdentityService(dir.path()).loadOrCreate().ok());
        const QString path = AgentIdentityService::identityFilePath(dir.path());
        ::chmod(QFile::encodeName(path).constData(), 0644);
        // The second load on a file widened to 0644 shows that loading, not only creating, narrows
        // the file back to 0600.
        QVERIFY(AgentIdentityService(dir.path()).loadOrCreate().ok());
        QCOMPARE(modeOf(path), 0600);
    }

    void interruptedWriteLeavesThePreviousFile()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/file.json");
        QVERIFY(writeFileAtomically(path, "previous").isEmpty());

        // A disk that fills up mid-write: the file-size limit makes write() fail part-way.
        std::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ was set to be ignored just above so that going over the limit makes write()
        // return an error instead of ending the process; the old limit is kept for restoring.
        rlimit old {};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        // Sixteen bytes leaves room for the 8-byte first write but stops the 4096-byte one
        // part-way.
        small.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &small);
        const QString error = writeFileAtomically(path, QByteArray(4096, 'x'));
        ::setrlimit(RLIMIT_FSIZE, &old);

        QVERIFY(!error.isEmpty());
        QCOMPARE(readFile(path), QByteArray("previous"));
        // Only file.json is left, so the temporary file the atomic write used is removed when the
        // write fails.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("file.json")});

        // And with no previous file there is still no partial one.
        const QString fresh = dir.path() + QStringLiteral("/fresh.json");
        ::setrlimit(RLIMIT_FSIZE, &small);
        // The limit is set again because it was restored after the first failing write.
        QVERIFY(!writeFileAtomically(fresh, QByteArray(4096, 'x')).isEmpty());
        ::setrlimit(RLIMIT_FSIZE, &old);
        QVERIFY(!QFile::exists(fresh));
    }

    void unwritableDirectoryCachesNothing()
    {
        QTemporaryDir dir;
        const QString blocker = dir.path() + QStringLiteral("/file");
        writeFile(blocker, "not a directory");
        // A regular file sits where a parent directory is needed, so directory creation fails and
        // the error kind must be fileSystem.
        AgentIdentityService service(blocker + QStringLiteral("/agent"));
        const auto result = service.loadOrCreate();
        QVERIFY(!result.ok());
        QCOMPARE(result.error.kind, IdentityError::Kind::fileSystem);
    }
};

QTEST_GUILESS_MAIN(TestIdentityService)
#include "test_identity_service.moc"
