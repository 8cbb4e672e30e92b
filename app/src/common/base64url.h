#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace brenvo {

// URL-safe alphabet, every trailing "=" removed.
QString base64UrlEncode(const QByteArray &bytes);

// Re-pads to a multiple of four, then decodes strictly; empty when the text is not base64url.
std::optional<QByteArray> base64UrlDecode(const QString &text);

} // namespace brenvo
