// Real probes against simulated inverters, inside a private network namespace.
#include "agent_process.h"
#include "services/network_discovery_service.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

using namespace brenvo;

class TestDiscoveryLan : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void findsExactlyTheInverters()
    {
        QTemporaryDir scratch;
        AgentProcess simulator(scratch.path(), QStringLiteral(BRENVO_INVERTER_SIM_PATH));
        // Of the five simulated hosts, the plain first one and the one given serial, type and
        // firmware must be reported, while the silent, registers and first-register hosts must all
        // be left out.
        QVERIFY(simulator.start({QStringLiteral("10.77.0.5"),
                                 QStringLiteral("10.77.0.7,serial=CE2041G123,type=2001,dsp=449,arm=302,pieces=5,stray"),
                                 QStringLiteral("10.77.0.9,silent"), QStringLiteral("10.77.0.11,registers=59"),
                                 QStringLiteral("10.77.0.12,first-register=1")}));
        QVERIFY(!simulator.waitForLine(QStringLiteral("listening 10.77.0.12:8899")).isEmpty());

        NetworkDiscoveryService service;
        QList<qint64> batchTimes;
        QElapsedTimer clock;
        // Each change made while the second detected subnet, which has no simulated host, is being
        // scanned records the elapsed time.
        QObject::connect(&service, &NetworkDiscoveryService::changed, &service, [&] {
            if (service.currentSubnet() == QStringLiteral("10.77.1"))
                batchTimes.append(clock.elapsed());
        });
        clock.start();
        // With no argument the scan uses the subnets found on the interfaces, here the two checked
        // in lastScanSubnets.
        const auto scan = service.scan();
        QVERIFY(QTest::qWaitFor([&] { return !service.isScanning(); }, 60000));

        QCOMPARE(service.lastScanSubnets(), (QStringList{"10.77.0", "10.77.1"}));
        QCOMPARE(service.statusMessage(), QStringLiteral("Scan complete: 2 device(s) found"));
        QCOMPARE(service.devices().size(), 2);
        const AgentDevice &first = service.devices()[0];
        QCOMPARE(first.id(), QStringLiteral("10.77.0.5:8899"));
        QCOMPARE(first.identity().displayName, QStringLiteral("GivEnergy Hybrid Gen 3+"));
        QCOMPARE(first.identity().serial, QStringLiteral("SA1234G567"));
        QCOMPARE(first.identity().firmware, QStringLiteral("D0.009-A0.449"));
        const AgentDevice &second = service.devices()[1];
        QCOMPARE(second.id(), QStringLiteral("10.77.0.7:8899"));
        QCOMPARE(second.identity().displayName, QStringLiteral("GivEnergy Hybrid Gen 3"));
        QCOMPARE(second.identity().serial, QStringLiteral("CE2041G123"));
        // type=2001 comes back as model code 0x2001, and dsp=449 with arm=302 as firmware
        // D0.449-A0.302.
        QCOMPARE(second.identity().modelCode, 0x2001);
        QCOMPARE(second.identity().firmware, QStringLiteral("D0.449-A0.302"));
        QCOMPARE(second.subnet(), QStringLiteral("10.77.0"));

        // The probe only ever reads.
        QVERIFY(simulator.lines().filter(QStringLiteral(" WRITE ")).isEmpty());
        // The silent host did receive a probe request; it simply never answered.
        QVERIFY(!simulator.lines().filter(QStringLiteral("10.77.0.9 RX 59 59 00 01 00 1c")).isEmpty());

        // On the silent subnet a host counts as probed once its one-second connect limit is
        // spent (the timer may fire a little early), batch by batch.
        QCOMPARE(batchTimes.size(), 1 + 17);
        // The first entry is the change that starts the subnet, so each of the 17 gaps after it
        // spans one batch.
        for (int batch = 1; batch <= 17; ++batch) {
            const qint64 took = batchTimes[batch] - batchTimes[batch - 1];
            QVERIFY2(took >= 900, qPrintable(QStringLiteral("batch %1 took %2 ms").arg(batch).arg(took)));
        }
    }
};

QTEST_GUILESS_MAIN(TestDiscoveryLan)
#include "test_discovery_lan.moc"
