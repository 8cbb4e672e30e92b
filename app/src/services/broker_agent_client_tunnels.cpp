// The device tunnel: opening, relaying both ways through the read-only guard, and closing.
#include "broker_agent_client.h"

#include "common/one_shot.h"

#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

namespace brenvo {

void BrokerAgentClient::_sendTunnelError(const Json &message, const QString &text)
{
    // Echoes the session and tunnel ids from the failed request, so the broker can match the error
    // to it.
    Json error = _envelope("tunnel.error");
    error["sessionId"] = echo(message, "sessionId", "session_id");
    error["tunnelId"] = echo(message, "tunnelId", "tunnel_id");
    error["message"] = toStd(text);
    _send(error);
    _log(QStringLiteral("Tunnel error: ") + text);
}

// The message is taken by value because the coroutine outlives its caller's frame across the
// co_await below. The checks run in order and the first failure is reported as a tunnel.error.
QCoro::Task<> BrokerAgentClient::_openTunnel(Json message)
{
    const std::optional<ActiveAgentSession> session = m_activeSession;
    const std::optional<QString> agentId = _agentId();
    if (!session) {
        _sendTunnelError(message, QStringLiteral("No approved session"));
        co_return;
    }
    if (!agentId) {
        _sendTunnelError(message, QStringLiteral("Agent key is not authenticated"));
        co_return;
    }
    const auto requestedSession = jsonText(lookup(message, "sessionId", "session_id"));
    // A request without a session id is accepted; only a different id is refused.
    if (requestedSession && *requestedSession != session->sessionId()) {
        _sendTunnelError(message, QStringLiteral("Tunnel session does not match approval"));
        co_return;
    }
    const QString deviceId = jsonText(lookup(message, "deviceId", "device_id")).value_or(QString());
    if (deviceId.isEmpty()) {
        _sendTunnelError(message, QStringLiteral("No device supplied"));
        co_return;
    }
    const auto &approvedDevice = session->requestedDeviceId();
    // A session approved for one device permits only that id. An empty or absent approved id
    // permits any device the provider knows.
    if (approvedDevice && !approvedDevice->isEmpty() && *approvedDevice != deviceId) {
        _sendTunnelError(message, QStringLiteral("Device was not approved"));
        co_return;
    }
    std::optional<AgentDevice> device;
    for (const AgentDevice &candidate : m_devicesProvider()) {
        if (candidate.id() == deviceId) {
            device = candidate;
            break;
        }
    }
    if (!device) {
        _sendTunnelError(message, QStringLiteral("Unknown device"));
        co_return;
    }

    // Closing also abandons an opening still under way, so the later request always wins.
    _closeTunnel(QStringLiteral("replaced"));
    const quint64 attempt = ++m_tunnelAttempt;
    // Without a tunnel id in the request, the session id is used as the tunnel id.
    const QString tunnelId = jsonText(lookup(message, "tunnelId", "tunnel_id")).value_or(session->sessionId());

    auto *socket = new QTcpSocket(this);
    socket->setReadBufferSize(m_options.deviceReadBufferSize);
    m_pendingDeviceSocket = socket;
    // Completed by whichever of connection, error, socket destruction or timeout comes first; an
    // empty string means the socket connected.
    OneShot<QString> connected;
    QObject::connect(socket, &QTcpSocket::connected, this, [connected] { connected.resolve(QString()); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, this,
                     [connected, socket] { connected.resolve(socket->errorString()); });
    QObject::connect(socket, &QObject::destroyed, this, [connected] { connected.resolve(QStringLiteral("Cancelled")); });
    // Parented to the socket, so the timer is deleted with it.
    auto *limit = new QTimer(socket);
    limit->setSingleShot(true);
    limit->setTimerType(Qt::PreciseTimer);
    QObject::connect(limit, &QTimer::timeout, this, [connected] { connected.resolve(QStringLiteral("Connection timed out")); });
    limit->start(m_options.tunnelConnectTimeout);
    socket->connectToHost(device->host(), quint16(inverterPort));

    // The client or the socket may be destroyed during the wait; once either is gone, nothing here
    // may be touched.
    QPointer<BrokerAgentClient> self(this);
    QPointer<QTcpSocket> alive(socket);
    const QString error = co_await connected;
    if (!self || !alive)
        co_return;
    // The opening-time handlers are removed before the tunnel handlers are attached; otherwise a
    // later error would also reach the completed wait.
    QObject::disconnect(socket, nullptr, this, nullptr);
    limit->stop();
    if (attempt != m_tunnelAttempt || m_pendingDeviceSocket != socket) {
        // Superseded by a later opening or closed meanwhile: whoever did that owns the report.
        socket->abort();
        socket->deleteLater();
        co_return;
    }
    m_pendingDeviceSocket = nullptr;
    const QString endpoint = device->host() + QLatin1Char(':') + QString::number(inverterPort);
    if (!error.isEmpty()) {
        socket->abort();
        socket->deleteLater();
        _sendTunnelError(message, QStringLiteral("Failed to connect to ") + device->id() + QStringLiteral(": ") + error);
        _log(QStringLiteral("Tunnel failed for ") + endpoint + QStringLiteral(": ") + error);
        notify();
        co_return;
    }
    if (!m_activeSession || m_activeSession->sessionId() != session->sessionId()) {
        // The session ended while the device was answering: never bring it back.
        socket->abort();
        socket->deleteLater();
        co_return;
    }

    m_deviceSocket = socket;
    m_tunnelId = tunnelId;
    m_tunnelSessionId = session->sessionId();
    // A fresh guard for each tunnel, so filter state from an earlier tunnel cannot affect this
    // one.
    m_tunnelGuard.emplace();
    m_deviceReadPaused = false;
    m_activeSession = m_activeSession->copyWith({.connectedDevice = device});
    QObject::connect(socket, &QTcpSocket::readyRead, this, [this] { _relayDeviceBytes(); });
    QObject::connect(socket, &QTcpSocket::disconnected, this, &BrokerAgentClient::_handleDeviceEnd);
    // The socket error passed in is checked so that a remote close is left to the disconnected
    // handler, which relays the last bytes first.
    QObject::connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError socketError) {
        // A device that closes its side reports that as an error first; its end follows.
        if (socketError != QAbstractSocket::RemoteHostClosedError)
            _handleDeviceError();
    });

