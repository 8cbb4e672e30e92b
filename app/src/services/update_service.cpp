/*
 * Decides whether a newer agent build exists by fetching a JSON manifest, picking the entry for
 * this platform and comparing its version with the running one. Automatic checks run at most once
 * per 24 hours. A time stamp file gates them, and it is written only after a manifest has been
 * fetched and parsed. Manual checks neither read nor write that file. The fetch goes through a
 * replaceable function. By default that is a single-request network client with separate time
 * limits for opening the connection and for the response head.
 */
#include "update_service.h"

#include "common/storage.h"
#include "common/one_shot.h"
#include "services/broker_agent_client.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

#include <cmath>
#include <memory>

namespace brenvo {

AgentUpdateCheckResult AgentUpdateCheckResult::available(AgentUpdateInfo update)
{
    return {AgentUpdateCheckStatus::updateAvailable, std::move(update), std::nullopt};
}

AgentUpdateCheckResult AgentUpdateCheckResult::unavailable(QString message)
{
    return {AgentUpdateCheckStatus::unavailable, std::nullopt, std::move(message)};
}

AgentUpdateCheckResult AgentUpdateCheckResult::failed()
{
    // Also returned when the time stamp file can't be opened or written.
    return {AgentUpdateCheckStatus::failed, std::nullopt,
            QStringLiteral("Could not check for updates. Check your internet connection and try again.")};
}

AgentUpdateCheckResult AgentUpdateCheckResult::skipped()
{
    return {AgentUpdateCheckStatus::skipped, std::nullopt, std::nullopt};
}

AgentUpdateCheckResult AgentUpdateCheckResult::upToDate()
{
    return {AgentUpdateCheckStatus::upToDate, std::nullopt, std::nullopt};
}

AgentUpdateService::AgentUpdateService(QUrl manifestUri, Fetcher fetcher, Clock clock, QString platform,
                                       QString storageDirectory)
    : m_manifestUri(std::move(manifestUri))
    , m_fetcher(fetcher ? std::move(fetcher) : defaultFetcher())
    , m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); }))
    , m_platform(platform.isEmpty() ? platformKey() : std::move(platform))
    , m_storageDirectory(std::move(storageDirectory))
{
}

QString AgentUpdateService::_lastCheckFile() const
{
    // With no directory given, a default directory built from this prefix is used.
    const QString directory = m_storageDirectory.isEmpty()
        ? defaultStorageDirectory(QStringLiteral("brenvo-agent-updates-"))
        : m_storageDirectory;
    return fileInDirectory(directory, QStringLiteral("update_check.txt"));
}

QCoro::Task<AgentUpdateCheckResult> AgentUpdateService::checkForUpdate(QString currentVersion, bool manual)
{
    if (!manual) {
        const auto due = _automaticCheckDue();
        // When a record exists but can't be opened, the check fails without fetching and without
        // writing, so the next automatic start tries again.
        if (!due)
            co_return AgentUpdateCheckResult::failed(); // an unreadable record: nothing to show, try next start
        if (!*due)
            co_return AgentUpdateCheckResult::skipped();
    }
    // The service holds nothing that a wait could invalidate: copy what the rest needs.
    const Fetcher fetcher = m_fetcher;
    // A failed fetch or an unparseable body returns before the time stamp is written, so the next
    // automatic check is not delayed.
    const FetchResult fetched = co_await fetcher(m_manifestUri);
    if (!fetched.body)
        co_return AgentUpdateCheckResult::failed();
    const QByteArray utf8 = fetched.body->toUtf8();
    const auto manifest = parseJson(std::string_view(utf8.constData(), size_t(utf8.size())));
    if (!manifest.value)
        co_return AgentUpdateCheckResult::failed();

    AgentUpdateCheckResult result;
    // A non-object manifest, or one without a usable entry for this platform, is unavailable.
    // Otherwise the normalised versions decide, and an equal or older latest version counts as up
    // to date.
    if (!manifest.value->is_object()) {
        result = AgentUpdateCheckResult::unavailable(QStringLiteral("The update service returned an unexpected response."));
    } else if (auto update = _parseLatest(*manifest.value, currentVersion); !update) {
        result = AgentUpdateCheckResult::unavailable(QStringLiteral("No agent download is available for this platform yet."));
    } else if (compareVersions(update->latestVersion, currentVersion) > 0) {
        result = AgentUpdateCheckResult::available(std::move(*update));
    } else {
        result = AgentUpdateCheckResult::upToDate();
    }
    // A result that could not be recorded is reported as failed, even when an update was found.
    if (!manual && !_recordAutomaticCheck())
        co_return AgentUpdateCheckResult::failed();
    co_return result;
}

