/*
 * Checks the time text helpers and the device model. UTC timestamps are written with millisecond
 * or microsecond precision and read back to the exact microsecond, and ISO parsing handles
 * offsets, zone-less local times and date-only text. The device tests pin the key order and values
 * of its JSON, the conversion of lastSeen to UTC, and that copyWith replaces identity, time and
 * subnet while keeping the id and leaving the source untouched.
 */
#include "common/time_text.h"
#include "models/agent_device.h"
#include "models/agent_session.h"

#include <QTest>

using namespace brenvo;
using namespace std::chrono;

namespace {

// Built from civil fields with std::chrono calendar types, so expected values never depend on the
// machine's time zone.
TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int micros)
{
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros};
}

AgentDevice sampleDevice(const QString &host, TimePoint seen)
{
    return AgentDevice(host, QStringLiteral("192.168.1"), seen,
                       {QStringLiteral("GivEnergy Hybrid Gen 3+"), QStringLiteral("AB12CD34EF"), 0x2201,
                        QStringLiteral("D0.009-A0.449")});
}

} // namespace

class TestModels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void timeText_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("expected");
        const auto at = [](TimePoint t) { return qint64(duration_cast<microseconds>(t.time_since_epoch()).count()); };
        // Whole milliseconds print three fraction digits and anything finer prints six, so 123000
        // µs gives ".123" while 123456 µs gives ".123456".
        QTest::newRow("whole milliseconds") << at(utc(2025, 3, 1, 9, 15, 2, 123000)) << "2025-03-01T09:15:02.123Z";
        QTest::newRow("microseconds") << at(utc(2025, 3, 1, 9, 15, 2, 123456)) << "2025-03-01T09:15:02.123456Z";
        QTest::newRow("zero fraction") << at(utc(2024, 12, 31, 23, 59, 59, 0)) << "2024-12-31T23:59:59.000Z";
        // Seven microseconds is below one millisecond, yet it still switches to six digits,
        // ".000007", instead of rounding to ".000".
        QTest::newRow("micros below a millisecond") << at(utc(2024, 1, 2, 3, 4, 5, 7)) << "2024-01-02T03:04:05.000007Z";
    }
    void timeText()
    {
        QFETCH(qint64, micros);
        QFETCH(QString, expected);
        // The same text is parsed back, so both formats must round-trip to the exact microsecond
        // value.
        QCOMPARE(utcTimeText(TimePoint{microseconds{micros}}), expected);
        // What we write, we read back to the microsecond.
        QCOMPARE(brenvo::parseIsoTime(expected), std::optional<TimePoint>(TimePoint{microseconds{micros}}));
    }

    void parseIsoTime_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("utc") << "2024-05-01T09:30:00.123456Z" << true;
        QTest::newRow("offset") << "2024-05-01T10:30:00+01:00" << true;
        // Zone-less and date-only text are accepted, so only invalid calendar fields, non-dates
        // and empty text fail.
        QTest::newRow("local") << "2024-05-01T09:30:00" << true;
        QTest::newRow("date only") << "2024-05-01" << true;
        QTest::newRow("garbage") << "yesterday" << false;
        QTest::newRow("bad month") << "2024-13-01T00:00:00Z" << false;
        QTest::newRow("empty") << "" << false;
    }
    void parseIsoTime()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(brenvo::parseIsoTime(text).has_value(), valid);
    }

    void offsetsAndZones()
    {
        // An offset of +01:00 is applied when parsing, so the two texts name the same instant and
        // compare equal.
        QCOMPARE(brenvo::parseIsoTime(QStringLiteral("2024-05-01T10:30:00+01:00")),
                 brenvo::parseIsoTime(QStringLiteral("2024-05-01T09:30:00Z")));
        // No zone designator: local time.
        const auto local = brenvo::parseIsoTime(QStringLiteral("2024-05-01T09:30:00"));
        // Text without a zone designator is taken as local time, so converting back to local keeps
        // 09:30.
        QCOMPARE(toLocalDateTime(*local).time(), QTime(9, 30));
    }

    void deviceJsonKeysInOrder()
    {
        const AgentDevice device = sampleDevice(QStringLiteral("192.168.1.23"), utc(2025, 3, 1, 9, 15, 2, 123456));
        // Port 8899, kind "inverter" and online true are not passed in, so they come from the
        // model; id is host, ":" and port; modelCode 0x2201 is written in decimal as 8705.
        QCOMPARE(QString::fromStdString(device.toJson().dump()),
                 QStringLiteral(R"({"id":"192.168.1.23:8899","host":"192.168.1.23","port":8899,"kind":"inverter",)"
                                R"("label":"GivEnergy Hybrid Gen 3+","subnet":"192.168.1","lastSeen":"2025-03-01T09:15:02.123456Z",)"
                                R"("identity":{"displayName":"GivEnergy Hybrid Gen 3+","serial":"AB12CD34EF",)"
                                R"("modelCode":8705,"firmware":"D0.009-A0.449"},"online":true})"));
        // id and endpoint are the same host:port text.
        QCOMPARE(device.id(), device.endpoint());
    }

    void lastSeenIsWrittenInUtc()
    {
        // 09:15 in a zone one hour ahead of UTC is 08:15Z.
        qputenv("TZ", "Europe/Paris");
        // The local time is built after TZ is set, so fromDateTime reads it in that zone.
        const QDateTime local(QDate(2025, 1, 15), QTime(9, 15), Qt::LocalTime);
        const AgentDevice device = sampleDevice(QStringLiteral("10.0.0.2"), fromDateTime(local));
        QCOMPARE(QString::fromStdString(device.toJson()["lastSeen"].get<std::string>()),
                 QStringLiteral("2025-01-15T08:15:00.000Z"));
        qunsetenv("TZ");
    }

    void copyWithKeepsWhereReplacesWhat()
    {
        const AgentDevice device = sampleDevice(QStringLiteral("10.0.0.2"), utc(2025, 1, 1, 0, 0, 0, 0));
        const AgentDevice copy = device.copyWith({QStringLiteral("GivEnergy PV inverter"), QStringLiteral("ZZ99ZZ99ZZ"), 0x2301,
                                                  QStringLiteral("D0.001-A0.002")},
                                                 utc(2025, 2, 1, 0, 0, 0, 0), QStringLiteral("10.0.0"));
        // Only identity, time and subnet are replaced: the id, from host and port, stays the same.
        QCOMPARE(copy.id(), device.id());
        QCOMPARE(copy.identity().serial, QStringLiteral("ZZ99ZZ99ZZ"));
        QCOMPARE(copy.subnet(), QStringLiteral("10.0.0"));
        // The source device still has its old serial, so copyWith returns a new value and does not
        // change the one it was called on.
        QCOMPARE(device.identity().serial, QStringLiteral("AB12CD34EF"));
    }
};

QTEST_GUILESS_MAIN(TestModels)
#include "test_models.moc"
