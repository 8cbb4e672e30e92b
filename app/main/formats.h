#pragma once

#include "common/time_text.h"
#include "models/agent_device.h"
#include "services/update_service.h"

#include <QDateTime>
#include <QString>

#include <chrono>

// The texts the screens show for values; fixed formats, independent of the locale.
namespace brenvo::formats {

QString _formatBytes(qint64 bytes);
QString _formatTime(const QDateTime &time);
QString _formatTime(TimePoint time);
QString _formatDate(const QDateTime &time);
QString _formatDate(TimePoint time);
QString _formatRemaining(std::chrono::duration<double> duration);
QString _formatAccessCode(const QString &code);
QString _stripGivEnergyPrefix(const QString &name);
QString _deviceTunnelLabel(const AgentDevice &device);
// The update dialog's text: one line each for the version, the installed version, the file,
// and the size and publication date when known.
QString _updateMessage(const AgentUpdateInfo &update);

} // namespace brenvo::formats
