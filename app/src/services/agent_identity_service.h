#pragma once

#include "common/time_text.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace brenvo {

// The signing key, wiped from memory when the last holder lets it go.
class Ed25519KeyPair {
public:
    // Empty when the seed is not 32 bytes.
    static std::shared_ptr<const Ed25519KeyPair> fromSeed(const QByteArray &seed);
    ~Ed25519KeyPair();
    Ed25519KeyPair(const Ed25519KeyPair &) = delete;
    Ed25519KeyPair &operator=(const Ed25519KeyPair &) = delete;

    QByteArray publicKey() const;
    QByteArray seed() const;
    QByteArray sign(const QByteArray &message) const;

private:
    Ed25519KeyPair() = default;
    unsigned char m_publicKey[32] = {};
    unsigned char m_secretKey[64] = {};
};

struct AgentIdentity {
    QString agentId;
    QString publicKey;
    std::shared_ptr<const Ed25519KeyPair> keyPair;
    QString fingerprint;
    TimePoint createdAt;
};

struct IdentityError {
    enum class Kind { fileSystem, format, type, invalidArgument };
    Kind kind;
    QString message;
};

template <typename T>
struct IdentityResult {
    std::optional<T> value;
    IdentityError error{IdentityError::Kind::fileSystem, {}};
    bool ok() const { return value.has_value(); }
};

// Owns the agent's identity file and key pair; keeps the identity once it has it.
class AgentIdentityService {
public:
    using Clock = std::function<TimePoint()>;

    // An empty directory means the default storage directory, decided at each load.
    explicit AgentIdentityService(QString storageDirectory = {}, Clock clock = {});

    IdentityResult<AgentIdentity> loadOrCreate();
    IdentityResult<QString> signChallenge(const QString &challenge, const QString &issuedAt);

    static QString canonicalChallengeMessage(const QString &agentId, const QString &publicKey,
                                             const QString &challenge, const QString &issuedAt);
    static QString identityFilePath(const QString &storageDirectory);

private:
    IdentityResult<AgentIdentity> _load(const QString &path);
    IdentityResult<AgentIdentity> _create(const QString &directory, const QString &path);

    QString m_storageDirectory;
    Clock m_clock;
    std::optional<AgentIdentity> m_cached;
};

} // namespace brenvo
