// Throughput and round trip through a control session, against a direct loopback TCP copy.
// Run inside ../shared/netns-run: the inverter listens on 10.77.0.5:8899 of that namespace.
#include "common/json.h"
#include "services/broker_agent_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace brenvo;

namespace {

// Spins the event loop in slices of at most 5 ms until done() holds or timeoutMs has passed. The
// result is a fresh call of done(), so a condition met during the last slice still counts. Callers
// that ignore the result simply carry on after the timeout.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 120000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return done();
}

// Decoded length of the "data" of a tunnel.data message, without a full JSON parse.
qint64 dataLength(const QString &text)
{
    // Finds the first "data":" key and counts base64 characters up to the next quote. Every 4
    // characters carry 3 bytes, less one per trailing '='. For example, "eA==" gives 4/4*3 = 3
    // minus 2, so 1 byte, and "eHh4" gives 3. Returns 0 when the key is absent.
    const qsizetype start = text.indexOf(QStringLiteral("\"data\":\""));
    if (start < 0)
        return 0;
    // 8 is the length of "data":" so from points at the first base64 character.
    const qsizetype from = start + 8;
    const qsizetype end = text.indexOf(QLatin1Char('"'), from);
    qint64 length = (end - from) / 4 * 3;
    if (end - from >= 1 && text[end - 1] == QLatin1Char('='))
        --length;
    if (end - from >= 2 && text[end - 2] == QLatin1Char('='))
        --length;
    return length;
}

struct Rig {
    QWebSocketServer broker{QStringLiteral("bench broker"), QWebSocketServer::NonSecureMode};
    QWebSocket *brokerSide = nullptr;
    QTcpServer inverter;
    QTcpSocket *deviceSide = nullptr;
    QTemporaryDir identity;
    std::unique_ptr<BrokerAgentClient> client;
    qint64 brokerReceived = 0;
    qint64 deviceReceived = 0;
    // When set, the inverter side writes every byte it receives straight back, which the
    // round-trip test relies on.
    bool echo = false;
    bool opened = false;

    bool start()
    {
        if (!broker.listen(QHostAddress::LocalHost, 0) || !inverter.listen(QHostAddress(QStringLiteral("10.77.0.5")), 8899)) {
            std::fprintf(stderr, "Run inside ../shared/netns-run: cannot listen on 10.77.0.5:8899\n");
            return false;
        }
        // The agent's connection to the inverter address arrives here once the tunnel opens; only
        // the latest connection is kept.
        QObject::connect(&inverter, &QTcpServer::newConnection, &inverter, [this] {
            deviceSide = inverter.nextPendingConnection();
            QObject::connect(deviceSide, &QTcpSocket::readyRead, deviceSide, [this] {
                const QByteArray bytes = deviceSide->readAll();
                deviceReceived += bytes.size();
                if (echo)
                    deviceSide->write(bytes);
            });
        });
        QObject::connect(&broker, &QWebSocketServer::newConnection, &broker, [this] {
            brokerSide = broker.nextPendingConnection();
            QObject::connect(brokerSide, &QWebSocket::textMessageReceived, brokerSide, [this](const QString &text) {
                // Only text beginning exactly with this prefix takes the fast path and is counted
                // by its decoded data length. Everything else is parsed and answered by the
                // handshake script below.
                if (text.startsWith(QStringLiteral("{\"type\":\"tunnel.data\""))) {
                    brokerReceived += dataLength(text);
                    return;
                }
                const auto message = parseJson(text.toStdString());
                const std::string type = message.value->value("type", "");
                // Scripted broker: hello gets a challenge, and authenticate is accepted. Register
                // is answered with a session request, approval opens a tunnel to the inverter's
                // device id, and tunnel.opened marks the rig ready.
                if (type == "agent.hello")
                    send({{"type", "broker.challenge"}, {"challenge", "c"}, {"issuedAt", ""}});
                else if (type == "agent.authenticate")
                    send({{"type", "broker.authenticated"}});
                else if (type == "agent.register")
                    send({{"type", "session.request"}, {"sessionId", "s"}});
                else if (type == "session.approved")
                    send({{"type", "tunnel.open"}, {"deviceId", "10.77.0.5:8899"}, {"tunnelId", "t"}});
                else if (type == "tunnel.opened")
                    opened = true;
            });
        });
        BrokerClientOptions options;
        options.identityDirectory = identity.path();
        AgentDeviceList devices{AgentDevice(QStringLiteral("10.77.0.5"), QStringLiteral("10.77.0"),
                                            std::chrono::system_clock::now(),
                                            {QStringLiteral("GivEnergy Hybrid Gen 3+"), QStringLiteral("AB12CD34EF"),
                                             0x2201, QStringLiteral("D0.009-A0.449")})};
        // The device list is fixed to one inverter whose host matches the tunnel's device id, so
        // tunnel.open names a device the client lists.
        client = std::make_unique<BrokerAgentClient>([devices] { return devices; }, options);
        // Approves every pending session request as soon as the client reports a change, standing
        // in for the user's consent.
        QObject::connect(client.get(), &BrokerAgentClient::changed, client.get(), [this] {
            if (client->pendingRequest())
                client->approvePending(true);
        });
        client->connect(QStringLiteral("ws://127.0.0.1:%1/agent").arg(broker.serverPort()), QString());
        // The rig is ready only when the tunnel is open and the agent has connected to the
        // inverter listener. The whole handshake has ten seconds.
        return waitUntil([this] { return opened && deviceSide; }, 10000);
    }

