/*
 * Declares the inverter record: identity fields, a host, the subnet, and the time it was last
 * seen, always on port 8899 and of kind inverter. A record has no setters; copyWith returns a
 * changed copy, and the free function serialises a whole list as a JSON array.
 */
#pragma once

#include "common/json.h"
#include "common/time_text.h"

#include <QList>
#include <QString>

namespace brenvo {

inline constexpr int inverterPort = 8899;

enum class AgentDeviceKind { inverter };

QString wireName(AgentDeviceKind kind);

struct AgentDeviceIdentity {
    QString displayName;
    QString serial;
    // Defaults to 0 when no model code is given.
    qint64 modelCode = 0;
    QString firmware;

    Json toJson() const;
};

// One identified inverter. Immutable: an update makes a new record.
class AgentDevice {
public:
    AgentDevice(QString host, QString subnet, TimePoint lastSeen, AgentDeviceIdentity identity);

    const QString &host() const { return m_host; }
    int port() const { return m_port; }
    AgentDeviceKind kind() const { return m_kind; }
    const QString &subnet() const { return m_subnet; }
    TimePoint lastSeen() const { return m_lastSeen; }
    const AgentDeviceIdentity &identity() const { return m_identity; }
    // Hard-wired to true, with no field behind it.
    bool online() const { return true; }

    QString id() const;
    QString endpoint() const { return id(); }

    AgentDevice copyWith(AgentDeviceIdentity identity, TimePoint lastSeen, QString subnet) const;
    Json toJson() const;

private:
    QString m_host;
    // Port and kind have no constructor parameters and no setters, so every record keeps these
    // defaults.
    int m_port = inverterPort;
    AgentDeviceKind m_kind = AgentDeviceKind::inverter;
    QString m_subnet;
    TimePoint m_lastSeen;
    AgentDeviceIdentity m_identity;
};

using AgentDeviceList = QList<AgentDevice>;

Json devicesToJson(const AgentDeviceList &devices);

} // namespace brenvo
