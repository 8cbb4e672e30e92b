/*
 * Filters a byte stream bound for an inverter. In read-only mode it buffers the input, cuts it
 * into frames at a two-byte header mark, and passes on non-write frames and any bytes between
 * frames while dropping write frames. Bytes that might begin or belong to an unfinished frame stay
 * pending for a later call. Turning read-only off flushes them first, in order.
 */
#include "read_only_tunnel_guard.h"

#include <utility>

namespace brenvo {

namespace {
constexpr char kMark = 0x59;
constexpr int kHeaderSize = 8;

bool isWriteFunctionCode(unsigned char code)
{
    switch (code) {
    case 5:  // Write Single Coil
    case 6:  // Write Single Register
    case 15: // Write Multiple Coils
    case 16: // Write Multiple Registers
    case 22: // Mask Write Register
    case 23: // Read/Write Multiple Registers
        return true;
    default:
        return false;
    }
}
} // namespace

qsizetype ReadOnlyTunnelGuard::_indexOfHeader(const QByteArray &bytes, qsizetype from)
{
    // Stops one byte short of the end, because a header needs two mark bytes.
    for (qsizetype i = from; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == kMark && bytes[i + 1] == kMark)
            return i;
    }
    return -1;
}

bool ReadOnlyTunnelGuard::_isWriteFrame(const char *frame, qsizetype size)
{
    // Byte 7 must be 2, and byte 27 holds the function code. A frame shorter than 28 bytes is
    // never treated as a write.
    return size >= 28 && frame[7] == 2 && isWriteFunctionCode(static_cast<unsigned char>(frame[27]));
}

TunnelFilterResult ReadOnlyTunnelGuard::filter(const QByteArray &bytes, bool readOnly)
{
    TunnelFilterResult result;
    if (!readOnly) {
        result.bytes = std::exchange(m_pending, {});
        result.bytes.append(bytes);
        return result;
    }

    m_pending += bytes;
    // One pass: `start` walks forward over what has been judged; the rest stays pending.
    qsizetype start = 0;
    const qsizetype size = m_pending.size();
    const char *data = m_pending.constData();
    result.bytes.reserve(size);
    while (start < size) {
        const qsizetype header = _indexOfHeader(m_pending, start);
        if (header < 0) {
            // A lone trailing mark could be the first half of a header split across chunks, so it
            // is held back.
            const qsizetype keep = data[size - 1] == kMark ? 1 : 0;
            result.bytes.append(data + start, size - start - keep);
            start = size - keep;
            break;
        }
        result.bytes.append(data + start, header - start);
        start = header;
        // With fewer than 8 bytes from the mark, the length can't be read yet, so the rest waits.
        if (size - start < kHeaderSize)
            break;
        // The length is big-endian in bytes 4 and 5, and the whole frame is that plus 6: a length
        // of 28 gives 34 bytes.
        const int length = (static_cast<unsigned char>(data[start + 4]) << 8)
                         | static_cast<unsigned char>(data[start + 5]);
        // An impossible length means this was not a frame. Its two mark bytes pass through, and
        // the search resumes after them.
        if (length < 2 || length + 6 > kMaxFrameSize) {
            result.bytes.append(data + start, 2);
            start += 2;
            continue;
        }
        const qsizetype frameSize = length + 6;
        if (size - start < frameSize)
            break;
        if (_isWriteFrame(data + start, frameSize))
            result.blocked = true;
        else
            result.bytes.append(data + start, frameSize);
        start += frameSize;
    }
    // Only the judged bytes are removed, and the unjudged tail carries over to the next call.
    m_pending.remove(0, start);
    return result;
}

} // namespace brenvo