    Json opened = _envelope("tunnel.opened");
    opened["sessionId"] = toStd(session->sessionId());
    opened["tunnelId"] = toStd(tunnelId);
    opened["deviceId"] = toStd(device->id());
    _send(opened);
    _log(QStringLiteral("Tunnel opened to ") + endpoint);
    notify();
    // Bytes that arrived before readyRead was connected raise no new signal, so they are relayed
    // here.
    if (socket->bytesAvailable() > 0)
        _relayDeviceBytes();
}

void BrokerAgentClient::_relayDeviceBytes(bool evenIfPaused)
{
    // evenIfPaused lets the device-end path flush the final bytes while reads are paused.
    if (!m_deviceSocket || (m_deviceReadPaused && !evenIfPaused))
        return;
    const QByteArray chunk = m_deviceSocket->readAll();
    if (chunk.isEmpty())
        return;
    // Counts raw device bytes, not the larger base64 text.
    if (m_activeSession)
        m_activeSession = m_activeSession->copyWith({.bytesFromDevice = m_activeSession->bytesFromDevice() + chunk.size()});
    Json data = _envelope("tunnel.data");
    data["sessionId"] = toStd(m_tunnelSessionId);
    data["tunnelId"] = toStd(m_tunnelId.value_or(QString()));
    // Base64 lets binary device bytes travel in a JSON text field.
    const QByteArray encoded = chunk.toBase64();
    data["data"] = std::string(encoded.constData(), size_t(encoded.size()));
    _send(data);
    // A device faster than the uplink must not grow memory without limit: stop reading until
    // the broker socket has drained (the device's TCP window then holds it back).
    if (m_brokerSocket && uplinkBacklog() > m_options.uplinkHighWater)
        m_deviceReadPaused = true;
    notify();
}

// The written count is capped at the queued total. For example, queued 10 and written 8 plus a
// 5-byte write gives 10, not 13.
void BrokerAgentClient::_updateUplinkBacklog(qint64 written)
{
    // Pongs the socket sends by itself are not in our count: never let the backlog go negative.
    m_uplinkWritten = std::min(m_uplinkWritten + written, m_uplinkQueued);
    if (m_deviceReadPaused && uplinkBacklog() <= m_options.uplinkLowWater) {
        m_deviceReadPaused = false;
        // Bytes already buffered raise no new readyRead.
        QTimer::singleShot(0, this, [this] { _relayDeviceBytes(); });
    }
}