std::optional<bool> AgentUpdateService::_automaticCheckDue() const
{
    QFile file(_lastCheckFile());
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const auto recorded = parseIsoTime(QString::fromUtf8(file.readAll()).trimmed());
    // A recorded time that can't be parsed counts as due, so a damaged record never blocks checks.
    if (!recorded)
        return true;
    // A recorded time later than the clock's now gives a negative difference, which counts as not
    // due.
    return m_clock() - *recorded >= std::chrono::hours(24);
}

bool AgentUpdateService::_recordAutomaticCheck() const
{
    const QString path = _lastCheckFile();
    // The storage helpers' text is treated as an error whenever it is non-empty.
    if (!createPrivateDirectory(QFileInfo(path).absolutePath()).isEmpty())
        return false;
    return writeFileAtomically(path, utcTimeText(m_clock()).toUtf8()).isEmpty();
}

QString AgentUpdateService::normaliseVersion(const QString &version)
{
    QString text = version.trimmed();
    // Prefixes are stripped first, then the build and pre-release tails: "agent-v1.4.2+build-7"
    // gives "1.4.2", and "v2.0.0-beta.1" gives "2.0.0".
    if (text.startsWith(QStringLiteral("agent-v")))
        text = text.mid(7);
    if (text.startsWith(QLatin1Char('v')))
        text = text.mid(1);
    if (const qsizetype plus = text.indexOf(QLatin1Char('+')); plus >= 0)
        text = text.left(plus);
    if (const qsizetype dash = text.indexOf(QLatin1Char('-')); dash >= 0)
        text = text.left(dash);
    return text;
}

QList<qint64> AgentUpdateService::_versionParts(const QString &version)
{
    QList<qint64> parts;
    for (const QString &piece : normaliseVersion(version).split(QLatin1Char('.'))) {
        // Each dot part becomes a number. An empty part, one with any non-digit, or one too large
        // for qint64 becomes 0, so "1.x.3" reads as 1, 0, 3.
        bool ok = !piece.isEmpty();
        for (const QChar c : piece)
            ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const qint64 value = ok ? piece.toLongLong(&ok) : 0;
        parts.append(ok ? value : 0);
    }
    return parts;
}

