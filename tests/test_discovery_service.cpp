/*
 * Unit-tests NetworkDiscoveryService with its probes replaced by FakeNetwork, so no socket is
 * opened: the port probe answers from a set of open hosts, the identity probe from a map of
 * inverters, and the interface lister from a list or a failure. In these tests the service probes
 * a subnet's 254 hosts in batches of 15, runs an identity probe only where the port was open and
 * emits changed for each status step and each batch. A OneShot gate can hold every port probe of
 * the first batch, which lets the tests stop or restart a scan while a batch is in flight and
 * check what a late batch may still change.
 */
#include "common/one_shot.h"
#include "services/network_discovery_service.h"

#include <QSet>
#include <QSignalSpy>
#include <QTest>

using namespace brenvo;
using namespace std::chrono_literals;

namespace {

AgentDeviceIdentity identity(const QString &serial)
{
    // Model code and firmware are fixed, so only the serial tells fake inverters apart.
    return {QStringLiteral("GivEnergy Hybrid Gen 3+"), serial, 0x2201, QStringLiteral("D0.009-A0.449")};
}

// Hosts and inverters of a pretend network; probes answer at once, or wait at a gate.
struct FakeNetwork {
    QSet<QString> open;
    QMap<QString, AgentDeviceIdentity> inverters;
    // When set, every port probe waits on this gate until the test resolves it, so a whole batch
    // stays in flight.
    std::optional<OneShot<bool>> gate;
    QList<NetworkInterfaceInfo> interfaces;
    bool listerFails = false;
    int portProbes = 0;
    int identityProbes = 0;

    NetworkDiscoveryService::Probes probes()
    {
        return {
            [this](QString host, int port, std::chrono::milliseconds timeout) -> QCoro::Task<bool> {
                // In a debug build a port other than 8899 or a limit other than one second stops
                // the test here.
                Q_ASSERT(port == 8899 && timeout == 1s);
                ++portProbes;
                if (gate)
                    co_await *gate;
                co_return open.contains(host);
            },
            [this](QString host, int, std::chrono::milliseconds) -> QCoro::Task<std::optional<AgentDeviceIdentity>> {
                ++identityProbes;
                if (inverters.contains(host))
                    co_return inverters.value(host);
                co_return std::nullopt;
            },
            [this]() -> std::optional<QList<NetworkInterfaceInfo>> {
                // A failing lister returns no list at all, which the service treats differently
                // from an empty one.
                if (listerFails)
                    return std::nullopt;
                return interfaces;
            }};
    }

    void addInverter(const QString &host)
    {
        open.insert(host);
        // The serial is SA and the host's hash modulo 100000000, zero-padded to eight digits;
        // hosts with colliding hashes would share a serial.
        inverters.insert(host, identity(QStringLiteral("SA%1").arg(qHash(host) % 100000000, 8, 10, QLatin1Char('0'))));
    }
};

QStringList hosts(const AgentDeviceList &devices)
{
    QStringList result;
    for (const AgentDevice &device : devices)
        result.append(device.host());
    return result;
}

} // namespace

