#pragma once

#include <QByteArray>

// Frames of the inverters' local protocol, as the read-only guard reads them.
inline QByteArray givFrame(int length, char functionId, char functionCode, char fill = 0x11)
{
    QByteArray frame(length + 6, fill);
    frame[0] = 0x59;
    frame[1] = 0x59;
    frame[2] = 0x00;
    frame[3] = 0x01;
    frame[4] = char((length >> 8) & 0xFF);
    frame[5] = char(length & 0xFF);
    frame[6] = 0x01;
    frame[7] = functionId;
    if (frame.size() > 27)
        frame[27] = functionCode;
    return frame;
}

inline QByteArray readFrame() { return givFrame(28, 2, 3); }
inline QByteArray writeFrame(char code = 6) { return givFrame(28, 2, code); }
