#pragma once

#include "models/agent_device.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace brenvo {

// Asks a host on the inverter port who it is: one register read, never a write. Holds no
// state; every probe has its own connection and buffer.
class GivEnergyIdentityProbe {
public:
    // Connects within `timeout`, then waits at most `timeout` + 2 s for an answer. Never fails:
    // anything but a valid identity gives none, and the connection is always closed.
    static QCoro::Task<std::optional<AgentDeviceIdentity>> probe(QString host, int port,
                                                                 std::chrono::milliseconds timeout);
};

// Whether a TCP connection to the port can be made within `timeout`; closed at once, unused.
QCoro::Task<bool> defaultPortProbe(QString host, int port, std::chrono::milliseconds timeout);

} // namespace brenvo
