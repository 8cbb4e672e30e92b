/*
 * Loads or creates the agent's Ed25519 identity with libsodium, stores it as a JSON file and signs
 * broker challenges with it. The fingerprint is the base64url SHA-256 of the raw public key, and
 * the agent id is "agent_" followed by the first 16 fingerprint characters. loadOrCreate reads the
 * file when it exists and otherwise writes a new one, then caches a successful identity for the
 * life of the service. signChallenge goes through loadOrCreate, so the first signature may create
 * the file. Each path wipes the seed and the raw file text after use.
 */
#include "agent_identity_service.h"

#include "common/base64url.h"
#include "common/json.h"
#include "common/storage.h"

#include <QFile>
#include <QFileInfo>

#include <sodium.h>

namespace brenvo {

namespace {

const QString kIdentityFileName = QStringLiteral("agent_identity.json");

IdentityError formatError(const QString &message)
{
    return {IdentityError::Kind::format, message};
}

IdentityError typeError(const char *key)
{
    return {IdentityError::Kind::type,
            QStringLiteral("Agent identity file: \"%1\" must be a text").arg(QLatin1String(key))};
}

// Hashes the raw 32-byte key, not its base64url text, so the fingerprint does not depend on how
// the key is encoded.
QString fingerprintOf(const QByteArray &publicKey)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(publicKey.constData()),
                       quint64(publicKey.size()));
    return base64UrlEncode(QByteArray(reinterpret_cast<const char *>(digest), sizeof digest));
}

// The id is "agent_" plus 16 fingerprint characters, 22 characters in all. A stored file may carry
// a different id, and _load keeps that stored id.
QString agentIdFor(const QString &fingerprint)
{
    return QStringLiteral("agent_") + fingerprint.left(16);
}

// The function-local static runs sodium_init once, on first use. Any failure is remembered, and
// every later call also reports false.
bool ensureSodium()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace

// Returns null when the seed length is wrong or libsodium could not start. The constructor is
// private, so every key pair comes from here and is shared as const.
std::shared_ptr<const Ed25519KeyPair> Ed25519KeyPair::fromSeed(const QByteArray &seed)
{
    if (seed.size() != crypto_sign_SEEDBYTES || !ensureSodium())
        return nullptr;
    std::shared_ptr<Ed25519KeyPair> pair(new Ed25519KeyPair);
    crypto_sign_seed_keypair(pair->m_publicKey, pair->m_secretKey,
                             reinterpret_cast<const unsigned char *>(seed.constData()));
    return pair;
}

// Runs when the last shared_ptr holder releases the pair, zeroing the 64-byte secret key (seed
// plus public key).
Ed25519KeyPair::~Ed25519KeyPair()
{
    sodium_memzero(m_secretKey, sizeof m_secretKey);
}

QByteArray Ed25519KeyPair::publicKey() const
{
    return QByteArray(reinterpret_cast<const char *>(m_publicKey), sizeof m_publicKey);
}

QByteArray Ed25519KeyPair::seed() const
{
    // libsodium keeps the seed as the first half of the secret key.
    return QByteArray(reinterpret_cast<const char *>(m_secretKey), crypto_sign_SEEDBYTES);
}

// A detached signature always has crypto_sign_BYTES bytes, so the output-length pointer is passed
// as null.
QByteArray Ed25519KeyPair::sign(const QByteArray &message) const
{
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(message.constData()), quint64(message.size()),
                         m_secretKey);
    return signature;
}

// A null clock is replaced by the system clock. Tests can inject a fixed clock that controls
// createdAt.
AgentIdentityService::AgentIdentityService(QString storageDirectory, Clock clock)
    : m_storageDirectory(std::move(storageDirectory))
    , m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); }))
{
}

QString AgentIdentityService::identityFilePath(const QString &storageDirectory)
{
    return fileInDirectory(storageDirectory, kIdentityFileName);
}

// The signature covers exactly this text: five lines joined by "\n" with no trailing newline, in
// this field order. A verifier has to rebuild the same bytes, so any change to a label or
// separator changes every signature.
QString AgentIdentityService::canonicalChallengeMessage(const QString &agentId, const QString &publicKey,
                                                        const QString &challenge, const QString &issuedAt)
{
    return QStringLiteral("Brenvo Agent Auth v1\nagentId:") + agentId + QStringLiteral("\npublicKey:") + publicKey
        + QStringLiteral("\nchallenge:") + challenge + QStringLiteral("\nissuedAt:") + issuedAt;
}

