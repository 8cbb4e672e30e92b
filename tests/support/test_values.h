/*
 * Helpers that turn a JSON string into a QString and build a sample device record.
 */
#pragma once

#include "common/json.h"
#include "models/agent_device.h"

#include <QString>

// Small values that many tests need.
inline QString str(const brenvo::Json &value)
{
    return QString::fromStdString(value.get<std::string>());
}

inline brenvo::AgentDevice sampleDevice(const QString &host,
                                        const QString &displayName = QStringLiteral("GivEnergy Hybrid Gen 3+"))
{
    // The second field keeps the first three dot-separated parts of the host, so a host a.b.c.d
    // gives a.b.c.
    return brenvo::AgentDevice(host, host.section(QLatin1Char('.'), 0, 2), std::chrono::system_clock::now(),
                               {displayName, QStringLiteral("AB12CD34EF"), 0x2201, QStringLiteral("D0.009-A0.449")});
}
