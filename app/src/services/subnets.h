#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace brenvo {

// A detected /24 subnet as its three-octet base ("192.168.1"), ranked by the interface that
// carries it (0 is the best).
struct ScanSubnet {
    QString base;
    int priority = 3;

    friend bool operator==(const ScanSubnet &, const ScanSubnet &) = default;
};

struct NetworkInterfaceInfo {
    QString name; // as a person sees it: "Ethernet", "Wi-Fi", "eth0", "wlan0"
    QStringList addresses;
};

namespace subnets {

int interfacePriority(const QString &name);
bool isUsableLanAddress(const QString &address);
std::optional<QString> subnetFromAddress(const QString &address);
std::optional<QString> normaliseSubnetBase(const QString &text);
QList<ScanSubnet> detectSubnets(const QList<NetworkInterfaceInfo> &interfaces);

// The computer's interfaces with all their addresses.
QList<NetworkInterfaceInfo> systemInterfaces();

} // namespace subnets
} // namespace brenvo
