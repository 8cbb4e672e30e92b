// Scan timing against the bound the batch schedule sets, and the most connections open at once.
// Run inside ../shared/netns-run with the simulator placing inverters on 10.77.0.N:
//   ../shared/netns-run bash -c 'build/release/tools/inverter-sim/inverter-sim 10.77.0.5 10.77.0.7 10.77.0.40 &
//                                  sleep 1; build/release/bench/scan'
#include "services/givenergy_identity_probe.h"
#include "services/network_discovery_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpSocket>

#include <cstdio>

using namespace brenvo;
using namespace std::chrono_literals;

namespace {

int inFlight = 0;
int mostInFlight = 0;

// Each probe holds at most one connection while it runs.
template <typename Probe>
auto counted(Probe probe)
{
    return [probe](QString host, int port, std::chrono::milliseconds timeout) -> decltype(probe(host, port, timeout)) {
        mostInFlight = std::max(mostInFlight, ++inFlight);
        auto result = co_await probe(host, port, timeout);
        --inFlight;
        co_return result;
    };
}

double scanSeconds(NetworkDiscoveryService &service, const QString &subnet, int *found)
{
    QElapsedTimer timer;
    timer.start();
    const auto scan = service.scan(subnet);
    while (service.isScanning())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    *found = int(service.devices().size());
    return double(timer.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    NetworkDiscoveryService::Probes probes;
    probes.portProbe = counted(defaultPortProbe);
    probes.identityProbe = counted(GivEnergyIdentityProbe::probe);
    NetworkDiscoveryService service(probes);

    std::printf("scan: batches of 15 hosts, 1 s port limit, 1 s + 3 s identity limit\n\n");
    std::printf("%-34s %10s %10s %8s %8s\n", "subnet", "seconds", "bound", "ratio", "found");
    int found = 0;
    const double refusing = scanSeconds(service, QStringLiteral("10.77.0"), &found);
    // Batches holding an inverter may take a port test plus an identity probe; the rest one port test.
    int inverterBatches = 0;
    for (int first = 1; first <= 254; first += 15) {
        for (const AgentDevice &device : service.devices()) {
            const int host = device.host().section(QLatin1Char('.'), 3).toInt();
            if (host >= first && host < first + 15) {
                ++inverterBatches;
                break;
            }
        }
    }
    const double refusingBound = inverterBatches * 5.0 + (17 - inverterBatches) * 1.0;
    std::printf("%-34s %10.3f %10.1f %7.1f%% %8d\n", "10.77.0.x (refusing, inverters)", refusing, refusingBound,
                100.0 * refusing / refusingBound, found);
    const double silent = scanSeconds(service, QStringLiteral("10.77.1"), &found);
    std::printf("%-34s %10.3f %10.1f %7.1f%% %8d\n", "10.77.1.x (every host times out)", silent, 17.0,
                100.0 * silent / 17.0, found);
    std::printf("\nmost probes (connections) in flight at once: %d\n", mostInFlight);
    return 0;
}
