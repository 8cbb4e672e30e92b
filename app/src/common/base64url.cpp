/*
 * Converts bytes to and from unpadded URL-safe base64, and refuses non-Latin-1 or malformed text
 * when decoding.
 */
#include "base64url.h"

namespace brenvo {

QString base64UrlEncode(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QByteArray> base64UrlDecode(const QString &text)
{
    QByteArray padded = text.toLatin1();
    if (text.size() != padded.size())
        return std::nullopt;
    // For example, a 6-character text gets (4 − 2) % 4 = 2 '=' signs, and an 8-character text gets
    // none.
    padded.append((4 - padded.size() % 4) % 4, '=');
    auto decoded = QByteArray::fromBase64Encoding(
        padded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

} // namespace brenvo