    void send(const Json &message) { brokerSide->sendTextMessage(QString::fromStdString(message.dump())); }
};

// Keeps a socket's queue topped up with `chunk`-sized writes until `total` bytes went out.
void pumpTcp(QTcpSocket *socket, qint64 total, qsizetype chunk)
{
    const QByteArray block(chunk, 'x');
    // The counter sits behind a shared pointer because the lambda is copied into the connection
    // and must share progress with the direct first call.
    auto sent = std::make_shared<qint64>(0);
    auto refill = [socket, total, block, sent] {
        // Keeps at most about 1 MiB queued in the socket and refills on every bytesWritten. Whole
        // blocks are counted, so sent can pass total when total is not a multiple of chunk.
        while (*sent < total && socket->bytesToWrite() < 1024 * 1024) {
            socket->write(block);
            *sent += block.size();
        }
    };
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, refill);
    refill();
}

double mibPerSecond(qint64 bytes, qint64 ns)
{
    return double(bytes) / (1024.0 * 1024.0) / (double(ns) / 1e9);
}

double deviceToBroker(Rig &rig, qint64 total, qsizetype chunk)
{
    rig.brokerReceived = 0;
    QElapsedTimer timer;
    timer.start();
    pumpTcp(rig.deviceSide, total, chunk);
    // The timed span covers the device's writes, the agent's relaying and the broker counting
    // decoded bytes, under the default two-minute limit.
    waitUntil([&] { return rig.brokerReceived >= total; });
    // Removes every bytesWritten connection on the device socket so this run's refill stops firing
    // during later measurements.
    QObject::disconnect(rig.deviceSide, &QTcpSocket::bytesWritten, nullptr, nullptr);
    return mibPerSecond(total, timer.nsecsElapsed());
}

double brokerToDevice(Rig &rig, qint64 total, qsizetype chunk)
{
    rig.deviceReceived = 0;
    // The message is built once and resent as is; its tunnel id matches the opened tunnel.
    const QString message = QString::fromStdString(
        Json({{"type", "tunnel.data"}, {"tunnelId", "t"}, {"data", QByteArray(chunk, 'y').toBase64().toStdString()}}).dump());
    qint64 sent = 0;
    QElapsedTimer timer;
    timer.start();
    while (rig.deviceReceived < total) {
        // Keep a bounded number of messages in flight.
        while (sent < total && sent - rig.deviceReceived < 2 * 1024 * 1024) {
            rig.brokerSide->sendTextMessage(message);
            sent += chunk;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return mibPerSecond(total, timer.nsecsElapsed());
}

// Baseline: the same pump over a fresh loopback connection with no relay, timed from the moment
// the connection is up.
double directCopy(qint64 total, qsizetype chunk)
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    qint64 received = 0;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket *peer = server.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [&, peer] { received += peer->readAll().size(); });
    });
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; });
    QElapsedTimer timer;
    timer.start();
    pumpTcp(&client, total, chunk);
    waitUntil([&] { return received >= total; });
    return mibPerSecond(total, timer.nsecsElapsed());
}

struct Latency {
    double median;
    double p99;
};

