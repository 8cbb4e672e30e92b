#pragma once

#include "common/json.h"
#include "common/time_text.h"

#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace brenvo {

enum class AgentUpdateCheckStatus { skipped, upToDate, updateAvailable, unavailable, failed };

struct AgentUpdateInfo {
    QString currentVersion;
    QString latestVersion;
    QUrl downloadUri;
    QString fileName;
    std::optional<TimePoint> publishedAt;
    std::optional<qint64> sizeBytes;
};

struct AgentUpdateCheckResult {
    AgentUpdateCheckStatus status = AgentUpdateCheckStatus::failed;
    std::optional<AgentUpdateInfo> update;
    std::optional<QString> message;

    static AgentUpdateCheckResult available(AgentUpdateInfo update);
    static AgentUpdateCheckResult unavailable(QString message);
    static AgentUpdateCheckResult failed();
    static AgentUpdateCheckResult skipped();
    static AgentUpdateCheckResult upToDate();
};

// The body of a successful fetch, or the reason it failed.
struct FetchResult {
    std::optional<QString> body;
    QString error;
};

struct FetcherOptions {
    std::chrono::milliseconds openLimit{8000}; // until the request has been sent
    std::chrono::milliseconds headLimit{8000}; // then until the response head has arrived
    QSslConfiguration sslConfiguration = QSslConfiguration::defaultConfiguration();
};

// Finds out whether a newer build has been published; never downloads anything. The automatic
// check goes to the network at most once in 24 hours.
class AgentUpdateService {
public:
    using Fetcher = std::function<QCoro::Task<FetchResult>(QUrl address)>;
    using Clock = std::function<TimePoint()>;

    AgentUpdateService(QUrl manifestUri, Fetcher fetcher = {}, Clock clock = {}, QString platform = {},
                       QString storageDirectory = {});

    QCoro::Task<AgentUpdateCheckResult> checkForUpdate(QString currentVersion, bool manual = false);

    static int compareVersions(const QString &a, const QString &b);
    static QString normaliseVersion(const QString &version);
    static QList<qint64> _versionParts(const QString &version);
    std::optional<AgentUpdateInfo> _parseLatest(const Json &manifest, const QString &currentVersion) const;
    QString _lastCheckFile() const;

    // Qt's network stack with TLS checked against the trust store; a status outside 200 to 299 fails.
    static Fetcher defaultFetcher(FetcherOptions options = {});

private:
    // Empty: the last-check file exists but cannot be read.
    std::optional<bool> _automaticCheckDue() const;
    bool _recordAutomaticCheck() const;

    QUrl m_manifestUri;
    Fetcher m_fetcher;
    Clock m_clock;
    QString m_platform;
    QString m_storageDirectory;
};

} // namespace brenvo