int AgentUpdateService::compareVersions(const QString &a, const QString &b)
{
    const QList<qint64> left = _versionParts(a);
    const QList<qint64> right = _versionParts(b);
    // The shorter list is padded with zeros, so "1.2" equals "1.2.0". Parts compare as numbers, so
    // "1.10" is newer than "1.9".
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        const qint64 x = i < left.size() ? left[i] : 0;
        const qint64 y = i < right.size() ? right[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

std::optional<AgentUpdateInfo> AgentUpdateService::_parseLatest(const Json &manifest, const QString &currentVersion) const
{
    const QString version = jsonText(lookup(manifest, "version")).value_or(QString()).trimmed();
    const Json *files = lookup(manifest, "files");
    // All of these are required: a version, a files object, an object under this platform key, a
    // non-empty url and name, and a url that parses strictly and has a scheme. Missing any one
    // gives none.
    if (version.isEmpty() || !files || !files->is_object())
        return std::nullopt;
    const Json *entry = lookup(*files, toStd(m_platform));
    if (!entry || !entry->is_object())
        return std::nullopt;
    const QString url = jsonText(lookup(*entry, "url")).value_or(QString()).trimmed();
    const QString name = jsonText(lookup(*entry, "name")).value_or(QString()).trimmed();
    if (url.isEmpty() || name.isEmpty())
        return std::nullopt;
    const QUrl downloadUri(url, QUrl::StrictMode);
    if (!downloadUri.isValid() || downloadUri.scheme().isEmpty())
        return std::nullopt;

    AgentUpdateInfo info;
    info.currentVersion = normaliseVersion(currentVersion);
    info.latestVersion = normaliseVersion(version);
    info.downloadUri = downloadUri;
    info.fileName = name;
    // publishedAt and size are optional and keep their defaults when absent or unparseable.
    if (const auto published = jsonText(lookup(manifest, "publishedAt")))
        info.publishedAt = parseIsoTime(*published);
    if (const Json *size = lookup(*entry, "size"); size && size->is_number()) {
        const double value = size->get<double>();
        if (std::isfinite(value))
            info.sizeBytes = size->is_number_integer() ? size->get<qint64>() : qint64(std::trunc(value));
    }
    return info;
}

AgentUpdateService::Fetcher AgentUpdateService::defaultFetcher(FetcherOptions options)
{
    return [options](QUrl address) -> QCoro::Task<FetchResult> {
        // A client of its own for each fetch, closed (connections forced shut) on every way out.
        auto manager = std::make_unique<QNetworkAccessManager>();
        QNetworkRequest request(address);
        request.setSslConfiguration(options.sslConfiguration);
        QPointer<QNetworkReply> reply = manager->get(request);
        // Resolved with an empty text once the response head or the whole reply arrives, or with
        // an error text when the limit runs out.
        OneShot<QString> head; // empty: the response head arrived
        auto *limit = new QTimer(reply);
        limit->setSingleShot(true);
        limit->setTimerType(Qt::PreciseTimer);
        QObject::connect(limit, &QTimer::timeout, limit, [head] { head.resolve(QStringLiteral("Timed out")); });
        // The open limit covers connecting and sending. Once the request is sent, the timer
        // restarts with the head limit.
        QObject::connect(reply, &QNetworkReply::requestSent, limit, [limit, options] { limit->start(options.headLimit); });
        QObject::connect(reply, &QNetworkReply::metaDataChanged, limit, [head] { head.resolve(QString()); });
        QObject::connect(reply, &QNetworkReply::finished, limit, [head] { head.resolve(QString()); });
        limit->start(options.openLimit);
        const QString headError = co_await head;
        FetchResult result;
        // The guarded reply pointer is null when the reply was deleted during the wait.
        if (!headError.isEmpty() || !reply) {
            result.error = headError.isEmpty() ? QStringLiteral("Request cancelled") : headError;
        } else {
            limit->stop();
            // The wait for the body has no time limit, because the timer only guards the time
            // until the head arrives.
            if (!reply->isFinished()) {
                OneShot<bool> done;
                QObject::connect(reply, &QNetworkReply::finished, reply, [done] { done.resolve(true); });
                co_await done;
            }
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // Status 0 with an error means no HTTP answer came, so the network error text is kept.
            // Any status outside 2xx, including 0 without an error, becomes the generic message.
            if (reply->error() != QNetworkReply::NoError && status == 0) {
                result.error = reply->errorString();
            } else if (status < 200 || status > 299) {
                result.error = QStringLiteral("Update service returned an error");
            } else {
                // Stateless strict decoding, so any invalid UTF-8 in the body rejects the whole
                // answer.
                QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
                const QString body = decoder.decode(reply->readAll());
                if (decoder.hasError())
                    result.error = QStringLiteral("The update service's answer is not UTF-8");
                else
                    result.body = body;
            }
        }
        // Aborting closes the connection even after a success. The timer is a child of the reply
        // and is deleted with it.
        if (reply) {
            reply->abort();
            reply->deleteLater();
        }
        // The manager is handed to deleteLater instead of being destroyed when the unique_ptr goes
        // out of scope.
        manager.release()->deleteLater();
        co_return result;
    };
}

} // namespace brenvo
