/*
 * Answers inverter requests arriving over TCP. Each accepted connection gets its own byte buffer,
 * and every readyRead pulls out as many complete frames as the shared GivEnergy framing helper can
 * find, handing each to handleFrame. handleFrame reports every frame, then answers only
 * transparent ones: reads (codes 3 and 4) get a reply built by registerAnswer, and writes get
 * their own request echoed back. The profile's stray bytes and piece size shape how the reply is
 * written. Nothing is accepted until listen() has been called.
 */
#include "simulated_inverter.h"

#include "services/givenergy_frames.h"

#include <QTcpSocket>

using namespace brenvo;

namespace {

// Reads a big-endian 16-bit value at `at`; the caller must make sure `at + 1` is inside `bytes`.
quint16 word(const QByteArray &bytes, qsizetype at)
{
    return quint16(quint8(bytes[at]) << 8 | quint8(bytes[at + 1]));
}

void appendWord(QByteArray &bytes, quint16 value)
{
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xFF));
}

// Treats the standard Modbus write function codes as writes: single and multiple coils, single and
// multiple registers, mask write, and read/write multiple.
bool isWriteCode(int code)
{
    return code == 5 || code == 6 || code == 15 || code == 16 || code == 22 || code == 23;
}

} // namespace

SimulatedInverter::SimulatedInverter(InverterProfile profile, std::function<void(const QString &)> report, QObject *parent)
    : QObject(parent)
    , m_profile(std::move(profile))
    , m_report(std::move(report))
{
    QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            // Each connection owns its own buffer, kept alive by the lambda's copy of the shared
            // pointer, so a partial frame stays there until the rest arrives.
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                buffer->append(socket->readAll());
                // Loops because a single read can carry several frames; it stops when only an
                // incomplete frame, or nothing, remains.
                while (const auto frame = givenergy::_takeGivEnergyFrame(*buffer))
                    handleFrame(socket, *frame);
            });
        }
    });
}

bool SimulatedInverter::listen()
{
    return m_server.listen(QHostAddress(m_profile.address), m_profile.port);
}

void SimulatedInverter::handleFrame(QTcpSocket *socket, const QByteArray &frame)
{
    // A frame counts as transparent only when it has at least 28 bytes and byte 7 is 2; the
    // function code is then byte 27, and -1 otherwise.
    const bool transparent = frame.size() >= 28 && frame[7] == 2;
    const int code = transparent ? quint8(frame[27]) : -1;
    const bool write = transparent && isWriteCode(code);
    m_report(m_profile.address + (write ? QStringLiteral(" WRITE ") : QStringLiteral(" RX ")) + QString::fromLatin1(frame.toHex(' ')));
    // Silent profiles and non-transparent frames are still reported above, but get no answer.
    if (m_profile.silent || !transparent)
        return;

    QByteArray answer;
    if (code == 3 || code == 4) {
        answer = registerAnswer(frame);
    } else if (write) {
        answer = frame; // acknowledged by echoing the request, as an adapter does for a single write
    } else {
        return;
    }
    if (m_profile.strayBytes)
        socket->write(QByteArray::fromHex("00 13 37 42"));
    // A piece size of zero or less writes the whole answer at once.
    if (m_profile.pieceSize <= 0) {
        socket->write(answer);
        return;
    }
    // For example, with pieceSize 10 a 25-byte answer goes out as 10, 10 and 5 bytes, each flushed
    // before the next is queued.
    for (qsizetype at = 0; at < answer.size(); at += m_profile.pieceSize) {
        socket->write(answer.mid(at, m_profile.pieceSize));
        socket->flush();
    }
}

QByteArray SimulatedInverter::registerAnswer(const QByteArray &request) const
{
    // Requests shorter than 32 bytes carry no register range, so the answer starts at register 0
    // and asks for 60.
    const quint16 first = request.size() >= 32 ? word(request, 28) : 0;
    const quint16 asked = request.size() >= 32 ? word(request, 30) : 60;
    // The answer never holds more than 60 registers or the profile's limit; for example, asking
    // for 100 with registerLimit 40 gives 40.
    const int count = std::min<int>({int(asked), 60, m_profile.registerLimit});

    // Bytes 8 through 25 of the request.
    QByteArray payload = request.mid(8, 18);         // adapter serial and fixed field, echoed
    payload.append(char(0x11));                       // inverter address
    payload.append(request[27]);                      // function code
    // The serial is cut or zero-padded to exactly 10 bytes.
    QByteArray serial = m_profile.serial.toLatin1().left(10);
    serial.append(QByteArray(10 - serial.size(), '\0'));
    payload.append(serial);
    // The offset changes only the first register the answer claims; the values below are still
    // looked up from the requested register.
    appendWord(payload, quint16(first + m_profile.firstRegisterOffset));
    appendWord(payload, quint16(count));
    for (int i = 0; i < count; ++i) {
        const int reg = first + i;
        quint16 value = 0;
        // Only function 3 answers carry values: register 0 holds the device type, 19 the DSP
        // firmware and 21 the ARM firmware. Every other register, and every register of a function
        // 4 answer, is zero.
        if (request[27] == 3) {
            if (reg == 0)
                value = m_profile.deviceType;
            else if (reg == 19)
                value = m_profile.dspFirmware;
            else if (reg == 21)
                value = m_profile.armFirmware;
        }
        appendWord(payload, value);
    }
    // The CRC covers the payload from byte 18 on, starting at the inverter address, and is
    // appended low byte first.
    const quint16 crc = givenergy::_crcModbus(payload.mid(18));
    payload.append(char(crc & 0xFF));
    payload.append(char(crc >> 8));
    QByteArray frame = givenergy::_buildGivEnergyFrame(payload);
    return frame;
}
