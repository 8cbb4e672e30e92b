// Connection, authentication, heartbeats, inventory and the customer's own disconnection.
#include "broker_agent_client.h"

#include "common/one_shot.h"

#include <QHostInfo>
#include <QLoggingCategory>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

namespace brenvo {

// Debug output from _log only appears when this category is enabled below its info default.
Q_LOGGING_CATEGORY(lcBroker, "brenvo.broker", QtInfoMsg)

namespace {

// Only the newest 200 entries are kept.
constexpr int kMaxLogEntries = 200;

// Bytes a client frame of `payload` bytes puts on the wire, masking key included.
qint64 frameOverhead(qint64 payload)
{
    // A masked client frame has a 2-byte header, a 4-byte mask, and 0, 2 or 8 extended-length
    // bytes. For example, a 100-byte payload takes 106 bytes and a 1000-byte payload takes 1008.
    return 2 + 4 + (payload <= 125 ? 0 : payload <= 0xFFFF ? 2 : 8);
}

// When the message exceeds the frame size, each fragment pays its own overhead. For example, 300
// bytes with 128-byte frames splits into 128+128+44 and costs 136+136+50 = 322. A non-positive
// frame size is treated as one frame.
qint64 wireSize(qint64 payload, qint64 frameSize)
{
    if (payload <= frameSize || frameSize <= 0)
        return payload + frameOverhead(payload);
    qint64 total = 0;
    for (qint64 left = payload; left > 0; left -= frameSize) {
        const qint64 part = std::min(left, frameSize);
        total += part + frameOverhead(part);
    }
    return total;
}

} // namespace

// Any platform other than Windows or macOS is reported as linux.
QString platformKey()
{
#ifdef Q_OS_WIN
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

// The agent name falls back to the host name. The default connector opens the socket immediately
// with the configured SSL settings. connect() reparents whatever socket a connector returns.
BrokerAgentClient::BrokerAgentClient(DevicesProvider devicesProvider, BrokerClientOptions options,
                                     Connector connector, QObject *parent)
    : QObject(parent)
    , m_devicesProvider(std::move(devicesProvider))
    , m_options(std::move(options))
    , m_connector(std::move(connector))
    , m_identityService(m_options.identityDirectory)
{
    if (m_options.agentName.isEmpty())
        m_options.agentName = QHostInfo::localHostName();
    if (!m_connector) {
        m_connector = [ssl = m_options.sslConfiguration](const QUrl &url) {
            auto *socket = new QWebSocket;
            socket->setSslConfiguration(ssl);
            socket->open(url);
            return socket;
        };
    }
}

// m_disposed is set first so that nothing deleted here can emit changed or entryLogged. Sockets
// still finishing their closing handshake are deleted outright.
BrokerAgentClient::~BrokerAgentClient()
{
    m_disposed = true;
    for (QWebSocket *socket : std::as_const(m_closingSockets))
        delete socket;
    delete m_brokerSocket.data();
    delete m_pendingSocket.data();
}

std::optional<QString> BrokerAgentClient::agentFingerprint() const
{
    if (!m_agentIdentity)
        return std::nullopt;
    return m_agentIdentity->fingerprint;
}

std::optional<QString> BrokerAgentClient::_agentId() const
{
    if (!m_agentIdentity)
        return std::nullopt;
    return m_agentIdentity->agentId;
}

void BrokerAgentClient::notify()
{
    if (!m_disposed)
        Q_EMIT changed();
}

void BrokerAgentClient::_log(const QString &message)
{
    qCDebug(lcBroker).noquote() << message;
    // Entries are newest first: prepend, then trim the tail to the cap.
    m_logEntries.prepend({QDateTime::currentDateTime(), message});
    if (m_logEntries.size() > kMaxLogEntries)
        m_logEntries.resize(kMaxLogEntries);
    if (!m_disposed)
        Q_EMIT entryLogged(m_logEntries.first());
}

// Before an identity is loaded, agentId is sent as JSON null rather than omitted.
Json BrokerAgentClient::_envelope(const char *type) const
{
    Json message = Json::object();
    message["type"] = type;
    const auto id = _agentId();
    message["agentId"] = id ? Json(toStd(*id)) : Json(nullptr);
    return message;
}

// Without an attached socket the message is dropped silently. The estimated wire size,
// fragmentation included, is added to the queued-uplink counter.
void BrokerAgentClient::_send(const Json &message)
{
    if (!m_brokerSocket)
        return;
    const QByteArray text = dumpCompact(message);
    m_uplinkQueued += wireSize(text.size(), qint64(m_brokerSocket->outgoingFrameSize()));
    m_brokerSocket->sendTextMessage(QString::fromUtf8(text));
}

// Only these literal spellings count, compared case-insensitively. The bracketed form matches a
// host written with brackets.
bool BrokerAgentClient::_isLoopbackHost(const QString &host)
{
    const QString lower = host.toLower();
    return lower == QStringLiteral("localhost") || lower == QStringLiteral("127.0.0.1")
        || lower == QStringLiteral("::1") || lower == QStringLiteral("[::1]");
}

// Steps in order: validate the text, tear down any previous connection quietly, parse strictly,
// force wss for non-loopback hosts, clear notices, load the identity, open the socket, then wait
// for it to open or fail.
QCoro::Task<> BrokerAgentClient::connect(QString url, QString setupCode)
{
    const QString trimmed = url.trimmed();
    if (trimmed.isEmpty()) {
        m_lastError = QStringLiteral("Enter a broker WebSocket URL");
        notify();
        co_return;
    }
    // The old connection is dropped before the scheme is checked, so a bad URL still leaves the
    // client disconnected. Only an empty URL keeps the old connection.
    _disconnectNow(false, false);

    QUrl uri(trimmed, QUrl::StrictMode);
    const QString scheme = uri.scheme().toLower();
    if (!uri.isValid() || (scheme != QStringLiteral("ws") && scheme != QStringLiteral("wss"))) {
        m_lastError = QStringLiteral("Use a ws:// or wss:// broker URL");
        notify();
        co_return;
    }
    uri.setScheme(scheme);
    if (scheme == QStringLiteral("ws") && !_isLoopbackHost(uri.host())) {
        uri.setScheme(QStringLiteral("wss"));
        _log(QStringLiteral("Upgraded insecure ws:// broker URL to wss://"));
    }

    m_brokerUrl = uri.toString();
    m_setupCode = setupCode.trimmed();
    m_status = BrokerConnectionStatus::connecting;
    m_lastError.reset();
    m_setupCodeRejectedNotice.reset();
    m_forcedDisconnectNotice.reset();
    _log(QStringLiteral("Connecting to ") + *m_brokerUrl);
    notify();

    // Any later connect or disconnect increments the counter, which marks this coroutine stale
    // when it resumes.
    const quint64 attempt = ++m_connectAttempt;
    // A failure here ends as disconnected with the identity error as lastError, and no socket is
    // opened.
    const auto identity = m_identityService.loadOrCreate();
    if (!identity.ok()) {
        _failConnection(identity.error.message);
        co_return;
    }
    m_agentIdentity = identity.value;

    QWebSocket *socket = m_connector(uri);
    // Parenting to the client ensures the socket is deleted with it if it is never released.
    socket->setParent(this);
    // The message limit is also used as the frame limit, so no single frame can be larger than a
    // whole message.
    socket->setMaxAllowedIncomingMessageSize(quint64(m_options.maxIncomingMessageSize));
    socket->setMaxAllowedIncomingFrameSize(quint64(m_options.maxIncomingMessageSize));
    m_pendingSocket = socket;

    // Empty text: open. The socket's own errors, its end, or its removal settle it otherwise.
    OneShot<QString> opened;
    QObject::connect(socket, &QWebSocket::connected, this, [opened] { opened.resolve(QString()); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [opened, socket] { opened.resolve(socket->errorString()); });
    QObject::connect(socket, &QWebSocket::disconnected, this, [opened, socket] {
        opened.resolve(socket->errorString().isEmpty() ? QStringLiteral("Connection closed") : socket->errorString());
    });
    QObject::connect(socket, &QObject::destroyed, this, [opened] { opened.resolve(QStringLiteral("Connection cancelled")); });
    // A connector may hand back a socket that is already open, in which case connected has already
    // been emitted and would never reach the handler.
    if (socket->state() == QAbstractSocket::ConnectedState)
        opened.resolve(QString());

    // The client may be destroyed while the coroutine is suspended. The guarded pointer detects
    // that before any member is touched.
    QPointer<BrokerAgentClient> self(this);
    const QString error = co_await opened;
    if (!self || attempt != m_connectAttempt || m_pendingSocket != socket)
        co_return; // superseded by a newer connect, a disconnect or dispose
    m_pendingSocket = nullptr;
    // The handlers that settled the open are removed before the lasting handlers are attached, so
    // later socket signals only reach the latter.
    QObject::disconnect(socket, nullptr, this, nullptr);
    if (!error.isEmpty()) {
        _releaseSocket(socket);
        _failConnection(error);
        co_return;
    }
    _attachSocket(socket);
    m_status = BrokerConnectionStatus::connected;
    _log(QStringLiteral("Broker connected"));
    // The hello is the first message. Authentication continues when the broker answers with
    // broker.challenge.
    _sendAgentHello();
    notify();
}

// Also used for identity-load failures, before any socket exists.
void BrokerAgentClient::_failConnection(const QString &error)
{
    m_status = BrokerConnectionStatus::disconnected;
    m_lastError = error;
    _log(QStringLiteral("Broker connection failed: ") + error);
    notify();
}

// The uplink counters restart with each socket, since they track only that socket's backlog.
void BrokerAgentClient::_attachSocket(QWebSocket *socket)
{
    m_brokerSocket = socket;
    m_uplinkQueued = 0;
    m_uplinkWritten = 0;
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, &BrokerAgentClient::_handleTextFrame);
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, &BrokerAgentClient::_handleBinaryFrame);
    QObject::connect(socket, &QWebSocket::bytesWritten, this, &BrokerAgentClient::_updateUplinkBacklog);
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, socket](QAbstractSocket::SocketError error) {
        // A peer that drops the connection without a close frame has ended the socket;
        // what follows is the socket's end, not a failure.
        if (error == QAbstractSocket::RemoteHostClosedError)
            return;
        // All handlers are detached before reporting, so signals the socket emits afterwards no
        // longer reach the client.
        QObject::disconnect(socket, nullptr, this, nullptr);
        _handleSocketError(socket->errorString());
    });
    QObject::connect(socket, &QWebSocket::disconnected, this, &BrokerAgentClient::_handleSocketDone);

    // Lives and dies with the socket.
    auto *keepAlive = new QTimer(socket);
    keepAlive->setInterval(m_options.keepAliveInterval);
    // Each ping is counted as a zero-payload frame, 6 bytes. The socket is the context object, so
    // the lambda cannot run after the socket is gone.
    QObject::connect(keepAlive, &QTimer::timeout, socket, [this, socket] {
        m_uplinkQueued += frameOverhead(0);
        socket->ping();
    });
    keepAlive->start();
}