// Rejects data unless a device socket is open and the message's tunnel id equals the current one.
// A missing id is always rejected.
void BrokerAgentClient::_handleTunnelData(const Json &message)
{
    const auto tunnelId = jsonText(lookup(message, "tunnelId", "tunnel_id"));
    if (!m_deviceSocket || !tunnelId || tunnelId != m_tunnelId) {
        _sendTunnelError(message, QStringLiteral("No matching open tunnel"));
        return;
    }
    const QString text = jsonText(lookup(message, "data")).value_or(QString());
    // Decoding aborts on any invalid character, so malformed base64 is rejected instead of being
    // partly written to the device.
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || text.toLatin1().size() != text.size()) {
        _sendTunnelError(message, QStringLiteral("Invalid tunnel data: the data is not valid base64"));
        return;
    }
    // Without an active session, or in any mode other than control, the data is filtered as
    // read-only.
    const bool readOnly = !m_activeSession || m_activeSession->mode() != AgentSessionMode::control;
    if (!m_tunnelGuard)
        m_tunnelGuard.emplace();
    // The guard may block part of the data and still return bytes to pass on. Those bytes are
    // written even when a block was reported.
    const TunnelFilterResult result = m_tunnelGuard->filter(decoded.decoded, readOnly);
    if (result.blocked) {
        _sendTunnelError(message, QStringLiteral("Write blocked: the customer granted read-only access."));
        _log(QStringLiteral("Blocked a write while the session is read-only"));
    }
    if (!result.bytes.isEmpty())
        m_deviceSocket->write(result.bytes);
    // Counts every decoded byte the engineer sent, including bytes the guard blocked.
    if (m_activeSession)
        m_activeSession = m_activeSession->copyWith(
            {.bytesFromEngineer = m_activeSession->bytesFromEngineer() + decoded.decoded.size()});
}

void BrokerAgentClient::_handleDeviceEnd()
{
    // Bytes the device sent just before closing still go to the engineer.
    _relayDeviceBytes(true);
    _closeTunnel(QStringLiteral("device_socket_closed"));
}

// Sends the device's error text first, then closes the tunnel with reason device_socket_error,
// which sends tunnel.closed as well.
void BrokerAgentClient::_handleDeviceError()
{
    const QString error = m_deviceSocket ? m_deviceSocket->errorString() : QString();
    Json message = _envelope("tunnel.error");
    message["sessionId"] = toStd(m_tunnelSessionId);
    message["tunnelId"] = toStd(m_tunnelId.value_or(QString()));
    message["message"] = toStd(error);
    _send(message);
    _closeTunnel(QStringLiteral("device_socket_error"));
}

// Captures the tunnel, socket and session ids before clearing them, so the close message still
// names the tunnel. Bumping m_tunnelAttempt cancels any opening still waiting.
void BrokerAgentClient::_closeTunnel(const QString &reason, bool notifyBroker, bool notifyListeners)
{
    const std::optional<QString> tunnelId = m_tunnelId;
    const std::optional<QString> agentId = _agentId();
    QTcpSocket *socket = m_deviceSocket.data();
    const QString sessionId = m_tunnelSessionId;
    m_tunnelId.reset();
    m_deviceSocket = nullptr;
    m_deviceReadPaused = false;
    if (m_tunnelGuard) {
        m_tunnelGuard->reset();
        m_tunnelGuard.reset();
    }
    ++m_tunnelAttempt;
    if (QTcpSocket *pending = m_pendingDeviceSocket.data()) {
        m_pendingDeviceSocket = nullptr;
        pending->abort(); // its opening sees it was abandoned and lets it go
        pending->deleteLater();
    }
    if (socket) {
        // Signals are cut before the abort so the abort cannot re-enter _handleDeviceEnd or the
        // error handler.
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
    }
    // tunnel.closed is sent only when a tunnel was open, the session is still active, the agent is
    // authenticated and notifyBroker is set.
    if (tunnelId && m_activeSession && agentId && notifyBroker) {
        Json closed = _envelope("tunnel.closed");
        closed["sessionId"] = toStd(sessionId);
        closed["tunnelId"] = toStd(*tunnelId);
        closed["reason"] = toStd(reason);
        _send(closed);
        _log(QStringLiteral("Tunnel closed: ") + reason);
    }
    if (m_activeSession)
        m_activeSession = m_activeSession->copyWith({.clearConnectedDevice = true});
    if (notifyListeners)
        notify();
}

} // namespace brenvo
