#pragma once

#include "models/agent_device.h"
#include "services/subnets.h"

#include <QObject>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace brenvo {

// Finds the inverters on the computer's private subnets: every host 1 to 254 of each /24, on
// the inverter port, fifteen at a time; each that answers the identity probe becomes a device.
class NetworkDiscoveryService : public QObject {
    Q_OBJECT

public:
    using PortProbe = std::function<QCoro::Task<bool>(QString host, int port, std::chrono::milliseconds timeout)>;
    using IdentityProbe = std::function<QCoro::Task<std::optional<AgentDeviceIdentity>>(
        QString host, int port, std::chrono::milliseconds timeout)>;
    // Empty when the listing fails.
    using InterfaceLister = std::function<std::optional<QList<NetworkInterfaceInfo>>()>;

    struct Probes {
        PortProbe portProbe;
        IdentityProbe identityProbe;
        InterfaceLister interfaceLister;
    };

    explicit NetworkDiscoveryService(Probes probes = {}, int hostsPerBatch = 15, QObject *parent = nullptr);

    const AgentDeviceList &devices() const { return m_devices; }
    const QList<ScanSubnet> &subnets() const { return m_subnets; }
    bool isScanning() const { return m_isScanning; }
    double progress() const { return m_progress; }
    const std::optional<QString> &currentSubnet() const { return m_currentSubnet; }
    const QStringList &lastScanSubnets() const { return m_lastScanSubnets; }
    const QString &statusMessage() const { return m_statusMessage; }

    // Completes when the scan has finished, stopped or been refused.
    QCoro::Task<> scan(std::optional<QString> subnet = std::nullopt);
    QCoro::Task<> stopScan();
    void clearDevices();
    // False when the interface listing failed (nothing changed then).
    QCoro::Task<bool> refreshSubnets();
    void dispose();

    static constexpr std::chrono::milliseconds probeTimeout{1000};

Q_SIGNALS:
    void changed();

private:
    void notify();
    QCoro::Task<std::optional<AgentDevice>> _probeHost(QString host, QString subnet);
    void _mergeDevice(const AgentDevice &device);

    Probes m_probes;
    int m_hostsPerBatch;
    AgentDeviceList m_devices;
    QList<ScanSubnet> m_subnets;
    bool m_isScanning = false;
    double m_progress = 0.0;
    std::optional<QString> m_currentSubnet;
    QStringList m_lastScanSubnets;
    QString m_statusMessage = QStringLiteral("Ready");
    quint64 m_scanGeneration = 0;
    quint64 m_scansStarted = 0;
    bool m_disposed = false;
};

} // namespace brenvo