class TestDiscoveryService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void oneSubnetFromStartToFinish()
    {
        FakeNetwork net;
        for (const char *host : {"10.0.0.9", "10.0.0.10", "10.0.0.200"})
            net.addInverter(QString::fromLatin1(host));
        // An open port without an inverter behind it still gets an identity probe, but is not
        // listed.
        net.open.insert(QStringLiteral("10.0.0.50")); // something else on the port
        NetworkDiscoveryService service(net.probes());
        QList<double> progress;
        QStringList statuses;
        QObject::connect(&service, &NetworkDiscoveryService::changed, &service, [&] {
            progress.append(service.progress());
            statuses.append(service.statusMessage());
        });
        QCOMPARE(service.statusMessage(), QStringLiteral("Ready"));

        // Blanks are trimmed and the host part dropped, so the scan covers the subnet the address
        // lies in.
        const auto scan = service.scan(QStringLiteral(" 10.0.0.20 "));
        QVERIFY(QTest::qWaitFor([&] { return !service.isScanning(); }, 10000));
        // Two status steps, one change per batch for 17 batches (16 of 15 hosts and a last one of
        // 14), then one for completion: 2 + 18.
        QCOMPARE(progress.size(), 2 + 18);
        QCOMPARE(statuses.mid(0, 2), (QStringList{"Starting scan", "Scanning 10.0.0.x"}));
        QCOMPARE(progress[2], 15.0 / 254.0);
        QCOMPARE(progress.last(), 1.0);
        QCOMPARE(statuses.last(), QStringLiteral("Scan complete: 3 device(s) found"));
        QCOMPARE(service.lastScanSubnets(), QStringList{"10.0.0"});
        // Devices are ordered by host compared as text, so .10 and .200 come before .9.
        QCOMPARE(hosts(service.devices()), (QStringList{"10.0.0.10", "10.0.0.200", "10.0.0.9"}));
        QCOMPARE(service.devices().first().subnet(), QStringLiteral("10.0.0"));
        QCOMPARE(net.portProbes, 254);
        QCOMPARE(net.identityProbes, 4); // only where the port was open
        QVERIFY(!service.currentSubnet());
    }

    void detectedSubnetsInOrder()
    {
        FakeNetwork net;
        // Subnets are scanned in the order the interfaces are listed, not sorted.
        net.interfaces = {{QStringLiteral("wlan0"), {QStringLiteral("192.168.7.2")}},
                          {QStringLiteral("eth0"), {QStringLiteral("10.1.1.2")}}};
        NetworkDiscoveryService service(net.probes());
        QList<double> progress;
        QObject::connect(&service, &NetworkDiscoveryService::changed, &service, [&] { progress.append(service.progress()); });
        const auto scan = service.scan(QStringLiteral("   ")); // blanks count as no subnet
        QVERIFY(QTest::qWaitFor([&] { return !service.isScanning() && service.progress() == 1.0; }, 10000));
        QCOMPARE(service.lastScanSubnets(), (QStringList{"192.168.7", "10.1.1"}));
        QCOMPARE(progress.size(), 1 + 2 + 18 * 2); // the refresh, then the scan
        QCOMPARE(progress[1 + 1 + 17], 0.5);         // after the first subnet's last batch
        QCOMPARE(service.statusMessage(), QStringLiteral("Scan complete: no devices found"));
    }

    void noSubnetAnywhereScans192_168_1()
    {
        // With no interface listed, the scan falls back to one default subnet.
        FakeNetwork net;
        NetworkDiscoveryService service(net.probes());
        QStringList statuses;
        QObject::connect(&service, &NetworkDiscoveryService::changed, &service, [&] { statuses.append(service.statusMessage()); });
        const auto scan = service.scan();
        QVERIFY(QTest::qWaitFor([&] { return !service.isScanning(); }, 10000));
        QCOMPARE(service.lastScanSubnets(), QStringList{"192.168.1"});
        QVERIFY(statuses.contains(QStringLiteral("Scanning 192.168.1.x")));
    }

    void refusedInput()
    {
        FakeNetwork net;
        NetworkDiscoveryService service(net.probes());
        QSignalSpy changes(&service, &NetworkDiscoveryService::changed);
        const auto scan = service.scan(QStringLiteral("192.168.5.0"));
        // A refused subnet sets this hint with one change, and no port is probed.
        QCOMPARE(service.statusMessage(), QStringLiteral("Enter a private IPv4 subnet, for example 192.168.1"));
        QCOMPARE(changes.count(), 1);
        QVERIFY(!service.isScanning());
        QCOMPARE(net.portProbes, 0);

        // With no argument the interfaces are listed first, so a failing lister ends the scan at
        // once.
        net.listerFails = true;
        const auto failed = service.scan();
        QCOMPARE(changes.count(), 1); // the listing failed before anything changed
        QVERIFY(!service.isScanning());
    }

    void stopDuringTheFirstBatch()
    {
        FakeNetwork net;
        net.addInverter(QStringLiteral("10.0.0.3"));
        net.addInverter(QStringLiteral("10.0.0.40"));
        net.gate = OneShot<bool>();
        NetworkDiscoveryService service(net.probes());
        QSignalSpy changes(&service, &NetworkDiscoveryService::changed);
        const auto scan = service.scan(QStringLiteral("10.0.0"));
        // All 15 probes of the first batch are issued at once and then wait at the gate.
        QCOMPARE(net.portProbes, 15);
        QVERIFY(service.isScanning());

        const auto stop = service.stopScan();
        QVERIFY(!service.isScanning());
        QCOMPARE(service.statusMessage(), QStringLiteral("Scan stopped"));
        // Three changes: the scan start, its subnet and the stop.
        QCOMPARE(changes.count(), 3);
        net.gate->resolve(true);
        QCOMPARE(changes.count(), 4); // the batch still merges and reports once
        // Only one inverter lies within the first batch's hosts, so it alone is merged, while
        // progress and the stopped status stay as the stop left them.
        QCOMPARE(hosts(service.devices()), QStringList{"10.0.0.3"});
        QCOMPARE(service.progress(), 15.0 / 254.0);
        QCOMPARE(service.statusMessage(), QStringLiteral("Scan stopped"));
        QCOMPARE(net.portProbes, 15); // no further batch
    }

    void stoppedBatchFinishingAfterANewScanIsDropped()
    {
        FakeNetwork net;
        net.addInverter(QStringLiteral("10.0.0.3"));
        net.gate = OneShot<bool>();
        NetworkDiscoveryService service(net.probes());
        const auto first = service.scan(QStringLiteral("10.0.0"));
        const auto stop = service.stopScan();
        // The copy kept after the reset is resolved only once the second scan has ended, to
        // deliver the stopped scan's batch late.
        OneShot<bool> oldGate = *net.gate;
        net.gate.reset();
        net.inverters.clear();
        net.open.clear();
        // The second subnet has nothing open and no gate, so its scan runs straight through.
        const auto second = service.scan(QStringLiteral("10.9.9"));
        QVERIFY(QTest::qWaitFor([&] { return !service.isScanning(); }, 10000));
        oldGate.resolve(true);
        // The late batch must change nothing: no device is added, and the second scan's status and
        // full progress remain.
        QVERIFY(service.devices().isEmpty());
        QCOMPARE(service.statusMessage(), QStringLiteral("Scan complete: no devices found"));
        QCOMPARE(service.progress(), 1.0);
    }

    void idleStopClearAndRescan()
    {
        FakeNetwork net;
        net.addInverter(QStringLiteral("10.0.0.3"));
        NetworkDiscoveryService service(net.probes());
        QSignalSpy changes(&service, &NetworkDiscoveryService::changed);
        // Stopping while idle still reports Scan stopped, with one change.
        const auto stop = service.stopScan();
        QCOMPARE(service.statusMessage(), QStringLiteral("Scan stopped"));
        QCOMPARE(changes.count(), 1);

        const auto scan = service.scan(QStringLiteral("10.0.0"));
        QVERIFY(QTest::qWaitFor([&] { return !service.isScanning(); }, 10000));
        QCOMPARE(service.devices().size(), 1);
        // Clearing resets the devices and the progress but keeps the last scanned subnets.
        service.clearDevices();
        QVERIFY(service.devices().isEmpty());
        QCOMPARE(service.statusMessage(), QStringLiteral("Device list cleared"));
        QCOMPARE(service.progress(), 0.0);
        QCOMPARE(service.lastScanSubnets(), QStringList{"10.0.0"});

        // A scan starts with an empty list: an inverter that went away is gone.
        net.inverters.clear();
        const auto again = service.scan(QStringLiteral("10.0.0"));
        QVERIFY(QTest::qWaitFor([&] { return !service.isScanning(); }, 10000));
        QVERIFY(service.devices().isEmpty());
    }

    void ignoredWhileScanning()
    {
        FakeNetwork net;
        net.gate = OneShot<bool>();
        NetworkDiscoveryService service(net.probes());
        const auto scan = service.scan(QStringLiteral("10.0.0"));
        // The spy starts after the first scan, so it counts only what the calls below would emit.
        QSignalSpy changes(&service, &NetworkDiscoveryService::changed);
        const auto second = service.scan(QStringLiteral("10.0.1"));
        service.clearDevices();
        QCOMPARE(changes.count(), 0);
        // A second scan and clearDevices during a scan are both ignored, even the last subnets
        // stay.
        QCOMPARE(service.lastScanSubnets(), QStringList{"10.0.0"});
        net.gate->resolve(true);
        QVERIFY(QTest::qWaitFor([&] { return !service.isScanning(); }, 10000));
    }

    void refreshReplacesSubnets()
    {
        FakeNetwork net;
        net.interfaces = {{QStringLiteral("eth0"), {QStringLiteral("192.168.1.5")}}};
        NetworkDiscoveryService service(net.probes());
        QSignalSpy changes(&service, &NetworkDiscoveryService::changed);
        QVERIFY(QCoro::waitFor(service.refreshSubnets()));
        // A refresh replaces the list instead of adding to it, as the empty result after the
        // interfaces are cleared shows.
        QCOMPARE(service.subnets(), (QList<ScanSubnet>{{QStringLiteral("192.168.1"), 2}}));
        net.interfaces.clear();
        QVERIFY(QCoro::waitFor(service.refreshSubnets()));
        QVERIFY(service.subnets().isEmpty());
        QCOMPARE(changes.count(), 2); // an empty result still notifies
        net.listerFails = true;
        // A failing lister makes the refresh return false and emit nothing.
        QVERIFY(!QCoro::waitFor(service.refreshSubnets()));
        QCOMPARE(changes.count(), 2);
    }
};

QTEST_GUILESS_MAIN(TestDiscoveryService)
#include "test_discovery_service.moc"