// An unconnected socket is deleted on the next event loop pass. A connected one waits in
// m_closingSockets until it reports disconnected or three seconds pass, at which point it is
// aborted.
void BrokerAgentClient::_releaseSocket(QWebSocket *socket)
{
    if (!socket)
        return;
    QObject::disconnect(socket, nullptr, this, nullptr);
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
        return;
    }
    // Let the closing handshake (and anything still queued) go out, within a bound.
    m_closingSockets.insert(socket);
    const auto finished = [this, socket] {
        // The remove check makes finished take effect once, whichever of disconnection or the
        // timeout comes first.
        if (!m_closingSockets.remove(socket))
            return;
        socket->deleteLater();
        if (m_closingSockets.isEmpty())
            Q_EMIT closingSocketsFinished();
    };
    QObject::connect(socket, &QWebSocket::disconnected, this, finished);
    QTimer::singleShot(std::chrono::seconds(3), socket, [socket, finished] {
        socket->abort();
        finished();
    });
    socket->close();
}

// The pointer is cleared before the abort, so a connect coroutine woken by the abort's signals
// sees that its socket is no longer pending and returns.
void BrokerAgentClient::_abortPendingSocket()
{
    if (QWebSocket *socket = m_pendingSocket.data()) {
        m_pendingSocket = nullptr;
        socket->abort();
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->deleteLater();
    }
}

