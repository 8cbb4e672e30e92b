/*
 * Declares the agent-side client that holds one websocket link to a broker and shows its state to
 * the interface through read-only getters and the changed() signal. Broker messages drive private
 * handlers, which update the access code, the pending and active engineer session, two dismissable
 * notices and the event log; outgoing messages are built with _envelope() and sent with _send().
 * At most one device tunnel relays bytes between the broker and a TCP device socket. A close or a
 * newer opening bumps m_tunnelAttempt, which cancels an opening still connecting. The uplink
 * counters pause device reads while the broker socket is backed up.
 */
#pragma once

#include "common/json.h"
#include "common/time_text.h"
#include "models/agent_device.h"
#include "models/agent_session.h"
#include "services/agent_identity_service.h"
#include "services/read_only_tunnel_guard.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class QTcpSocket;
class QTimer;
class QWebSocket;

namespace brenvo {

// The socket-end, socket-error and administrator-removal handlers all set this back to
// disconnected.
enum class BrokerConnectionStatus { disconnected, connecting, connected };

// Entries are kept in m_logEntries and each one is also emitted through entryLogged().
struct AgentLogEntry {
    QDateTime time; // local time
    QString message;
};

// The platform key this build announces to the broker and looks up in the update manifest.
QString platformKey();

struct BrokerClientOptions {
    QString identityDirectory;                        // empty: the default storage directory
    QSslConfiguration sslConfiguration = QSslConfiguration::defaultConfiguration();
    std::chrono::milliseconds heartbeatInterval{15000};
    std::chrono::milliseconds keepAliveInterval{20000};
    // A single-shot timer on each device connection; if it fires first, the opening fails with
    // "Connection timed out" and the broker gets a tunnel.error.
    std::chrono::milliseconds tunnelConnectTimeout{8000};
    qint64 maxIncomingMessageSize = 16 * 1024 * 1024; // far above any real message
    // Reads pause once the backlog passes the high mark and resume only at or below the low mark.
    // With the defaults, a backlog of 5 MiB pauses reads and reads restart at 1 MiB, so they do
    // not switch on and off with every chunk.
    qint64 uplinkHighWater = 4 * 1024 * 1024;         // stop reading the device above this backlog
    qint64 uplinkLowWater = 1 * 1024 * 1024;          // and resume below this one
    // Set as the device socket's read buffer size. While reads are paused, Qt stops taking data
    // from the system once this many bytes are buffered, so TCP flow control slows the device.
    qint64 deviceReadBufferSize = 256 * 1024;
    QString agentName;                                // empty: the computer's host name
};

// The agent's one link to the broker: authentication, heartbeats, inventory, engineer
// sessions and the device tunnel. Every public change is followed by changed(), never after
// dispose().
class BrokerAgentClient : public QObject {
    Q_OBJECT

public:
    using DevicesProvider = std::function<AgentDeviceList()>;
    // Returns a socket whose opening has started; the client owns it from then on.
    using Connector = std::function<QWebSocket *(const QUrl &)>;

    // The devices provider is called on every tunnel opening and on every approval without a
    // device id, so it should return the current inventory each time.
    explicit BrokerAgentClient(DevicesProvider devicesProvider, BrokerClientOptions options = {},
                               Connector connector = {}, QObject *parent = nullptr);
    ~BrokerAgentClient() override;

    BrokerConnectionStatus status() const { return m_status; }
    // Set by broker socket errors and by setup-code rejections.
    const std::optional<QString> &lastError() const { return m_lastError; }
    const std::optional<QString> &accessCode() const { return m_accessCode; }
    const std::optional<TimePoint> &accessCodeExpiresAt() const { return m_accessCodeExpiresAt; }
    const std::optional<AgentSessionRequest> &pendingRequest() const { return m_pendingRequest; }
    const std::optional<ActiveAgentSession> &activeSession() const { return m_activeSession; }
    const QList<AgentLogEntry> &logEntries() const { return m_logEntries; }
    const std::optional<QString> &forcedDisconnectNotice() const { return m_forcedDisconnectNotice; }
    // The id goes up only when the notice text changes. The interface can therefore tell a new
    // notice from one already shown. Clearing and then setting the same text again also raises the
    // id, because an empty notice never equals the text.
    int forcedDisconnectNoticeId() const { return m_forcedDisconnectNoticeId; }
    const std::optional<QString> &setupCodeRejectedNotice() const { return m_setupCodeRejectedNotice; }
    int setupCodeRejectedNoticeId() const { return m_setupCodeRejectedNoticeId; }
    bool isAuthenticated() const { return m_isAuthenticated; }
    std::optional<QString> agentFingerprint() const;
    // A device socket that is still connecting sits in m_pendingDeviceSocket and does not count as
    // an open tunnel.
    bool hasOpenTunnel() const { return m_tunnelId.has_value() && m_deviceSocket; }
    // Sockets still finishing their closing handshake after the link went down.
    int closingSocketCount() const { return int(m_closingSockets.size()); }
    // Bytes handed to the broker socket and not yet written to the network.
    qint64 uplinkBacklog() const { return m_uplinkQueued - m_uplinkWritten; }

    QCoro::Task<> connect(QString url, QString setupCode);
    QCoro::Task<> disconnect(bool sendClose = true, bool notify = true);
    void sendInventory();
    void clearForcedDisconnectNotice();
    void clearSetupCodeRejectedNotice();
    void dispose();

