/*
 * Scans /24 subnets for inverters. scan picks the targets, probes hosts in batches that run
 * concurrently, merges each identified device into the list and reports progress through the
 * changed signal. Two counters coordinate overlapping work. m_scanGeneration rises on every scan,
 * stop and dispose, and it ends a scan's loops at the next batch boundary. m_scansStarted rises
 * only when a scan starts, and it lets a superseded scan drop its batch results.
 */
#include "network_discovery_service.h"

#include "common/one_shot.h"
#include "services/givenergy_identity_probe.h"

#include <QPointer>

#include <algorithm>
#include <memory>

namespace brenvo {

namespace {

constexpr int kLastHost = 254;

// Runs every task at once and gives their results in order when the last has finished.
template <typename T>
QCoro::Task<std::vector<T>> allOf(std::vector<QCoro::Task<T>> tasks)
{
    // The collectors and this coroutine share this through shared_ptr copies, so it outlives any
    // of them. results is sized up front so that each task writes only its own slot.
    struct Shared {
        std::vector<T> results;
        size_t left = 0;
        OneShot<bool> done;
    };
    auto shared = std::make_shared<Shared>();
    shared->results.resize(tasks.size());
    shared->left = tasks.size();
    // With no tasks, nothing would ever resolve done, so an empty list returns an empty vector at
    // once.
    if (tasks.empty())
        co_return {};
    const auto collect = [](std::shared_ptr<Shared> state, QCoro::Task<T> task, size_t index) -> QCoro::Task<> {
        state->results[index] = co_await task;
        if (--state->left == 0)
            state->done.resolve(true);
    };
    // The collectors are started without being awaited. Whichever finishes last resolves done, and
    // results come back in task order, not finish order.
    for (size_t i = 0; i < tasks.size(); ++i)
        collect(shared, std::move(tasks[i]), i);
    co_await shared->done;
    co_return shared->results;
}

} // namespace

NetworkDiscoveryService::NetworkDiscoveryService(Probes probes, int hostsPerBatch, QObject *parent)
    : QObject(parent)
    , m_probes(std::move(probes))
    , m_hostsPerBatch(std::max(1, hostsPerBatch))
{
    if (!m_probes.portProbe)
        m_probes.portProbe = defaultPortProbe;
    if (!m_probes.identityProbe)
        m_probes.identityProbe = GivEnergyIdentityProbe::probe;
    if (!m_probes.interfaceLister)
        m_probes.interfaceLister = [] { return std::optional(subnets::systemInterfaces()); };
}

void NetworkDiscoveryService::notify()
{
    if (!m_disposed)
        Q_EMIT changed();
}

void NetworkDiscoveryService::dispose()
{
    m_disposed = true;
    // Bumping the generation makes a running scan stop at its next batch boundary. The disposed
    // flag also keeps it from merging that batch.
    ++m_scanGeneration;
}

QCoro::Task<bool> NetworkDiscoveryService::refreshSubnets()
{
    const auto interfaces = m_probes.interfaceLister();
    if (!interfaces)
        co_return false;
    m_subnets = subnets::detectSubnets(*interfaces);
    notify();
    co_return true;
}

QCoro::Task<> NetworkDiscoveryService::scan(std::optional<QString> subnet)
{
    // A second call while a scan runs returns at once without touching any state.
    if (m_isScanning)
        co_return;
    const QString requested = subnet.value_or(QString()).trimmed();
    const auto base = subnets::normaliseSubnetBase(requested);
    if (!requested.isEmpty() && !base) {
        m_statusMessage = QStringLiteral("Enter a private IPv4 subnet, for example 192.168.1");
        m_progress = 0.0;
        notify();
        co_return;
    }
    QPointer<NetworkDiscoveryService> self(this);
    if (!base && m_subnets.isEmpty()) {
        // Listing interfaces is awaited, so the service may be gone, or another scan may have
        // begun, by the time it returns.
        if (!co_await refreshSubnets() || !self || m_isScanning)
            co_return;
    }

    QStringList targets;
    if (base) {
        targets.append(*base);
    } else {
        for (const ScanSubnet &candidate : std::as_const(m_subnets)) {
            if (!targets.contains(candidate.base))
                targets.append(candidate.base);
        }
    }
    // When no subnet was typed and none was detected, the scan falls back to a single default
    // subnet.
    if (targets.isEmpty())
        targets.append(QStringLiteral("192.168.1"));

    m_isScanning = true;
    m_progress = 0.0;
    m_devices.clear();
    m_lastScanSubnets = targets;
    m_statusMessage = QStringLiteral("Starting scan");
    const quint64 generation = ++m_scanGeneration;
    // scanNumber still identifies this scan after stopScan bumps the generation. A stopped scan
    // still merges the batch in flight, while a scan superseded by a newer one merges nothing
    // more.
    const quint64 scanNumber = ++m_scansStarted;
    notify();

    int found = 0;
    int probed = 0;
    for (const QString &target : std::as_const(targets)) {
        if (m_scanGeneration != generation)
            break;
        m_currentSubnet = target;
        m_statusMessage = QStringLiteral("Scanning ") + target + QStringLiteral(".x");
        notify();
        for (int first = 1; first <= kLastHost && m_scanGeneration == generation; first += m_hostsPerBatch) {
            // With a batch size of 15, the batches per subnet are 1–15, 16–30, …, 226–240, and a
            // last one of 241–254 with fourteen hosts.
            const int last = std::min(first + m_hostsPerBatch - 1, kLastHost);
            std::vector<QCoro::Task<std::optional<AgentDevice>>> probes;
            for (int host = first; host <= last; ++host)
                probes.push_back(_probeHost(target + QLatin1Char('.') + QString::number(host), target));
            const auto results = co_await allOf(std::move(probes));
            // A newer scan owns the list now: what this one found is dropped.
            if (!self || m_disposed || m_scansStarted != scanNumber)
                co_return;
            for (const auto &device : results) {
                if (device) {
                    _mergeDevice(*device);
                    // Every answering host is counted, including one that was merged into an
                    // existing entry with the same id.
                    ++found;
                }
            }
            probed += last - first + 1;
            // Progress spans all targets: with two subnets, the first batch gives 15 / 508, about
            // 0.03.
            m_progress = double(probed) / double(targets.size() * kLastHost);
            notify();
        }
    }
    // A stopped or disposed scan keeps the status that was already set and does not report
    // completion.
    if (m_scanGeneration != generation)
        co_return;
    m_isScanning = false;
    m_currentSubnet.reset();
    m_progress = 1.0;
    m_statusMessage = found > 0 ? QStringLiteral("Scan complete: %1 device(s) found").arg(found)
                                : QStringLiteral("Scan complete: no devices found");
    notify();
}

QCoro::Task<std::optional<AgentDevice>> NetworkDiscoveryService::_probeHost(QString host, QString subnet)
{
    // Taken before probing, so lastSeen records when the probe began, not when the host answered.
    const TimePoint seen = std::chrono::system_clock::now();
    // The probes outlive a disposed service safely: they hold copies of what they need.
    const PortProbe portProbe = m_probes.portProbe;
    const IdentityProbe identityProbe = m_probes.identityProbe;
    // Only hosts whose port opens get the identity probe, which opens a second connection of its
    // own.
    if (!co_await portProbe(host, inverterPort, probeTimeout))
        co_return std::nullopt;
    auto identity = co_await identityProbe(host, inverterPort, probeTimeout);
    if (!identity)
        co_return std::nullopt;
    co_return AgentDevice(host, subnet, seen, *identity);
}

void NetworkDiscoveryService::_mergeDevice(const AgentDevice &device)
{
    const auto existing = std::find_if(m_devices.begin(), m_devices.end(),
                                       [&](const AgentDevice &d) { return d.id() == device.id(); });
    // A device with an id already in the list replaces that entry's identity, time and subnet
    // rather than adding a row.
    if (existing == m_devices.end())
        m_devices.append(device);
    else
        *existing = existing->copyWith(device.identity(), device.lastSeen(), device.subnet());
    std::stable_sort(m_devices.begin(), m_devices.end(),
                     [](const AgentDevice &a, const AgentDevice &b) { return a.host() < b.host(); });
}

QCoro::Task<> NetworkDiscoveryService::stopScan()
{
    ++m_scanGeneration;
    // Clearing the flag at once lets a new scan start while the stopped one still waits on its
    // batch. The newer scan number then makes the old scan drop that batch.
    m_isScanning = false;
    m_currentSubnet.reset();
    m_statusMessage = QStringLiteral("Scan stopped");
    notify();
    co_return;
}

void NetworkDiscoveryService::clearDevices()
{
    // Refused while a scan runs. Otherwise the list is emptied and progress goes back to 0.
    if (m_isScanning)
        return;
    m_devices.clear();
    m_statusMessage = QStringLiteral("Device list cleared");
    m_progress = 0.0;
    notify();
}

} // namespace brenvo