QCoro::Task<> BrokerAgentClient::disconnect(bool sendClose, bool notify)
{
    _disconnectNow(sendClose, notify);
    co_return;
}

// Everything a disconnection does completes here and now: the closing handshake of the old
// socket finishes in the background, so nothing can run between these steps.
void BrokerAgentClient::_disconnectNow(bool sendClose, bool notifyListeners)
{
    _stopHeartbeat();
    // The farewell is queued before the socket is released, so it goes out ahead of the closing
    // handshake. It is skipped when no identity has been loaded.
    if (sendClose && m_brokerSocket && _agentId())
        _send(_envelope("agent.disconnecting"));
    _closeTunnel(QStringLiteral("agent_disconnect"), sendClose, notifyListeners);
    // Invalidates any connect still waiting for its socket to open.
    ++m_connectAttempt;
    _abortPendingSocket();
    QWebSocket *socket = m_brokerSocket.data();
    m_brokerSocket = nullptr;
    _releaseSocket(socket);

    m_status = BrokerConnectionStatus::disconnected;
    _clearSessionState();
    // Only a deliberate close clears lastError and the setup-code notice. The quiet teardown that
    // connect performs keeps them until connect resets them itself.
    if (sendClose) {
        m_lastError.reset();
        m_setupCodeRejectedNotice.reset();
        _log(QStringLiteral("Broker disconnected"));
    }
    if (notifyListeners)
        notify();
}

