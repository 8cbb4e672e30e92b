#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>

namespace brenvo {

using TimePoint = std::chrono::system_clock::time_point;

// The one format every timestamp the agent writes uses: UTC, milliseconds, three more digits
// when the microseconds are not zero, and a final "Z" (2025-03-01T09:15:02.123456Z).
QString utcTimeText(TimePoint time);

// Reads an ISO 8601 date-time; a text without a zone designator is local time.
std::optional<TimePoint> parseIsoTime(const QString &text);

QDateTime toLocalDateTime(TimePoint time);
TimePoint fromDateTime(const QDateTime &time);

} // namespace brenvo
