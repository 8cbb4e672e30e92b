/*
 * Turns byte counts, times, dates, remaining durations, access codes and device names into fixed
 * display strings. Every time and date goes through local time but never through locale
 * formatting, so the output is the same wherever it runs. The TimePoint overloads convert with
 * toLocalDateTime and reuse the QDateTime versions.
 */
#include "formats.h"

#include <QRegularExpression>

#include <cmath>

namespace brenvo::formats {

namespace {

QString twoDigits(qint64 value)
{
    // Zero-pads to at least two digits: 7 gives "07", and 123 stays "123".
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// The nearest tenth, an exact half rounding up, from the exact binary value.
QString oneDecimal(double value)
{
    // The value is scaled to tenths in long double, and half a tenth is added before the floor, so
    // 1.25 gives floor(12.5 + 0.5) = 13.
    const long double scaled = static_cast<long double>(value) * 10.0L;
    const auto tenths = static_cast<long long>(std::floor(scaled + 0.5L));
    // Integer division and remainder split the tenths into the two parts: 13 gives "1.3".
    return QString::number(tenths / 10) + QLatin1Char('.') + QString::number(tenths % 10);
}

} // namespace

QString _formatBytes(qint64 bytes)
{
    // Below 1024 the exact count prints, for example "512 B". From there on it is KiB: 1536 gives
    // "1.5 KiB". From 1024 KiB it is MiB.
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    const double kib = double(bytes) / 1024.0;
    if (kib < 1024.0)
        return oneDecimal(kib) + QStringLiteral(" KiB");
    return oneDecimal(kib / 1024.0) + QStringLiteral(" MiB");
}

QString _formatTime(const QDateTime &time)
{
    // HH:MM:SS in local time on a 24-hour clock.
    const QTime clock = time.toLocalTime().time();
    return twoDigits(clock.hour()) + QLatin1Char(':') + twoDigits(clock.minute()) + QLatin1Char(':')
        + twoDigits(clock.second());
}

QString _formatTime(TimePoint time)
{
    return _formatTime(toLocalDateTime(time));
}

QString _formatDate(const QDateTime &time)
{
    // DD/MM/YYYY in local time.
    const QDate date = time.toLocalTime().date();
    return twoDigits(date.day()) + QLatin1Char('/') + twoDigits(date.month()) + QLatin1Char('/')
        + QString::number(date.year());
}

QString _formatDate(TimePoint time)
{
    return _formatDate(toLocalDateTime(time));
}

QString _formatRemaining(std::chrono::duration<double> duration)
{
    // Negative durations count as zero and fractions are floored. For example 3725.9 seconds gives
    // "01:02:05", and the hour field grows beyond two digits past 99 hours.
    const qint64 total = duration.count() <= 0 ? 0 : qint64(std::floor(duration.count()));
    return twoDigits(total / 3600) + QLatin1Char(':') + twoDigits(total % 3600 / 60) + QLatin1Char(':')
        + twoDigits(total % 60);
}

QString _formatAccessCode(const QString &code)
{
    QString compact;
    // Only ASCII letters and digits are kept, uppercased.
    for (const QChar c : code) {
        if ((c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            compact.append(c.toUpper());
    }
    // Only twelve kept characters are grouped, for example "ab12 cd34 ef56 gh78" gives
    // "AB12-CD34-EF56-GH78". Any other length returns the input unchanged.
    if (compact.size() != 12)
        return code;
    return compact.mid(0, 4) + QLatin1Char('-') + compact.mid(4, 4) + QLatin1Char('-') + compact.mid(8, 4);
}

QString _stripGivEnergyPrefix(const QString &name)
{
    // Compiled once. Removes the pattern's leading word and the whitespace after it in any letter
    // case, then capitalises a bare "inverter".
    static const QRegularExpression prefix(QStringLiteral("^givenergy\\s+"), QRegularExpression::CaseInsensitiveOption);
    QString rest = name.trimmed();
    rest.remove(prefix);
    return rest == QStringLiteral("inverter") ? QStringLiteral("Inverter") : rest;
}

QString _deviceTunnelLabel(const AgentDevice &device)
{
    // The name without its prefix, followed by the device id in brackets.
    return _stripGivEnergyPrefix(device.identity().displayName) + QStringLiteral(" (") + device.id() + QLatin1Char(')');
}

QString _updateMessage(const AgentUpdateInfo &update)
{
    QStringList lines = {QStringLiteral("Version ") + update.latestVersion + QStringLiteral(" is available."),
                         QStringLiteral("Installed version: ") + update.currentVersion,
                         QStringLiteral("Download: ") + update.fileName};
    // The size and publication-date lines are added only when the update info has them.
    if (update.sizeBytes)
        lines.append(QStringLiteral("Size: ") + _formatBytes(*update.sizeBytes));
    if (update.publishedAt)
        lines.append(QStringLiteral("Published: ") + _formatDate(*update.publishedAt));
    return lines.join(QLatin1Char('\n'));
}

} // namespace brenvo::formats
