// Broker errors, the socket's end or failure, the administrator's removal, and the notices.
#include "broker_agent_client.h"

#include <QWebSocket>

namespace brenvo {

// Case-insensitive. It needs "setup code" plus either "required" or "not accepted": "Setup code
// required" matches, "setup code expired" does not.
bool BrokerAgentClient::_isSetupCodeRejectedMessage(const QString &text)
{
    const QString lower = text.toLower();
    return lower.contains(QStringLiteral("setup code"))
        && (lower.contains(QStringLiteral("required")) || lower.contains(QStringLiteral("not accepted")));
}

bool BrokerAgentClient::_isForcedDisconnectMessage(const QString &text)
{
    // Any message containing this phrase in any letter case counts, so a setup-code rejection can
    // also trigger removal.
    return text.toLower().contains(QStringLiteral("removed by an administrator"));
}

bool BrokerAgentClient::_isForcedDisconnectClose(int code, const QString &reason)
{
    return code == 1008 && reason.toLower() == QStringLiteral("agent removed");
}

// A missing message becomes "unknown error", which matches neither test. The two tests are
// independent, so one message can set the rejection notice and also force the disconnect.
void BrokerAgentClient::_handleBrokerError(const Json &message)
{
    const QString text = jsonText(lookup(message, "message")).value_or(QStringLiteral("unknown error"));
    if (_isSetupCodeRejectedMessage(text)) {
        m_lastError = text;
        _log(text);
        _setSetupCodeRejectedNotice(text);
    } else {
        _log(QStringLiteral("Broker error: ") + text);
    }
    if (_isForcedDisconnectMessage(text))
        _handleForcedDisconnect(text);
}

// Releases the socket at once instead of waiting for the broker to close it. The tunnel is dropped
// without telling the broker and without a changed() of its own.
void BrokerAgentClient::_handleForcedDisconnect(const QString &text)
{
    _stopHeartbeat();
    _setForcedDisconnectNotice(text);
    m_status = BrokerConnectionStatus::disconnected;
    _clearSessionState();
    QWebSocket *socket = m_brokerSocket.data();
    m_brokerSocket = nullptr;
    _releaseSocket(socket);
    _closeTunnel(QString(), false, false);
}

// Reads the close code and reason before the socket is scheduled for deletion. The signal
// connections are cut first so the dying socket cannot call these handlers again.
void BrokerAgentClient::_handleSocketDone()
{
    _stopHeartbeat();
    QWebSocket *socket = m_brokerSocket.data();
    // With no socket the code is 0, which never counts as an administrator removal.
    const int code = socket ? int(socket->closeCode()) : 0;
    const QString reason = socket ? socket->closeReason() : QString();
    m_brokerSocket = nullptr;
    if (socket) {
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->deleteLater();
    }
    m_status = BrokerConnectionStatus::disconnected;
    _clearSessionState();
    if (_isForcedDisconnectClose(code, reason))
        _setForcedDisconnectNotice(QStringLiteral("This agent has been removed by an administrator."));
    _log(QStringLiteral("Broker socket closed"));
    // Closes the tunnel silently so that the single notify() below covers every change made here.
    _closeTunnel(QString(), false, false);
    notify();
}

// Records the failure only; the socket, the session and the tunnel are left as they are.
void BrokerAgentClient::_handleSocketError(const QString &error)
{
    _stopHeartbeat();
    m_status = BrokerConnectionStatus::disconnected;
    m_lastError = error;
    _log(QStringLiteral("Broker socket error: ") + error);
    notify();
}

void BrokerAgentClient::_setForcedDisconnectNotice(const QString &text)
{
    if (m_forcedDisconnectNotice == text)
        return;
    m_forcedDisconnectNotice = text;
    ++m_forcedDisconnectNoticeId;
}

void BrokerAgentClient::_setSetupCodeRejectedNotice(const QString &text)
{
    if (m_setupCodeRejectedNotice == text)
        return;
    m_setupCodeRejectedNotice = text;
    ++m_setupCodeRejectedNoticeId;
}

void BrokerAgentClient::clearForcedDisconnectNotice()
{
    if (!m_forcedDisconnectNotice)
        return;
    m_forcedDisconnectNotice.reset();
    notify();
}

void BrokerAgentClient::clearSetupCodeRejectedNotice()
{
    if (!m_setupCodeRejectedNotice)
        return;
    m_setupCodeRejectedNotice.reset();
    notify();
}

} // namespace brenvo
