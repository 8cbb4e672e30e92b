/*
 * Tests for the inverter frame helpers: building the fixed identity request and its CRC, parsing
 * an identity answer into display name, serial and firmware, mapping type codes to model names,
 * and cutting whole frames out of a byte stream. The local `answer` helper lays out an identity
 * reply the way the parser reads it, with defaults that parse. This lets each row in
 * `identities_data` change a single field and show which fields the parser accepts or rejects.
 */
#include "services/givenergy_frames.h"

#include <QTest>

using namespace brenvo;
using namespace brenvo::givenergy;

namespace {

// An answer laid out as the probe reads it.
QByteArray answer(const QByteArray &serial = "SA1234G567", quint16 type = 0x2201, quint16 dsp = 9, quint16 arm = 449,
                  int first = 0, int count = 60, char unit = 1, char function = 3)
{
    // The fixed leading fields come first, then a fixed byte and the caller's function code, so
    // rows can vary the function.
    QByteArray payload = QByteArray("AB1234G567") + QByteArray(8, '\0');
    payload.append(char(0x11));
    payload.append(function);
    // The serial is cut to ten bytes and padded with zero bytes, so the field always takes exactly
    // ten bytes whatever the row passes.
    QByteArray field = serial.left(10);
    field.append(QByteArray(10 - field.size(), '\0'));
    payload.append(field);
    // Registers are written big-endian, high byte first.
    const auto word = [&payload](int v) {
        payload.append(char((v >> 8) & 0xFF));
        payload.append(char(v & 0xFF));
    };
    word(first);
    word(count);
    for (int i = 0; i < count; ++i)
        word(i == 0 ? type : i == 19 ? dsp : i == 21 ? arm : 0);
    // After the trailing zero bytes the payload is wrapped by the frame builder. Byte 6 of the
    // finished frame is then overwritten with the unit, so rows can test unit values other than
    // the default.
    payload.append(QByteArray(2, '\0'));
    QByteArray frame = _buildGivEnergyFrame(payload);
    frame[6] = unit;
    return frame;
}

} // namespace

