/*
 * Turns interface names and addresses into ranked /24 scan targets, and checks subnets that a
 * person types in. An address is accepted only as dotted IPv4 in a private range, with a last
 * octet other than 0 and 255. A subnet is written as its first three octets.
 */
#include "subnets.h"

#include <QNetworkInterface>

#include <algorithm>

namespace brenvo::subnets {

namespace {

std::optional<QList<int>> octets(const QString &address)
{
    const QStringList parts = address.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    QList<int> values;
    for (const QString &part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok);
        // The digit check rejects a part with a sign, such as "+1", while leading zeros, as in
        // "01", pass.
        if (!ok || value < 0 || value > 255 || part.isEmpty() || !part.front().isDigit())
            return std::nullopt;
        values.append(value);
    }
    return values;
}

} // namespace

int interfacePriority(const QString &name)
{
    const QString lower = name.toLower();
    // Names are lower-cased first. "en0" and "wlan0" rank 0, "en5" ranks 1, "Ethernet" and "eth0"
    // rank 2, the listed tunnel and bridge prefixes rank 4, and anything else, "Wi-Fi" included,
    // ranks 3.
    if (lower == QStringLiteral("en0") || lower.startsWith(QStringLiteral("wlan")) || lower.contains(QStringLiteral("wifi")))
        return 0;
    if (lower.startsWith(QStringLiteral("en")))
        return 1;
    if (lower.startsWith(QStringLiteral("eth")))
        return 2;
    for (const char *prefix : {"pdp", "utun", "awdl", "llw", "bridge"}) {
        if (lower.startsWith(QLatin1String(prefix)))
            return 4;
    }
    return 3;
}

bool isUsableLanAddress(const QString &address)
{
    const auto parts = octets(address);
    if (!parts)
        return false;
    const int a = (*parts)[0], b = (*parts)[1], d = (*parts)[3];
    // Only the last octet is checked against 0 and 255; the second and third may be anything from
    // 0 to 255.
    if (d == 0 || d == 255)
        return false;
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

std::optional<QString> subnetFromAddress(const QString &address)
{
    if (!isUsableLanAddress(address))
        return std::nullopt;
    return address.section(QLatin1Char('.'), 0, 2);
}

std::optional<QString> normaliseSubnetBase(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    switch (trimmed.split(QLatin1Char('.')).size()) {
    case 3:
        // A three-part base is tested by appending host 1 and returned as typed: "10.0.0" passes
        // and "8.8.8" does not.
        if (isUsableLanAddress(trimmed + QStringLiteral(".1")))
            return trimmed;
        return std::nullopt;
    case 4:
        return subnetFromAddress(trimmed);
    default:
        return std::nullopt;
    }
}

QList<ScanSubnet> detectSubnets(const QList<NetworkInterfaceInfo> &interfaces)
{
    QList<ScanSubnet> kept;
    for (const NetworkInterfaceInfo &interface : interfaces) {
        const int rank = interfacePriority(interface.name);
        for (const QString &address : interface.addresses) {
            const auto base = subnetFromAddress(address);
            if (!base)
                continue;
            // A subnet found on several interfaces is kept once, with the best (lowest) rank among
            // them.
            const auto existing = std::find_if(kept.begin(), kept.end(), [&](const ScanSubnet &s) { return s.base == *base; });
            if (existing == kept.end())
                kept.append({*base, rank});
            else if (rank < existing->priority)
                existing->priority = rank;
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const ScanSubnet &a, const ScanSubnet &b) {
        // The best rank comes first, and ties are broken by comparing the bases as text.
        return a.priority != b.priority ? a.priority < b.priority : a.base < b.base;
    });
    return kept;
}

QList<NetworkInterfaceInfo> systemInterfaces()
{
    QList<NetworkInterfaceInfo> result;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        NetworkInterfaceInfo info{interface.humanReadableName(), {}};
        for (const QNetworkAddressEntry &entry : interface.addressEntries())
            info.addresses.append(entry.ip().toString());
        result.append(info);
    }
    return result;
}

} // namespace brenvo::subnets