// Only a successful result is cached. A failure is returned uncached, so the next call reads the
// disk again.
IdentityResult<AgentIdentity> AgentIdentityService::loadOrCreate()
{
    if (m_cached)
        return {m_cached};
    // An empty directory is resolved to the default location on each uncached call, not once at
    // construction.
    const QString directory = m_storageDirectory.isEmpty()
        ? defaultStorageDirectory(QStringLiteral("brenvo-agent-identity-"))
        : m_storageDirectory;
    const QString path = identityFilePath(directory);
    IdentityResult<AgentIdentity> result;
    if (QFileInfo::exists(path)) {
        // Access to the existing directory and file is tightened before the secret seed is read.
        restrictToOwner(QFileInfo(path).absolutePath(), true);
        restrictToOwner(path, false);
        result = _load(path);
    } else {
        result = _create(directory, path);
    }
    if (result.ok())
        m_cached = result.value;
    return result;
}

IdentityResult<AgentIdentity> AgentIdentityService::_create(const QString &directory, const QString &path)
{
    if (!ensureSodium())
        return {std::nullopt, {IdentityError::Kind::invalidArgument, QStringLiteral("Cannot initialise libsodium")}};
    // The seed is random, then turned into a key pair and wiped at once. With a correctly sized
    // seed and libsodium ready, fromSeed does not return null here.
    QByteArray seed(crypto_sign_SEEDBYTES, '\0');
    randombytes_buf(seed.data(), size_t(seed.size()));
    AgentIdentity identity;
    identity.keyPair = Ed25519KeyPair::fromSeed(seed);
    sodium_memzero(seed.data(), size_t(seed.size()));
    const QByteArray rawPublicKey = identity.keyPair->publicKey();
    identity.fingerprint = fingerprintOf(rawPublicKey);
    identity.agentId = agentIdFor(identity.fingerprint);
    identity.publicKey = base64UrlEncode(rawPublicKey);
    identity.createdAt = std::chrono::floor<std::chrono::microseconds>(m_clock()); // as the file keeps it

    // The directory is created before anything is written, so a failure here leaves no file
    // behind.
    if (const QString error = createPrivateDirectory(directory); !error.isEmpty())
        return {std::nullopt, {IdentityError::Kind::fileSystem, error}};

    Json file = Json::object();
    file["version"] = 1;
    file["algorithm"] = "ed25519";
    file["agentId"] = toStd(identity.agentId);
    file["publicKey"] = toStd(identity.publicKey);
    // The base64url seed goes into its own byte buffer so that buffer can be zeroed once it has
    // been copied into the JSON.
    QByteArray privateSeed = base64UrlEncode(identity.keyPair->seed()).toLatin1();
    file["privateSeed"] = std::string(privateSeed.constData(), size_t(privateSeed.size()));
    sodium_memzero(privateSeed.data(), size_t(privateSeed.size()));
    file["fingerprint"] = toStd(identity.fingerprint);
    file["createdAt"] = toStd(utcTimeText(identity.createdAt));
    // The serialized text holds the seed. It is zeroed whether or not the write succeeded.
    std::string text = file.dump(2);
    const QString error = writeFileAtomically(path, QByteArray(text.data(), qsizetype(text.size())));
    sodium_memzero(text.data(), text.size());
    if (!error.isEmpty())
        return {std::nullopt, {IdentityError::Kind::fileSystem, error}};
    // Permissions are tightened again after the atomic write, which may have replaced the file.
    restrictToOwner(path, false);
    return {identity};
}