    // Does nothing unless a request is pending and the agent is authenticated. allowWrite picks
    // control mode, otherwise read-only mode.
    void approvePending(bool allowWrite);
    void denyPending();
    void setWriteAccess(bool allowWrite);
    // Tells the broker the session ended (reason "ended_by_customer"), closes the tunnel and then
    // drops the broker link.
    QCoro::Task<> endSession();

    static bool _isLoopbackHost(const QString &host);
    // Matches only close code 1008 (the WebSocket policy-violation code) with the reason "agent
    // removed", in any letter case; a longer reason does not match.
    static bool _isForcedDisconnectClose(int code, const QString &reason);
    static bool _isForcedDisconnectMessage(const QString &text);
    static bool _isSetupCodeRejectedMessage(const QString &text);

Q_SIGNALS:
    void changed();
    // Each event-log line as it is made (also after the line has been dropped from the log).
    void entryLogged(const brenvo::AgentLogEntry &entry);
    void closingSocketsFinished();

private:
    void notify();
    void _log(const QString &message);
    void _send(const Json &message);
    std::optional<QString> _agentId() const;
    Json _envelope(const char *type) const;

    void _disconnectNow(bool sendClose, bool notify);
    void _failConnection(const QString &error);
    void _attachSocket(QWebSocket *socket);
    void _releaseSocket(QWebSocket *socket);
    void _abortPendingSocket();

    void _handleTextFrame(const QString &text);
    void _handleBinaryFrame(const QByteArray &bytes);
    void _handleMessage(const std::string_view &utf8);
    void _dispatch(const Json &message);
    void _sendAgentHello();
    void _handleBrokerChallenge(const Json &message);
    void _handleAuthenticated();
    void _sendRegister();
    void _startHeartbeat();
    void _stopHeartbeat();
    void _sendHeartbeat();

    void _handleAccessCode(const Json &message);
    void _handleSessionRequest(const Json &message);
    QCoro::Task<> _finishSession(bool notifyBroker, QString reason);
    QStringList _allowedDeviceIdsFor(const AgentSessionRequest &request) const;

    QCoro::Task<> _openTunnel(Json message);
    void _handleTunnelData(const Json &message);
    void _closeTunnel(const QString &reason, bool notifyBroker = true, bool notify = true);
    void _sendTunnelError(const Json &message, const QString &text);
    void _relayDeviceBytes(bool evenIfPaused = false);
    void _handleDeviceEnd();
    void _handleDeviceError();
    void _updateUplinkBacklog(qint64 written);

    void _handleBrokerError(const Json &message);
    void _handleSocketDone();
    void _handleSocketError(const QString &error);
    void _handleForcedDisconnect(const QString &text);
    void _clearSessionState();
    void _setForcedDisconnectNotice(const QString &text);
    void _setSetupCodeRejectedNotice(const QString &text);

    DevicesProvider m_devicesProvider;
    BrokerClientOptions m_options;
    Connector m_connector;
    AgentIdentityService m_identityService;

    BrokerConnectionStatus m_status = BrokerConnectionStatus::disconnected;
    std::optional<QString> m_lastError;
    std::optional<QString> m_accessCode;
    std::optional<TimePoint> m_accessCodeExpiresAt;
    std::optional<AgentSessionRequest> m_pendingRequest;
    std::optional<ActiveAgentSession> m_activeSession;
    QList<AgentLogEntry> m_logEntries;
    std::optional<QString> m_forcedDisconnectNotice;
    int m_forcedDisconnectNoticeId = 0;
    std::optional<QString> m_setupCodeRejectedNotice;
    int m_setupCodeRejectedNoticeId = 0;
    bool m_isAuthenticated = false;
    std::optional<QString> m_brokerUrl;
    std::optional<QString> m_setupCode;
    std::optional<AgentIdentity> m_agentIdentity;
    bool m_disposed = false;

    QPointer<QWebSocket> m_brokerSocket;
    QPointer<QWebSocket> m_pendingSocket; // opening, not yet connected
    quint64 m_connectAttempt = 0;
    QSet<QWebSocket *> m_closingSockets;
    QTimer *m_heartbeatTimer = nullptr;
    // m_uplinkQueued counts bytes handed to the broker socket. m_uplinkWritten counts bytes the
    // socket reports as written, capped at the queued total so the backlog is never negative.
    qint64 m_uplinkQueued = 0;
    qint64 m_uplinkWritten = 0;

    // Set only after the device socket has connected. Together with m_deviceSocket it marks an
    // open tunnel.
    std::optional<QString> m_tunnelId;
    QPointer<QTcpSocket> m_deviceSocket;
    // The device socket still connecting. _closeTunnel aborts it, and the waiting opening then
    // discards it.
    QPointer<QTcpSocket> m_pendingDeviceSocket;
    // Bumped by each opening and by each close. An opening that resumes and finds a different
    // value drops its socket without reporting.
    quint64 m_tunnelAttempt = 0;
    // Created fresh for each tunnel, so filter state never carries over. Tunnel data recreates it
    // if it is missing.
    std::optional<ReadOnlyTunnelGuard> m_tunnelGuard;
    // The session id captured when the tunnel opened. Data, error and close messages use it even
    // after m_activeSession changes.
    QString m_tunnelSessionId;
    bool m_deviceReadPaused = false;
};

} // namespace brenvo