// Authentication is dropped too, so heartbeats and inventory stop until the broker authenticates
// again.
void BrokerAgentClient::_clearSessionState()
{
    m_accessCode.reset();
    m_accessCodeExpiresAt.reset();
    m_pendingRequest.reset();
    m_activeSession.reset();
    m_isAuthenticated = false;
}

// Repeated calls do nothing. m_disposed is set before the teardown, so the farewell goes out but
// no changed signal is emitted.
void BrokerAgentClient::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    _stopHeartbeat();
    _disconnectNow(true, false);
}

void BrokerAgentClient::_sendAgentHello()
{
    if (!m_agentIdentity)
        return;
    Json hello = Json::object();
    hello["type"] = "agent.hello";
    hello["protocolVersion"] = 1;
    hello["agentId"] = toStd(m_agentIdentity->agentId);
    hello["agentName"] = toStd(m_options.agentName);
    hello["platform"] = toStd(platformKey());
    hello["keyAlgorithm"] = "ed25519";
    hello["publicKey"] = toStd(m_agentIdentity->publicKey);
    hello["keyFingerprint"] = toStd(m_agentIdentity->fingerprint);
    // The setup code is cleared on authentication, so hellos on later reconnects leave it out.
    if (m_setupCode && !m_setupCode->isEmpty())
        hello["setupCode"] = toStd(*m_setupCode);
    _send(hello);
}

void BrokerAgentClient::_handleTextFrame(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    _handleMessage(std::string_view(utf8.constData(), size_t(utf8.size())));
}

void BrokerAgentClient::_handleBinaryFrame(const QByteArray &bytes)
{
    // The decoded text is discarded. The stateless decoder is used only for its error flag, and
    // the raw bytes are then parsed as JSON.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)decoder.decode(bytes);
    if (decoder.hasError()) {
        _log(QStringLiteral("Ignored invalid broker message: Invalid UTF-8 in a binary frame"));
        notify();
        return;
    }
    _handleMessage(std::string_view(bytes.constData(), size_t(bytes.size())));
}

// Every message ends with a changed notification, including ignored or invalid ones, because each
// may have logged an entry.
void BrokerAgentClient::_handleMessage(const std::string_view &utf8)
{
    const auto parsed = parseJson(utf8);
    if (!parsed.value || !parsed.value->is_object()) {
        const QString error = parsed.value ? QStringLiteral("Broker message is not a JSON object") : parsed.error;
        _log(QStringLiteral("Ignored invalid broker message: ") + error);
        notify();
        return;
    }
    _dispatch(*parsed.value);
    notify();
}

void BrokerAgentClient::_dispatch(const Json &message)
{
    // A missing or non-text type becomes empty and is logged as ignored by the final branch.
    const QString type = jsonText(lookup(message, "type")).value_or(QString());
    if (type == QStringLiteral("broker.challenge")) {
        _handleBrokerChallenge(message);
    } else if (type == QStringLiteral("broker.authenticated")) {
        _handleAuthenticated();
    } else if (type == QStringLiteral("broker.accessCode") || type == QStringLiteral("broker.access_code")) {
        _handleAccessCode(message);
    } else if (type == QStringLiteral("session.request")) {
        _handleSessionRequest(message);
    } else if (type == QStringLiteral("session.cancelled") || type == QStringLiteral("session.ended")) {
        // Cancellation and the end of a session both finish it without notifying the broker or
        // giving a reason.
        _finishSession(false, QString());
    } else if (type == QStringLiteral("tunnel.open")) {
        _openTunnel(message);
    } else if (type == QStringLiteral("tunnel.data")) {
        _handleTunnelData(message);
    } else if (type == QStringLiteral("tunnel.close")) {
        // A tunnel.close without a text reason is recorded as "remote_closed".
        _closeTunnel(jsonText(lookup(message, "reason")).value_or(QStringLiteral("remote_closed")));
    } else if (type == QStringLiteral("broker.error")) {
        _handleBrokerError(message);
    } else {
        _log(QStringLiteral("Ignored broker message type \"") + type + QLatin1Char('"'));
    }
}