Latency summarise(std::vector<qint64> ns)
{
    std::sort(ns.begin(), ns.end());
    // Sorts the samples, which must not be empty. With 2000 samples the median is index 1000 and
    // the p99 is index 1980, both converted from nanoseconds to milliseconds.
    return {double(ns[ns.size() / 2]) / 1e6, double(ns[ns.size() * 99 / 100]) / 1e6};
}

Latency relayRoundTrip(Rig &rig, int rounds)
{
    rig.echo = true;
    const QString request = QString::fromStdString(
        Json({{"type", "tunnel.data"}, {"tunnelId", "t"}, {"data", QByteArray(64, 'r').toBase64().toStdString()}}).dump());
    std::vector<qint64> samples;
    for (int i = 0; i < rounds; ++i) {
        const qint64 before = rig.brokerReceived;
        QElapsedTimer timer;
        timer.start();
        rig.brokerSide->sendTextMessage(request);
        // Each round's 64 bytes go broker to agent to inverter, are echoed, and count once they
        // come back to the broker as relayed payload.
        waitUntil([&] { return rig.brokerReceived >= before + 64; });
        samples.push_back(timer.nsecsElapsed());
    }
    // Echo is switched off again so that later traffic through the rig is not reflected.
    rig.echo = false;
    return summarise(samples);
}

Latency directRoundTrip(int rounds)
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket *peer = server.nextPendingConnection();
        // Nagle's algorithm is off on both ends here, as on the inverter side of the relay in
        // main, so small writes are not held back.
        peer->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer] { peer->write(peer->readAll()); });
    });
    QTcpSocket client;
    client.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; });
    qint64 received = 0;
    QObject::connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll().size(); });
    std::vector<qint64> samples;
    for (int i = 0; i < rounds; ++i) {
        const qint64 before = received;
        QElapsedTimer timer;
        timer.start();
        client.write(QByteArray(64, 'r'));
        waitUntil([&] { return received >= before + 64; });
        samples.push_back(timer.nsecsElapsed());
    }
    return summarise(samples);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Rig rig;
    if (!rig.start())
        return 1;
    rig.deviceSide->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    std::printf("tunnel_relay: one process, one event loop (agent, broker and inverter alike)\n\n");
    std::printf("%-28s %12s %12s %8s\n", "throughput (MiB/s)", "relay", "direct TCP", "ratio");
    // Totals are 32 MiB in 1 KiB writes and 256 MiB in 16 KiB writes. Each relay figure is
    // followed by a direct copy of the same size.
    for (const auto &[label, chunk, total] : {std::tuple{"device->broker 1 KiB", 1024, 32LL << 20},
                                              std::tuple{"device->broker 16 KiB", 16384, 256LL << 20}}) {
        const double relay = deviceToBroker(rig, total, chunk);
        const double direct = directCopy(total, chunk);
        std::printf("%-28s %12.1f %12.1f %7.0f%%\n", label, relay, direct, 100.0 * relay / direct);
    }
    for (const auto &[label, chunk, total] : {std::tuple{"broker->device 1 KiB", 1024, 32LL << 20},
                                              std::tuple{"broker->device 16 KiB", 16384, 256LL << 20}}) {
        const double relay = brokerToDevice(rig, total, chunk);
        const double direct = directCopy(total, chunk);
        std::printf("%-28s %12.1f %12.1f %7.0f%%\n", label, relay, direct, 100.0 * relay / direct);
    }

    constexpr int rounds = 2000;
    const Latency relay = relayRoundTrip(rig, rounds);
    const Latency direct = directRoundTrip(rounds);
    std::printf("\n64-byte round trip (ms), %d rounds\n", rounds);
    std::printf("%-28s %12.3f %12.3f %+8.3f\n", "median (relay, direct, added)", relay.median, direct.median,
                relay.median - direct.median);
    std::printf("%-28s %12.3f %12.3f %+8.3f\n", "p99 (relay, direct, added)", relay.p99, direct.p99,
                relay.p99 - direct.p99);
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // 2 * (32 + 256) = 576 MiB counts both directions. On Linux ru_maxrss is in kilobytes, hence
    // the division by 1024.
    std::printf("\npeak resident memory of the whole process after %lld MiB relayed: %.1f MiB\n",
                (2 * (32LL + 256LL)), double(usage.ru_maxrss) / 1024.0);
    rig.client->dispose();
    return 0;
}