class TestGivEnergyFrames : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void requestIsExactly34Bytes()
    {
        // The whole request is compared byte for byte, so a change to any fixed field or to the
        // length fails here.
        QCOMPARE(identityRequest().toHex(' '),
                 QByteArray("59 59 00 01 00 1c 01 02 41 42 31 32 33 34 47 35 36 37 00 00 00 00 00 00 00 08 11 03 00 00 00 3c 47 4b"));
        // The CRC of the six bytes is 0x4B47, and the request above ends with its low byte then
        // its high byte (47 4b).
        QCOMPARE(_crcModbus(QByteArray::fromHex("11030000003c")), quint16(0x4B47));
    }

    void identities_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<QString>("name"); // empty: no identity
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("firmware");
        QTest::newRow("gen 3+") << answer() << "GivEnergy Hybrid Gen 3+" << "SA1234G567" << "D0.009-A0.449";
        // Both function codes 3 and 4 are accepted, and so are units 0 and 1, while unit 2 is
        // rejected.
        QTest::newRow("function 4") << answer("SA1234G567", 0x2201, 9, 449, 0, 60, 1, 4) << "GivEnergy Hybrid Gen 3+"
                                    << "SA1234G567" << "D0.009-A0.449";
        QTest::newRow("unit 0") << answer("SA1234G567", 0x2201, 9, 449, 0, 60, 0) << "GivEnergy Hybrid Gen 3+"
                                << "SA1234G567" << "D0.009-A0.449";
        QTest::newRow("unit 2") << answer("SA1234G567", 0x2201, 9, 449, 0, 60, 2) << "" << "" << "";
        // For type 0x2001 the generation comes from the ARM firmware: 449 gives Gen 1, 302 gives
        // Gen 3, and 815 and 912 give Gen 2. Firmware is written D0.<dsp>-A0.<arm>, padded to
        // three digits (1 gives 001).
        QTest::newRow("hybrid arm 449") << answer("CE1234G567", 0x2001, 449, 449) << "GivEnergy Hybrid Gen 1" << "CE1234G567"
                                        << "D0.449-A0.449";
        QTest::newRow("hybrid arm 302") << answer("CE1234G567", 0x2001, 1, 302) << "GivEnergy Hybrid Gen 3" << "CE1234G567"
                                        << "D0.001-A0.302";
        QTest::newRow("hybrid arm 815") << answer("CE1234G567", 0x2001, 1, 815) << "GivEnergy Hybrid Gen 2" << "CE1234G567"
                                        << "D0.001-A0.815";
        QTest::newRow("hybrid arm 912") << answer("CE1234G567", 0x2001, 1, 912) << "GivEnergy Hybrid Gen 2" << "CE1234G567"
                                        << "D0.001-A0.912";
        // Four- and five-digit firmware numbers are printed in full, so three digits is a minimum
        // width, not a cap.
        QTest::newRow("gen 4") << answer("SA1234G567", 0x8301, 1234, 12345) << "GivEnergy Hybrid Gen 4" << "SA1234G567"
                               << "D0.1234-A0.12345";
        // A type below 0x1000, or one whose top hex digit is a letter, falls back to the generic
        // name.
        QTest::newRow("below 0x1000") << answer("SA1234G567", 0x0fff) << "GivEnergy inverter" << "SA1234G567" << "D0.009-A0.449";
        QTest::newRow("hex letter family") << answer("SA1234G567", 0xA001) << "GivEnergy inverter" << "SA1234G567" << "D0.009-A0.449";
        // Zero bytes and outer blanks are dropped before the check, so the ten-byte field then
        // holds fewer than ten characters.
        QTest::newRow("zero byte inside") << answer(QByteArray("SA12\0" "34G56", 10)) << "" << "" << "";
        // The serial must be exactly ten letters or digits; blanks, hyphens and short values are
        // all rejected.
        QTest::newRow("leading blanks") << answer(QByteArray("  SA1234G5", 10)) << "" << "" << "";
        QTest::newRow("short serial") << answer("SA1234") << "" << "" << "";
        QTest::newRow("hyphen inside") << answer("SA1234-567") << "" << "" << "";
        QTest::newRow("blank inside") << answer("SA1234 567") << "" << "" << "";
        // The answer must start at register 0 and carry 60 registers, and a frame cut to 100 bytes
        // is rejected.
        QTest::newRow("first register 1") << answer("SA1234G567", 0x2201, 9, 449, 1) << "" << "" << "";
        QTest::newRow("59 registers") << answer("SA1234G567", 0x2201, 9, 449, 0, 59) << "" << "" << "";
        QTest::newRow("truncated") << answer().left(100) << "" << "" << "";
    }
    void identities()
    {
        QFETCH(QByteArray, frame);
        QFETCH(QString, name);
        QFETCH(QString, serial);
        QFETCH(QString, firmware);
        const auto identity = _parseInverterIdentity(frame);
        QCOMPARE(identity.has_value(), !name.isEmpty());
        if (!identity)
            return;
        QCOMPARE(identity->displayName, name);
        QCOMPARE(identity->serial, serial);
        QCOMPARE(identity->firmware, firmware);
    }

    void modelNames_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");
        // Each family maps to a fixed name, and 0x9001 and 0x0201 get the generic fallback.
        const QList<std::pair<int, const char *>> rows = {
            {0x2101, "GivEnergy Polar hybrid inverter"}, {0x2301, "GivEnergy PV inverter"},
            {0x3001, "GivEnergy AC coupled inverter"}, {0x4001, "GivEnergy 3-phase hybrid inverter"},
            {0x4101, "GivEnergy Commercial all-in-one"}, {0x5001, "GivEnergy Energy management system"},
            {0x5101, "GivEnergy Commercial energy management system"}, {0x6001, "GivEnergy 3-phase AC coupled inverter"},
            {0x7001, "GivEnergy Gateway"}, {0x8001, "GivEnergy All-in-one"}, {0x8101, "GivEnergy HV hybrid inverter"},
            {0x8201, "GivEnergy All-in-one hybrid"}, {0x9001, "GivEnergy inverter"}, {0x0201, "GivEnergy inverter"}};
        for (const auto &[type, name] : rows)
            QTest::addRow("%04x", type) << type << QString::fromLatin1(name);
    }
    void modelNames()
    {
        QFETCH(int, type);
        QFETCH(QString, name);
        // The same ARM firmware is passed for every row, so only the type decides the name here.
        QCOMPARE(_inverterModelName(quint16(type), 449), name);
    }

    void framesAreCutFromAnyStream()
    {
        const QByteArray frame = answer();
        // Stray bytes first, then the frame in small pieces.
        QByteArray buffer("\x01\x02\x03", 3);
        std::optional<QByteArray> cut;
        for (qsizetype at = 0; at < frame.size() && !cut; at += 7) {
            buffer += frame.mid(at, 7);
            cut = _takeGivEnergyFrame(buffer);
        }
        QVERIFY(cut);
        QCOMPARE(*cut, frame);
        QVERIFY(buffer.isEmpty());

        QByteArray noise(50, '\x42');
        QVERIFY(!_takeGivEnergyFrame(noise));
        QVERIFY(noise.isEmpty()); // six or more bytes without a header mark are discarded
        // Fewer than six bytes are left untouched, since a header may still be completed by later
        // data.
        QByteArray few("\x42\x42\x42", 3);
        QVERIFY(!_takeGivEnergyFrame(few));
        QCOMPARE(few.size(), 3);
    }
};

QTEST_GUILESS_MAIN(TestGivEnergyFrames)
#include "test_givenergy_frames.moc"
