/*
 * Opens a TCP connection to a host, sends one identity read and waits for a reply that parses as
 * an inverter identity. Each probe owns its socket through a handle that aborts it and schedules
 * its deletion when the coroutine ends, however it ends. The connection and the answer are each
 * awaited as a one-shot value, resolved from socket signals or from a single-shot timer. The
 * timers are children of the socket, so their connections end with it.
 */
#include "givenergy_identity_probe.h"

#include "common/one_shot.h"
#include "givenergy_frames.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace brenvo {

namespace {

// A socket that is aborted and released on every way out of the probe.
struct SocketHandle {
    SocketHandle() : socket(new QTcpSocket) {}
    ~SocketHandle()
    {
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
    }
    SocketHandle(const SocketHandle &) = delete;
    SocketHandle &operator=(const SocketHandle &) = delete;
    QPointer<QTcpSocket> socket;
};

// Resolves true once connected, false on an error or when the limit passes.
OneShot<bool> connectWithin(QTcpSocket *socket, const QString &host, std::chrono::milliseconds limit)
{
    OneShot<bool> connected;
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(socket, &QTcpSocket::connected, timer, [connected] { connected.resolve(true); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, timer, [connected] { connected.resolve(false); });
    QObject::connect(timer, &QTimer::timeout, timer, [connected] { connected.resolve(false); });
    timer->start(limit);
    // The socket always dials inverterPort, and the caller's port argument is not used here.
    socket->connectToHost(host, quint16(inverterPort));
    return connected;
}

} // namespace

QCoro::Task<bool> defaultPortProbe(QString host, int port, std::chrono::milliseconds timeout)
{
    Q_UNUSED(port);
    SocketHandle handle;
    const bool open = co_await connectWithin(handle.socket, host, timeout);
    co_return open;
}

QCoro::Task<std::optional<AgentDeviceIdentity>> GivEnergyIdentityProbe::probe(QString host, int port,
                                                                              std::chrono::milliseconds timeout)
{
    Q_UNUSED(port);
    SocketHandle handle;
    QTcpSocket *socket = handle.socket;
    // Returns none when the connect fails, or when the socket object was deleted during the wait,
    // which the guarded pointer shows as null.
    if (!co_await connectWithin(socket, host, timeout) || !handle.socket)
        co_return std::nullopt;

    OneShot<std::optional<AgentDeviceIdentity>> result;
    auto buffer = std::make_shared<QByteArray>();
    auto *limit = new QTimer(socket);
    QObject::connect(socket, &QTcpSocket::readyRead, limit, [socket, buffer, result] {
        buffer->append(socket->readAll());
        // One chunk can hold several frames. A frame that doesn't parse as an identity is dropped,
        // and the next is tried until one resolves the result or no whole frame remains.
        while (!result.isResolved()) {
            const auto frame = givenergy::_takeGivEnergyFrame(*buffer);
            if (!frame)
                break;
            if (auto identity = givenergy::_parseInverterIdentity(*frame))
                result.resolve(std::move(identity));
        }
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, limit, [result] { result.resolve(std::nullopt); });
    QObject::connect(socket, &QTcpSocket::disconnected, limit, [result] { result.resolve(std::nullopt); });
    limit->setSingleShot(true);
    limit->setTimerType(Qt::PreciseTimer);
    QObject::connect(limit, &QTimer::timeout, limit, [result] { result.resolve(std::nullopt); });
    // This timer starts after the connect, so a silent host can hold the probe for the connect
    // timeout plus timeout + 2 s: 1 s and then 3 s with a one-second timeout.
    limit->start(timeout + std::chrono::seconds(2));
    // A short write gives up at once rather than wait for an answer to a partial request.
    if (socket->write(givenergy::identityRequest()) != givenergy::identityRequest().size())
        co_return std::nullopt;
    co_return co_await result;
}

} // namespace brenvo
