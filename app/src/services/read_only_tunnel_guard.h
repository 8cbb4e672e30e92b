#pragma once

#include <QByteArray>

namespace brenvo {

struct TunnelFilterResult {
    QByteArray bytes;      // to write to the device now, in the order received
    bool blocked = false;  // this call dropped at least one write frame
};

// Keeps Modbus writes away from an inverter while a session is read-only. Frames are
// reassembled across chunks so that a write cannot get through in pieces; no byte of a frame
// is released before the whole frame has been judged.
class ReadOnlyTunnelGuard {
public:
    static constexpr int kMaxFrameSize = 4096;

    TunnelFilterResult filter(const QByteArray &bytes, bool readOnly);
    void reset() { m_pending.clear(); }
    qsizetype pendingSize() const { return m_pending.size(); }

    static qsizetype _indexOfHeader(const QByteArray &bytes, qsizetype from = 0);
    static bool _isWriteFrame(const char *frame, qsizetype size);

private:
    QByteArray m_pending;
};

} // namespace brenvo
