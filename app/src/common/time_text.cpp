/*
 * Formats and parses the agent's timestamps at microsecond precision over system_clock time
 * points, and bridges to QDateTime, which holds only milliseconds.
 */
#include "time_text.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <ctime>

namespace brenvo {

QString utcTimeText(TimePoint time)
{
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<microseconds>(time.time_since_epoch());
    // floor rather than duration_cast keeps the remainder non-negative before 1970: −1 µs gives
    // the previous day and 23:59:59.999999.
    auto days = floor<std::chrono::days>(sinceEpoch);
    const year_month_day date{sys_days{days}};
    auto rest = sinceEpoch - days;
    const auto h = duration_cast<hours>(rest);
    rest -= h;
    const auto m = duration_cast<minutes>(rest);
    rest -= m;
    const auto s = duration_cast<seconds>(rest);
    rest -= s;
    // micros is in 0..999999 here.
    const auto micros = rest.count();

    QString text = QStringLiteral("%1-%2-%3T%4:%5:%6.%7")
                       .arg(int(date.year()), 4, 10, QLatin1Char('0'))
                       .arg(unsigned(date.month()), 2, 10, QLatin1Char('0'))
                       .arg(unsigned(date.day()), 2, 10, QLatin1Char('0'))
                       .arg(h.count(), 2, 10, QLatin1Char('0'))
                       .arg(m.count(), 2, 10, QLatin1Char('0'))
                       .arg(s.count(), 2, 10, QLatin1Char('0'))
                       .arg(micros / 1000, 3, 10, QLatin1Char('0'));
    // 123000 µs prints as .123, while 123456 µs prints as .123456.
    if (micros % 1000 != 0)
        text += QStringLiteral("%1").arg(micros % 1000, 3, 10, QLatin1Char('0'));
    return text + QLatin1Char('Z');
}

std::optional<TimePoint> parseIsoTime(const QString &input)
{
    // Qt reads fractions only to milliseconds, so the microseconds are taken apart first.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^\s*(\d{4}-\d{2}-\d{2})(?:[T ](\d{2}:\d{2}(?::\d{2})?)(?:[.,](\d+))?)?\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?\s*$)"));
    // The captures are: 1, the date; 2, HH:mm or HH:mm:ss; 3, the fraction digits; 4, the zone (Z,
    // or a sign with hours and optional minutes).
    const auto match = pattern.match(input);
    if (!match.hasMatch())
        return std::nullopt;
    const QDate date = QDate::fromString(match.captured(1), Qt::ISODate);
    QString clock = match.captured(2);
    // With no clock the time is midnight, and a five-character "09:15" gains ":00".
    if (clock.isEmpty())
        clock = QStringLiteral("00:00:00");
    else if (clock.size() == 5)
        clock += QStringLiteral(":00");
    const QTime time = QTime::fromString(clock, QStringLiteral("HH:mm:ss"));
    if (!date.isValid() || !time.isValid())
        return std::nullopt;

    const QString zone = match.captured(4);
    QDateTime dateTime;
    if (zone.isEmpty()) {
        dateTime = QDateTime(date, time, Qt::LocalTime);
    } else if (zone.compare(QStringLiteral("Z"), Qt::CaseInsensitive) == 0) {
        dateTime = QDateTime(date, time, QTimeZone::utc());
    } else {
        // Both "+05:30" and "+0530" become "0530", giving 5·3600 + 30·60 = 19800 s. "-03" gives
        // −10800 s.
        QString digits = zone.mid(1);
        digits.remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt();
        const int minutes = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
        const int sign = zone.startsWith(QLatin1Char('-')) ? -1 : 1;
        dateTime = QDateTime(date, time, QTimeZone(sign * (hours * 3600 + minutes * 60)));
    }
    if (!dateTime.isValid())
        return std::nullopt;

    // The fraction is cut to six digits, then padded on the right: "5" is 500000 µs and "1234567"
    // is 123456 µs. The time has whole seconds, so adding this to msecs·1000 is exact.
    QString fraction = match.captured(3).left(6);
    fraction = fraction.leftJustified(6, QLatin1Char('0'));
    const qint64 micros = dateTime.toMSecsSinceEpoch() * 1000 + fraction.toLongLong();
    return TimePoint{std::chrono::microseconds{micros}};
}

QDateTime toLocalDateTime(TimePoint time)
{
    // duration_cast truncates, so the microsecond digits are lost in the QDateTime.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    return QDateTime::fromMSecsSinceEpoch(ms.count()).toLocalTime();
}

TimePoint fromDateTime(const QDateTime &time)
{
    return TimePoint{std::chrono::milliseconds{time.toMSecsSinceEpoch()}};
}

} // namespace brenvo