IdentityResult<AgentIdentity> AgentIdentityService::_load(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {std::nullopt, {IdentityError::Kind::fileSystem,
                               QStringLiteral("Cannot read ") + path + QStringLiteral(": ") + file.errorString()}};
    QByteArray bytes = file.readAll();
    const auto parsed = parseJson(std::string_view(bytes.constData(), size_t(bytes.size())));
    // The raw file bytes contain the seed, so they are wiped right after parsing, before any
    // validation can return early.
    sodium_memzero(bytes.data(), size_t(bytes.size()));
    if (!parsed.value)
        return {std::nullopt, formatError(parsed.error)};
    const Json &json = *parsed.value;
    if (!json.is_object())
        return {std::nullopt, {IdentityError::Kind::type, QStringLiteral("Agent identity file is not a JSON object")}};

    const auto version = json.find("version");
    const auto algorithm = json.find("algorithm");
    // Version must be a JSON number equal to 1. A string "1" fails the is_number check, and any
    // algorithm other than the text "ed25519" is rejected.
    if (version == json.end() || !version->is_number() || *version != 1 || algorithm == json.end()
        || *algorithm != "ed25519")
        return {std::nullopt, formatError(QStringLiteral("Unsupported agent identity file"))};

    // Returns false only for a present, non-null, non-string value. A missing or null key returns
    // true and leaves out unset, so callers tell "absent" apart from "wrong type".
    const auto textField = [&json](const char *key, std::optional<QString> &out) {
        const auto it = json.find(key);
        if (it == json.end() || it->is_null())
            return true;
        if (!it->is_string())
            return false;
        out = toQString(it->get_ref<const std::string &>());
        return true;
    };

    std::optional<QString> seedText;
    if (!textField("privateSeed", seedText))
        return {std::nullopt, typeError("privateSeed")};
    // A null, missing or empty seed is a format error. A seed that decodes to the wrong length is
    // reported separately below.
    if (!seedText || seedText->isEmpty())
        return {std::nullopt, formatError(QStringLiteral("Missing base64url value"))};
    auto seed = base64UrlDecode(*seedText);
    if (!seed)
        return {std::nullopt, formatError(QStringLiteral("Invalid base64url value"))};
    AgentIdentity identity;
    // The key pair is rebuilt from the seed, and the decoded seed is wiped before the null check
    // so it is cleared on both paths.
    identity.keyPair = Ed25519KeyPair::fromSeed(*seed);
    sodium_memzero(seed->data(), size_t(seed->size()));
    if (!identity.keyPair)
        return {std::nullopt, {IdentityError::Kind::invalidArgument, QStringLiteral("Seed must have 32 bytes")}};

    // Public key and fingerprint always come from the seed. The stored values are never trusted.
    const QByteArray rawPublicKey = identity.keyPair->publicKey();
    identity.publicKey = base64UrlEncode(rawPublicKey);
    identity.fingerprint = fingerprintOf(rawPublicKey);

    std::optional<QString> storedId;
    if (!textField("agentId", storedId))
        return {std::nullopt, typeError("agentId")};
    // A stored agentId wins over the derived one and is not checked against the fingerprint.
    identity.agentId = storedId ? *storedId : agentIdFor(identity.fingerprint);

    std::optional<QString> createdAt;
    if (!textField("createdAt", createdAt))
        return {std::nullopt, typeError("createdAt")};
    const auto parsedCreatedAt = createdAt ? parseIsoTime(*createdAt) : std::nullopt;
    // A missing or unparseable createdAt falls back to the clock's current time, so the value can
    // differ between loads.
    identity.createdAt = parsedCreatedAt.value_or(m_clock());

    // The stored publicKey is optional. When present it must be a string equal to the key derived
    // from the seed, otherwise the whole file is rejected.
    const auto storedKey = json.find("publicKey");
    if (storedKey != json.end() && !storedKey->is_null()
        && (!storedKey->is_string() || toQString(storedKey->get_ref<const std::string &>()) != identity.publicKey))
        return {std::nullopt, formatError(QStringLiteral("Agent identity public key mismatch"))};
    return {identity};
}

// Uses the cached identity after the first success. The signature covers the UTF-8 bytes of the
// canonical message and is returned base64url-encoded.
IdentityResult<QString> AgentIdentityService::signChallenge(const QString &challenge, const QString &issuedAt)
{
    const auto identity = loadOrCreate();
    if (!identity.ok())
        return {std::nullopt, identity.error};
    const QString message =
        canonicalChallengeMessage(identity.value->agentId, identity.value->publicKey, challenge, issuedAt);
    return {base64UrlEncode(identity.value->keyPair->sign(message.toUtf8()))};
}

} // namespace brenvo
