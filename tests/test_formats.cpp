/*
 * Qt data-driven tests fix the exact text that the formatting helpers produce for byte sizes,
 * remaining time, access codes, model names, tunnel labels, local times and dates, and update
 * messages. Each `_data` slot declares named columns and adds rows. QTest then runs the slot of
 * the same name once per row, and that slot fetches the columns by name and compares the helper's
 * output with the expected text.
 */
#include "formats.h"

#include <QTest>

using namespace brenvo;
using namespace brenvo::formats;

class TestFormats : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void bytes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        // Values below 1024 are printed as a plain count of bytes. From 1024 up they are shown in
        // KiB with one decimal, so 1280/1024 = 1.25 shows as 1.3 and 1126/1024 ≈ 1.0996 shows as
        // 1.1. Also, 1048575 stays in KiB as 1024.0 because it is one short of 1048576, and 5 GiB
        // is expected as 5120.0 MiB, so no unit above MiB is expected.
        const QList<std::pair<qint64, const char *>> rows = {
            {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1280, "1.3 KiB"}, {1536, "1.5 KiB"},
            {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"}, {5LL << 30, "5120.0 MiB"}, {1126, "1.1 KiB"}};
        for (const auto &[bytes, text] : rows)
            QTest::addRow("%lld", bytes) << bytes << QString::fromLatin1(text);
    }
    void bytes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(_formatBytes(bytes), text);
    }

    void remaining_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        // Negative input clamps to zero and fractions are cut rather than rounded (59.9 gives 59).
        // Hours do not wrap at 24, so 360000 s = 100 h.
        QTest::newRow("negative") << -5.0 << "00:00:00";
        QTest::newRow("fraction cut") << 59.9 << "00:00:59";
        QTest::newRow("hour minute second") << 3661.5 << "01:01:01";
        QTest::newRow("hours not capped") << 360000.0 << "100:00:00";
    }
    void remaining()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(_formatRemaining(std::chrono::duration<double>(seconds)), text);
    }

    void accessCode_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("text");
        // Once blanks or dashes are removed, twelve characters are uppercased and regrouped in
        // fours. Codes of eleven or thirteen characters come back unchanged, keeping their case
        // and separators.
        QTest::newRow("grouped") << "ab12 cd34 ef56" << "AB12-CD34-EF56";
        QTest::newRow("dashes") << "ab12-cd34-ef56" << "AB12-CD34-EF56";
        QTest::newRow("eleven") << "ab12cd34ef5" << "ab12cd34ef5";
        QTest::newRow("thirteen") << "ab12-cd34-ef567" << "ab12-cd34-ef567";
    }
    void accessCode()
    {
        QFETCH(QString, code);
        QFETCH(QString, text);
        QCOMPARE(_formatAccessCode(code), text);
    }

    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        // The leading brand word is matched without regard to case and removed with the blanks
        // after it, and outer blanks are trimmed. Only the first letter of what remains is raised
        // ("inverter" gives "Inverter"); "INVERTER" and "PV" keep their case. The brand word on
        // its own is not stripped to an empty name.
        QTest::newRow("two blanks, lower case") << "givenergy  PV inverter" << "PV inverter";
        QTest::newRow("generic") << "GivEnergy inverter" << "Inverter";
        QTest::newRow("gen 3+") << " GivEnergy Hybrid Gen 3+ " << "Hybrid Gen 3+";
        QTest::newRow("word alone") << "GivEnergy" << "GivEnergy";
        QTest::newRow("Inverter") << "Inverter" << "Inverter";
        QTest::newRow("INVERTER") << "GivEnergy INVERTER" << "INVERTER";
    }
    void names()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QCOMPARE(_stripGivEnergyPrefix(name), text);
    }

    void tunnelLabel()
    {
        const AgentDevice device(QStringLiteral("192.168.1.40"), QStringLiteral("192.168.1"), std::chrono::system_clock::now(),
                                 {QStringLiteral("GivEnergy Hybrid Gen 3+"), QStringLiteral("AB12CD34EF"), 0x2201,
                                  QStringLiteral("D0.009-A0.449")});
        // The label joins the stripped model name with the device's first address and port 8899.
        QCOMPARE(_deviceTunnelLabel(device), QStringLiteral("Hybrid Gen 3+ (192.168.1.40:8899)"));
    }

    void timesAndDatesInTheLocalZone()
    {
        // TZ is set before parsing so that formatting uses a fixed +05:30 offset. So 20:05:03.999Z
        // becomes 01:35:03 on the next day, with milliseconds dropped and the date written as
        // day/month/year. TZ is unset afterwards so later tests run in the default zone.
        qputenv("TZ", "Asia/Kolkata"); // UTC+05:30, no daylight saving
        const auto utc = parseIsoTime(QStringLiteral("2025-07-04T20:05:03.999Z"));
        QCOMPARE(_formatTime(*utc), QStringLiteral("01:35:03"));
        QCOMPARE(_formatDate(*utc), QStringLiteral("05/07/2025"));
        qunsetenv("TZ");
    }

    void updateMessage()
    {
        AgentUpdateInfo update{QStringLiteral("1.0.0"), QStringLiteral("1.1.0"), QUrl(QStringLiteral("https://x/a")),
                               QStringLiteral("a.msi"), std::nullopt, std::nullopt};
        // Without a size the message ends at the download file name. Once `sizeBytes` is set, a
        // Size line formatted like `_formatBytes` is appended.
        QCOMPARE(_updateMessage(update), QStringLiteral("Version 1.1.0 is available.\nInstalled version: 1.0.0\nDownload: a.msi"));
        update.sizeBytes = 1023;
        QVERIFY(_updateMessage(update).endsWith(QStringLiteral("\nSize: 1023 B")));
    }
};

QTEST_GUILESS_MAIN(TestFormats)
#include "test_formats.moc"
