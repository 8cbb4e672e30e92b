/*
 * Declares the remote-session model: a two-valued session mode with label and wire-name
 * conversions, the engineer's request as parsed from a broker message, and the running session. A
 * session value is never edited; copyWith builds a new one from the fields set in a Changes value.
 */
#pragma once

#include "agent_device.h"
#include "common/json.h"
#include "common/time_text.h"

#include <QString>

#include <optional>

namespace brenvo {

// Only two modes exist, and parsing falls back to readOnly, so control is granted only by an exact
// match.
enum class AgentSessionMode { readOnly, control };

QString label(AgentSessionMode mode);
QString wireName(AgentSessionMode mode);
// Exactly "control" is control; anything else, absent included, is read-only.
AgentSessionMode sessionModeFromWireName(const std::optional<QString> &text);

// An engineer's request as the broker forwards it.
struct AgentSessionRequest {
    QString sessionId;
    QString engineerName;
    QString companyName;
    // Absent when the request names no particular device.
    std::optional<QString> deviceId;
    // Defaults to read-only, matching what sessionModeFromWireName returns for a missing or
    // unknown mode.
    AgentSessionMode mode = AgentSessionMode::readOnly;
    TimePoint requestedAt;

    // Empty when the message is unusable (a `mode` that is not a string).
    static std::optional<AgentSessionRequest> fromJson(const Json &message, TimePoint now);
    QString engineerLabel() const;
};

// The approved, running session. Never changed in place.
class ActiveAgentSession {
public:
    ActiveAgentSession(QString sessionId, QString engineerLabel, AgentSessionMode mode, TimePoint startedAt,
                       std::optional<QString> requestedDeviceId);

    const QString &sessionId() const { return m_sessionId; }
    const QString &engineerLabel() const { return m_engineerLabel; }
    AgentSessionMode mode() const { return m_mode; }
    TimePoint startedAt() const { return m_startedAt; }
    const std::optional<QString> &requestedDeviceId() const { return m_requestedDeviceId; }
    const std::optional<AgentDevice> &connectedDevice() const { return m_connectedDevice; }
    qint64 bytesFromEngineer() const { return m_bytesFromEngineer; }
    qint64 bytesFromDevice() const { return m_bytesFromDevice; }

    // Each engaged optional names a field to replace in the copy, and a disengaged one keeps the
    // current value. clearConnectedDevice is a separate flag because an empty optional already
    // means "keep".
    struct Changes {
        std::optional<AgentSessionMode> mode;
        std::optional<AgentDevice> connectedDevice;
        bool clearConnectedDevice = false;
        std::optional<qint64> bytesFromEngineer;
        std::optional<qint64> bytesFromDevice;
    };
    ActiveAgentSession copyWith(const Changes &changes) const;

private:
    QString m_sessionId;
    QString m_engineerLabel;
    AgentSessionMode m_mode;
    TimePoint m_startedAt;
    std::optional<QString> m_requestedDeviceId;
    std::optional<AgentDevice> m_connectedDevice;
    // Both traffic counters start at zero for a newly approved session.
    qint64 m_bytesFromEngineer = 0;
    qint64 m_bytesFromDevice = 0;
};

} // namespace brenvo
