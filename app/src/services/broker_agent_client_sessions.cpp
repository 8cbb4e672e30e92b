// Access codes, engineer requests, the customer's decision and the end of a session.
#include "broker_agent_client.h"

namespace brenvo {

// Accepts camelCase or snake_case keys. A missing code or expiry leaves the matching field empty
// rather than keeping the old value.
void BrokerAgentClient::_handleAccessCode(const Json &message)
{
    m_accessCode = jsonText(lookup(message, "accessCode", "access_code"));
    const auto expiresAt = jsonText(lookup(message, "expiresAt", "expires_at"));
    m_accessCodeExpiresAt = expiresAt ? parseIsoTime(*expiresAt) : std::nullopt;
    _log(m_accessCode ? QStringLiteral("Access code issued: ") + *m_accessCode : QStringLiteral("Access code issued"));
}

void BrokerAgentClient::_handleSessionRequest(const Json &message)
{
    // A request that arrives during an active session is refused with reason
    // session_already_active, and only when the agent is authenticated. The pending request is
    // left untouched.
    if (m_activeSession) {
        if (_agentId()) {
            Json denied = _envelope("session.denied");
            denied["sessionId"] = echo(message, "sessionId", "session_id");
            denied["reason"] = "session_already_active";
            _send(denied);
            _log(QStringLiteral("Denied new session because one is already active"));
        }
        return;
    }
    auto request = AgentSessionRequest::fromJson(message, std::chrono::system_clock::now());
    // A request that cannot be parsed is dropped without a reply. A valid one replaces any request
    // already pending.
    if (!request)
        return;
    m_pendingRequest = std::move(request);
    _log(QStringLiteral("Session requested by ") + m_pendingRequest->engineerLabel());
}

// A request for a specific device allows only that id. Otherwise the result is every device the
// provider reports at approval time: a provider returning devices a and b gives ["a", "b"].
QStringList BrokerAgentClient::_allowedDeviceIdsFor(const AgentSessionRequest &request) const
{
    if (request.deviceId && !request.deviceId->isEmpty())
        return {*request.deviceId};
    QStringList ids;
    for (const AgentDevice &device : m_devicesProvider())
        ids.append(device.id());
    return ids;
}

void BrokerAgentClient::approvePending(bool allowWrite)
{
    if (!m_pendingRequest || !_agentId())
        return;
    // Copied because the pending request is reset before the approval message is built from it.
    const AgentSessionRequest request = *m_pendingRequest;
    const AgentSessionMode mode = allowWrite ? AgentSessionMode::control : AgentSessionMode::readOnly;
    // The session exists before the approval is sent, so a tunnel request arriving right after it
    // finds an approved session.
    m_activeSession.emplace(request.sessionId, request.engineerLabel(), mode, std::chrono::system_clock::now(),
                            request.deviceId);
    m_pendingRequest.reset();

    Json approved = _envelope("session.approved");
    approved["sessionId"] = toStd(request.sessionId);
    approved["mode"] = toStd(wireName(mode));
    Json ids = Json::array();
    for (const QString &id : _allowedDeviceIdsFor(request))
        ids.push_back(toStd(id));
    approved["allowedDeviceIds"] = ids;
    _send(approved);
    _log(QStringLiteral("Approved ") + request.engineerLabel());
    notify();
}

void BrokerAgentClient::denyPending()
{
    if (!m_pendingRequest || !_agentId())
        return;
    const AgentSessionRequest request = *m_pendingRequest;
    Json denied = _envelope("session.denied");
    denied["sessionId"] = toStd(request.sessionId);
    _send(denied);
    m_pendingRequest.reset();
    _log(QStringLiteral("Denied ") + request.engineerLabel());
    notify();
}

void BrokerAgentClient::setWriteAccess(bool allowWrite)
{
    if (!m_activeSession || !_agentId())
        return;
    const AgentSessionMode mode = allowWrite ? AgentSessionMode::control : AgentSessionMode::readOnly;
    // An unchanged mode sends nothing and emits no changed().
    if (mode == m_activeSession->mode())
        return;
    m_activeSession = m_activeSession->copyWith({.mode = mode});
    Json updated = _envelope("session.updated");
    updated["sessionId"] = toStd(m_activeSession->sessionId());
    updated["mode"] = toStd(wireName(mode));
    _send(updated);
    _log(mode == AgentSessionMode::control ? QStringLiteral("Write access granted")
                                           : QStringLiteral("Write access revoked"));
    notify();
}

QCoro::Task<> BrokerAgentClient::endSession()
{
    return _finishSession(true, QStringLiteral("ended_by_customer"));
}

QCoro::Task<> BrokerAgentClient::_finishSession(bool notifyBroker, QString reason)
{
    // The session and agent id are captured before _closeTunnel changes state. The tunnel is
    // closed first, so tunnel.closed goes out before session.ended.
    const std::optional<ActiveAgentSession> session = m_activeSession;
    const std::optional<QString> agentId = _agentId();
    _closeTunnel(reason, notifyBroker);
    if (notifyBroker && session && agentId) {
        Json ended = _envelope("session.ended");
        ended["sessionId"] = toStd(session->sessionId());
        ended["reason"] = toStd(reason);
        _send(ended);
    }
    if (session)
        _log(QStringLiteral("Ended session for ") + session->engineerLabel());
    m_pendingRequest.reset();
    m_activeSession.reset();
    // Ending a session also drops the broker link, without a close frame (sendClose false).
    _disconnectNow(false, true);
    co_return;
}

} // namespace brenvo
