/*
 * Turns a remote engineer's session request message into a typed request, filling gaps with
 * defaults. It also names session modes for display and for the wire, and builds modified copies
 * of an active session. Each field is read through lookup, so camelCase keys win over their
 * snake_case twins.
 */
#include "agent_session.h"

namespace brenvo {

QString label(AgentSessionMode mode)
{
    return mode == AgentSessionMode::control ? QStringLiteral("Control access")
                                             : QStringLiteral("Read-only diagnostics");
}

QString wireName(AgentSessionMode mode)
{
    return mode == AgentSessionMode::control ? QStringLiteral("control") : QStringLiteral("read_only");
}

AgentSessionMode sessionModeFromWireName(const std::optional<QString> &text)
{
    // Anything but exactly "control", including an absent value, means read-only.
    return text && *text == QStringLiteral("control") ? AgentSessionMode::control : AgentSessionMode::readOnly;
}

std::optional<AgentSessionRequest> AgentSessionRequest::fromJson(const Json &message, TimePoint now)
{
    AgentSessionRequest request;
    const Json *mode = lookup(message, "mode");
    // A non-string mode refuses the whole request. An absent or null mode passes and becomes
    // read-only.
    if (mode && !mode->is_string())
        return std::nullopt;
    request.mode = sessionModeFromWireName(jsonText(mode));

    // jsonText keeps a numeric id in its written form (42 becomes "42"). Without an id, the
    // microseconds since the epoch of now are used.
    if (const auto id = jsonText(lookup(message, "sessionId", "session_id"))) {
        request.sessionId = *id;
    } else {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
        request.sessionId = QString::number(micros.count());
    }
    request.engineerName = jsonText(lookup(message, "engineerName", "engineer_name")).value_or(QString());
    request.companyName = jsonText(lookup(message, "companyName", "company_name")).value_or(QString());
    // deviceId stays optional, unlike the names, which fall back to empty text.
    request.deviceId = jsonText(lookup(message, "deviceId", "device_id"));
    const auto requestedAt = jsonText(lookup(message, "requestedAt"));
    // requestedAt has no snake_case twin. A missing or unreadable time falls back to now.
    request.requestedAt = requestedAt ? parseIsoTime(*requestedAt).value_or(now) : now;
    return request;
}

QString AgentSessionRequest::engineerLabel() const
{
    // Blank or whitespace-only parts are dropped: name N with company C gives "N (C) via Brenvo",
    // and name N alone gives "N via Brenvo".
    const QString name = engineerName.trimmed();
    const QString company = companyName.trimmed();
    if (!name.isEmpty() && !company.isEmpty())
        return name + QStringLiteral(" (") + company + QStringLiteral(") via Brenvo");
    if (!name.isEmpty())
        return name + QStringLiteral(" via Brenvo");
    if (!company.isEmpty())
        return company + QStringLiteral(" via Brenvo");
    return QStringLiteral("Remote engineer via Brenvo");
}

ActiveAgentSession::ActiveAgentSession(QString sessionId, QString engineerLabel, AgentSessionMode mode,
                                       TimePoint startedAt, std::optional<QString> requestedDeviceId)
    : m_sessionId(std::move(sessionId))
    , m_engineerLabel(std::move(engineerLabel))
    , m_mode(mode)
    , m_startedAt(startedAt)
    , m_requestedDeviceId(std::move(requestedDeviceId))
{
}

ActiveAgentSession ActiveAgentSession::copyWith(const Changes &changes) const
{
    ActiveAgentSession copy = *this;
    // Only the Changes fields that are set override the copy.
    if (changes.mode)
        copy.m_mode = *changes.mode;
    // clearConnectedDevice takes precedence over a connectedDevice given at the same time.
    if (changes.clearConnectedDevice)
        copy.m_connectedDevice.reset();
    else if (changes.connectedDevice)
        copy.m_connectedDevice = changes.connectedDevice;
    if (changes.bytesFromEngineer)
        copy.m_bytesFromEngineer = *changes.bytesFromEngineer;
    if (changes.bytesFromDevice)
        copy.m_bytesFromDevice = *changes.bytesFromDevice;
    return copy;
}

} // namespace brenvo
