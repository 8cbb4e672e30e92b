/*
 * Serialises inverter records and their identities as JSON objects with camelCase keys, and builds
 * updated copies of a record.
 */
#include "agent_device.h"

namespace brenvo {

QString wireName(AgentDeviceKind kind)
{
    // The only enumerator breaks out of the switch, so every kind yields "inverter".
    switch (kind) {
    case AgentDeviceKind::inverter:
        break;
    }
    return QStringLiteral("inverter");
}

Json AgentDeviceIdentity::toJson() const
{
    Json json = Json::object();
    json["displayName"] = toStd(displayName);
    json["serial"] = toStd(serial);
    json["modelCode"] = modelCode;
    json["firmware"] = toStd(firmware);
    return json;
}

AgentDevice::AgentDevice(QString host, QString subnet, TimePoint lastSeen, AgentDeviceIdentity identity)
    : m_host(std::move(host))
    , m_subnet(std::move(subnet))
    , m_lastSeen(lastSeen)
    , m_identity(std::move(identity))
{
}

QString AgentDevice::id() const
{
    return m_host + QLatin1Char(':') + QString::number(m_port);
}

AgentDevice AgentDevice::copyWith(AgentDeviceIdentity identity, TimePoint lastSeen, QString subnet) const
{
    // The copy keeps host, port and kind, and only the three given fields change.
    AgentDevice copy = *this;
    copy.m_identity = std::move(identity);
    copy.m_lastSeen = lastSeen;
    copy.m_subnet = std::move(subnet);
    return copy;
}

Json AgentDevice::toJson() const
{
    Json json = Json::object();
    json["id"] = toStd(id());
    json["host"] = toStd(m_host);
    json["port"] = m_port;
    json["kind"] = toStd(wireName(m_kind));
    // label repeats the identity's displayName, and online is written as true for every record.
    json["label"] = toStd(m_identity.displayName);
    json["subnet"] = toStd(m_subnet);
    json["lastSeen"] = toStd(utcTimeText(m_lastSeen));
    json["identity"] = m_identity.toJson();
    json["online"] = true;
    return json;
}

Json devicesToJson(const AgentDeviceList &devices)
{
    Json array = Json::array();
    for (const AgentDevice &device : devices)
        array.push_back(device.toJson());
    return array;
}

} // namespace brenvo
