/*
 * Builds and parses the framed register messages used to identify an inverter over TCP. A fixed
 * register-read command with its CRC is wrapped in a frame header to make the identity request.
 * Incoming bytes collect in a buffer, from which whole frames are cut one at a time. A frame is
 * then parsed into a serial string and a list of 16-bit registers. The inverter-identity parser
 * checks that result and turns it into a model name, serial, device type and firmware summary.
 * Every multi-byte field is big-endian except the CRC.
 */
#include "givenergy_frames.h"

#include <QHash>

namespace brenvo::givenergy {

namespace {

// Each frame starts with two of this byte; the splitter searches for that pair.
constexpr char kMark = 0x59;

// Reads a big-endian 16-bit value; the caller must make sure index at + 1 exists.
quint16 word(const QByteArray &bytes, qsizetype at)
{
    return quint16(quint8(bytes[at]) << 8 | quint8(bytes[at + 1]));
}

void appendWord(QByteArray &bytes, quint16 value)
{
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xFF));
}

} // namespace

// The reflected CRC-16 used by Modbus: it starts at 0xFFFF and uses polynomial 0xA001, one bit at
// a time. Empty input returns 0xFFFF.
quint16 _crcModbus(const QByteArray &bytes)
{
    quint16 crc = 0xFFFF;
    for (const char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

QByteArray _buildTransparentRequest(quint8 functionCode, quint16 firstRegister, quint16 count)
{
    QByteArray payload("AB1234G567");
    payload.append(QByteArray::fromHex("0000000000000008"));
    QByteArray command;
    command.append(char(0x11));
    command.append(char(functionCode));
    appendWord(command, firstRegister);
    appendWord(command, count);
    const quint16 crc = _crcModbus(command);
    // The CRC goes low byte first, unlike every other word built here.
    command.append(char(crc & 0xFF));
    command.append(char(crc >> 8));
    return payload + command;
}

// The length word counts the payload plus the two bytes after it. For the identity request the
// payload is 10 + 8 + 8 = 26 bytes, so the length is 28 and the whole frame is 34 bytes, which is
// the length plus 6 as the splitter expects.
QByteArray _buildGivEnergyFrame(const QByteArray &payload)
{
    QByteArray frame;
    frame.append(kMark);
    frame.append(kMark);
    appendWord(frame, 1);
    appendWord(frame, quint16(payload.size() + 2));
    frame.append(char(0x01)); // unit id
    frame.append(char(0x02)); // transparent request
    frame.append(payload);
    return frame;
}

QByteArray identityRequest()
{
    // Built once and reused. It reads 60 registers from register 0, which is exactly what
    // _parseInverterIdentity later requires.
    static const QByteArray request = _buildGivEnergyFrame(_buildTransparentRequest(3, 0, 60));
    return request;
}

// Drops any bytes before the first mark pair and clears the whole buffer if no pair exists. An
// incomplete frame stays in the buffer for a later call. For example, 3 stray bytes followed by a
// complete 34-byte frame give that frame and leave the buffer empty.
std::optional<QByteArray> _takeGivEnergyFrame(QByteArray &buffer)
{
    if (buffer.size() < 6)
        return std::nullopt;
    qsizetype start = -1;
    for (qsizetype i = 0; i + 1 < buffer.size(); ++i) {
        if (buffer[i] == kMark && buffer[i + 1] == kMark) {
            start = i;
            break;
        }
    }
    if (start < 0) {
        buffer.clear();
        return std::nullopt;
    }
    buffer.remove(0, start);
    if (buffer.size() < 6)
        return std::nullopt;
    const qsizetype length = word(buffer, 4) + 6;
    if (buffer.size() < length)
        return std::nullopt;
    QByteArray frame = buffer.left(length);
    buffer.remove(0, length);
    return frame;
}

// Every offset is checked before it is read, and a frame too short at any step gives no result.
// Bytes 28–37 hold the serial (zero bytes skipped, then trimmed), bytes 38–41 the base register
// and count, and the registers start at byte 42.
std::optional<_GivEnergyRegisterResponse> _parseGivEnergyRegisters(const QByteArray &frame)
{
    if (frame.size() < 8 || frame[0] != kMark || frame[1] != kMark)
        return std::nullopt;
    if (frame.size() < word(frame, 4) + 6)
        return std::nullopt;
    if ((frame[6] != 0 && frame[6] != 1) || frame[7] != 2 || frame.size() < 28)
        return std::nullopt;
    if (frame[27] != 3 && frame[27] != 4)
        return std::nullopt;
    if (frame.size() < 38)
        return std::nullopt;
    _GivEnergyRegisterResponse response;
    for (qsizetype i = 28; i < 38; ++i) {
        if (frame[i] != 0)
            response.inverterSerial.append(QChar(char16_t(quint8(frame[i]))));
    }
    response.inverterSerial = response.inverterSerial.trimmed();
    if (frame.size() < 42)
        return std::nullopt;
    response.baseRegister = word(frame, 38);
    const int count = word(frame, 40);
    // For example, a count of 60 needs at least 42 + 120 = 162 bytes.
    if (frame.size() < 42 + 2 * count)
        return std::nullopt;
    response.registers.reserve(count);
    for (int i = 0; i < count; ++i)
        response.registers.append(word(frame, 42 + 2 * i));
    return response;
}

std::optional<AgentDeviceIdentity> _parseInverterIdentity(const QByteArray &frame)
{
    const auto response = _parseGivEnergyRegisters(frame);
    if (!response || response->baseRegister != 0 || response->registers.size() < 60)
        return std::nullopt;
    const QString &serial = response->inverterSerial;
    // The serial must be exactly 10 ASCII letters or digits; anything else is rejected.
    if (serial.size() != 10)
        return std::nullopt;
    for (const QChar c : serial) {
        if (!(c >= QLatin1Char('0') && c <= QLatin1Char('9')) && !(c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            && !(c >= QLatin1Char('a') && c <= QLatin1Char('z')))
            return std::nullopt;
    }
    const quint16 type = response->registers[0];
    const quint16 dsp = response->registers[19];
    const quint16 arm = response->registers[21];
    return AgentDeviceIdentity{_inverterModelName(type, arm), serial, type, _firmwareSummary(dsp, arm)};
}

// Uses the hundreds of the firmware value: 912 gives 9 and so 2, 301 gives 3, and any other
// hundreds give 1.
int _legacyHybridGeneration(quint16 armFirmware)
{
    switch (armFirmware / 100) {
    case 3:
        return 3;
    case 8:
    case 9:
        return 2;
    default:
        return 1;
    }
}

QString _inverterModelName(quint16 deviceType, quint16 armFirmware)
{
    static const QHash<QString, QString> families = {
        {QStringLiteral("21"), QStringLiteral("GivEnergy Polar hybrid inverter")},
        {QStringLiteral("22"), QStringLiteral("GivEnergy Hybrid Gen 3+")},
        {QStringLiteral("23"), QStringLiteral("GivEnergy PV inverter")},
        {QStringLiteral("30"), QStringLiteral("GivEnergy AC coupled inverter")},
        {QStringLiteral("40"), QStringLiteral("GivEnergy 3-phase hybrid inverter")},
        {QStringLiteral("41"), QStringLiteral("GivEnergy Commercial all-in-one")},
        {QStringLiteral("50"), QStringLiteral("GivEnergy Energy management system")},
        {QStringLiteral("51"), QStringLiteral("GivEnergy Commercial energy management system")},
        {QStringLiteral("60"), QStringLiteral("GivEnergy 3-phase AC coupled inverter")},
        {QStringLiteral("70"), QStringLiteral("GivEnergy Gateway")},
        {QStringLiteral("80"), QStringLiteral("GivEnergy All-in-one")},
        {QStringLiteral("81"), QStringLiteral("GivEnergy HV hybrid inverter")},
        {QStringLiteral("82"), QStringLiteral("GivEnergy All-in-one hybrid")},
        {QStringLiteral("83"), QStringLiteral("GivEnergy Hybrid Gen 4")},
    };
    // The family is the first two hex digits of the type padded to four. 0x2001 becomes "2001", so
    // family "20" takes the legacy path; 0x0020 becomes "0020", so "00" falls back to the generic
    // name.
    const QString family = QStringLiteral("%1").arg(deviceType, 4, 16, QLatin1Char('0')).left(2);
    if (family == QStringLiteral("20"))
        return QStringLiteral("GivEnergy Hybrid Gen ") + QString::number(_legacyHybridGeneration(armFirmware));
    return families.value(family, QStringLiteral("GivEnergy inverter"));
}

QString _firmwareSummary(quint16 dsp, quint16 arm)
{
    // Zero-pads each value to three digits: dsp 5 and arm 449 give "D0.005-A0.449". Values of 1000
    // or more print in full.
    return QStringLiteral("D0.%1-A0.%2").arg(dsp, 3, 10, QLatin1Char('0')).arg(arm, 3, 10, QLatin1Char('0'));
}

} // namespace brenvo::givenergy