// Needs a non-empty challenge and an issuedAt, which may be empty. The reply echoes both exactly
// as received, because the signature covers them.
void BrokerAgentClient::_handleBrokerChallenge(const Json &message)
{
    if (!m_agentIdentity)
        return;
    const auto challenge = jsonText(lookup(message, "challenge"));
    const auto issuedAt = jsonText(lookup(message, "issuedAt"));
    if (!challenge || challenge->isEmpty() || !issuedAt) {
        _log(QStringLiteral("Ignored invalid broker challenge"));
        return;
    }
    const auto signature = m_identityService.signChallenge(*challenge, *issuedAt);
    if (!signature.ok()) {
        _log(QStringLiteral("Failed to sign broker challenge: ") + signature.error.message);
        return;
    }
    Json reply = Json::object();
    reply["type"] = "agent.authenticate";
    reply["protocolVersion"] = 1;
    reply["agentId"] = toStd(m_agentIdentity->agentId);
    reply["keyAlgorithm"] = "ed25519";
    reply["publicKey"] = toStd(m_agentIdentity->publicKey);
    reply["keyFingerprint"] = toStd(m_agentIdentity->fingerprint);
    reply["challenge"] = toStd(*challenge);
    reply["issuedAt"] = toStd(*issuedAt);
    reply["signature"] = toStd(*signature.value);
    _send(reply);
    _log(QStringLiteral("Signed broker challenge"));
}

// The setup code is dropped after its one successful use. Registration, with the current device
// list, is sent before the first heartbeat.
void BrokerAgentClient::_handleAuthenticated()
{
    m_isAuthenticated = true;
    m_setupCode.reset();
    _log(QStringLiteral("Broker authenticated agent key"));
    _sendRegister();
    _startHeartbeat();
}

void BrokerAgentClient::_sendRegister()
{
    if (!m_agentIdentity)
        return;
    Json message = Json::object();
    message["type"] = "agent.register";
    message["protocolVersion"] = 1;
    message["agentId"] = toStd(m_agentIdentity->agentId);
    message["agentName"] = toStd(m_options.agentName);
    message["platform"] = toStd(platformKey());
    message["devices"] = devicesToJson(m_devicesProvider());
    _send(message);
}

void BrokerAgentClient::_startHeartbeat()
{
    // The first heartbeat goes out at once, without waiting a full interval.
    _stopHeartbeat();
    _sendHeartbeat();
    m_heartbeatTimer = new QTimer(this);
    m_heartbeatTimer->setTimerType(Qt::PreciseTimer);
    m_heartbeatTimer->setInterval(m_options.heartbeatInterval);
    QObject::connect(m_heartbeatTimer, &QTimer::timeout, this, &BrokerAgentClient::_sendHeartbeat);
    m_heartbeatTimer->start();
}

void BrokerAgentClient::_stopHeartbeat()
{
    if (m_heartbeatTimer) {
        m_heartbeatTimer->stop();
        // deleteLater rather than delete, so stopping is allowed even while the timer's own signal
        // is being handled.
        m_heartbeatTimer->deleteLater();
    }
    m_heartbeatTimer = nullptr;
}

void BrokerAgentClient::_sendHeartbeat()
{
    // Heartbeats are sent only while connected and authenticated with a loaded identity. Otherwise
    // the tick does nothing and the timer keeps running.
    if (m_status != BrokerConnectionStatus::connected || !m_isAuthenticated || !m_agentIdentity)
        return;
    Json message = _envelope("agent.heartbeat");
    message["sentAt"] = toStd(utcTimeText(std::chrono::system_clock::now()));
    _send(message);
}

void BrokerAgentClient::sendInventory()
{
    // Before authentication the call does nothing. Devices are read from the provider at each
    // call.
    if (m_status != BrokerConnectionStatus::connected || !m_isAuthenticated || !m_agentIdentity)
        return;
    Json message = _envelope("agent.inventory");
    message["devices"] = devicesToJson(m_devicesProvider());
    _send(message);
}

} // namespace brenvo
