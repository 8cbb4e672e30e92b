#include "console_app.h"

#include "formats.h"

#include <QPointer>
#include <QTimer>

namespace brenvo {

namespace {

QString statusText(BrokerConnectionStatus status)
{
    switch (status) {
    case BrokerConnectionStatus::connecting:
        return QStringLiteral("connecting");
    case BrokerConnectionStatus::connected:
        return QStringLiteral("connected");
    case BrokerConnectionStatus::disconnected:
        break;
    }
    return QStringLiteral("disconnected");
}

} // namespace

ConsoleApp::ConsoleApp(ConsoleOptions options, Writer writer, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_writer(std::move(writer))
    , m_discovery(std::make_unique<NetworkDiscoveryService>(m_options.discovery))
    , m_broker(std::make_unique<BrokerAgentClient>([this] { return m_discovery->devices(); }, m_options.broker))
    , m_updates(QUrl(m_options.manifestUrl))
{
    QObject::connect(m_discovery.get(), &NetworkDiscoveryService::changed, this, [this] {
        m_broker->sendInventory();
        reportDiscovery();
    });
    m_discovery->refreshSubnets();
    checkForUpdates(false);
    QObject::connect(m_broker.get(), &BrokerAgentClient::entryLogged, this, [this](const AgentLogEntry &entry) {
        print(formats::_formatTime(entry.time) + QLatin1Char(' ') + entry.message);
    });
    QObject::connect(m_broker.get(), &BrokerAgentClient::changed, this, &ConsoleApp::reportChanges);
    // Byte counters change with every chunk: print them at most once a second.
    m_counterTimer = new QTimer(this);
    m_counterTimer->setSingleShot(true);
    m_counterTimer->setInterval(1000);
    QObject::connect(m_counterTimer, &QTimer::timeout, this, &ConsoleApp::printSession);
}

ConsoleApp::~ConsoleApp() = default;

void ConsoleApp::print(const QString &line)
{
    m_writer(line);
}

void ConsoleApp::handleLine(const QString &input)
{
    const QString line = input.trimmed();
    const QString command = line.section(QLatin1Char(' '), 0, 0).toLower();
    const QString rest = line.section(QLatin1Char(' '), 1);
    if (command.isEmpty())
        return;
    if (command == QStringLiteral("connect")) {
        m_broker->connect(m_options.brokerUrl, rest);
    } else if (command == QStringLiteral("cancel")) {
        m_broker->disconnect();
    } else if (command == QStringLiteral("approve")) {
        if (!m_broker->pendingRequest())
            print(QStringLiteral("No engineer is waiting for an answer."));
        m_broker->approvePending(rest.trimmed() == QStringLiteral("--write"));
    } else if (command == QStringLiteral("deny")) {
        if (!m_broker->pendingRequest())
            print(QStringLiteral("No engineer is waiting for an answer."));
        m_broker->denyPending();
    } else if (command == QStringLiteral("write")) {
        const QString choice = rest.trimmed().toLower();
        if (choice != QStringLiteral("on") && choice != QStringLiteral("off"))
            print(QStringLiteral("Type write on or write off."));
        else if (!m_broker->activeSession())
            print(QStringLiteral("No session is running."));
        else
            m_broker->setWriteAccess(choice == QStringLiteral("on"));
    } else if (command == QStringLiteral("end")) {
        if (!m_broker->activeSession())
            print(QStringLiteral("No session is running."));
        m_broker->endSession();
    } else if (command == QStringLiteral("scan")) {
        m_discovery->scan(rest.trimmed().isEmpty() ? std::nullopt : std::optional<QString>(rest.trimmed()));
    } else if (command == QStringLiteral("stop")) {
        m_discovery->stopScan();
    } else if (command == QStringLiteral("clear")) {
        m_discovery->clearDevices();
    } else if (command == QStringLiteral("interfaces")) {
        printSubnets();
    } else if (command == QStringLiteral("devices")) {
        printDevices();
    } else if (command == QStringLiteral("update")) {
        checkForUpdates(true);
    } else if (command == QStringLiteral("log")) {
        printLog();
    } else if (command == QStringLiteral("status")) {
        printStatus();
    } else if (command == QStringLiteral("help")) {
        printHelp();
    } else if (command == QStringLiteral("quit") || command == QStringLiteral("exit")) {
        shutDown();
    } else {
        print(QStringLiteral("Unknown command \"") + command + QStringLiteral("\". Type help for the list of commands."));
    }
}

void ConsoleApp::shutDown()
{
    if (m_shuttingDown)
        return;
    m_shuttingDown = true;
    m_discovery->dispose();
    m_broker->dispose();
    if (m_broker->closingSocketCount() == 0) {
        QTimer::singleShot(0, this, [this] { Q_EMIT finished(0); });
        return;
    }
    // Let agent.disconnecting and the closing handshake reach the broker before the exit.
    QObject::connect(m_broker.get(), &BrokerAgentClient::closingSocketsFinished, this, [this] { Q_EMIT finished(0); });
}

void ConsoleApp::printHelp()
{
    const QStringList lines = {
        QStringLiteral("Commands:"),
        QStringLiteral("  connect [SETUP-CODE]  connect to the broker, with the setup code if you have one"),
        QStringLiteral("  cancel                disconnect from the broker"),
        QStringLiteral("  approve               let the waiting engineer in, read-only (diagnostics)"),
        QStringLiteral("  approve --write       let the waiting engineer in with control access"),
        QStringLiteral("  deny                  refuse the waiting engineer"),
        QStringLiteral("  write on | write off  grant or revoke control during the session"),
        QStringLiteral("  end                   end the session (and the broker connection)"),
        QStringLiteral("  scan [SUBNET]         look for inverters on the detected subnets, or on SUBNET (192.168.1)"),
        QStringLiteral("  stop                  stop the scan"),
        QStringLiteral("  clear                 empty the device list"),
        QStringLiteral("  interfaces            show the detected subnets"),
        QStringLiteral("  devices               show the inverters found"),
        QStringLiteral("  status                show the connection state"),
        QStringLiteral("  update                check for a newer version of the agent"),
        QStringLiteral("  log                   show the event log, newest first"),
        QStringLiteral("  help                  show this list"),
        QStringLiteral("  quit                  disconnect and exit"),
    };
    for (const QString &line : lines)
        print(line);
}

void ConsoleApp::printStatus()
{
    QString state = statusText(m_broker->status());
    if (m_broker->isAuthenticated())
        state += QStringLiteral(" (authenticated)");
    print(QStringLiteral("Status: ") + state);
    print(QStringLiteral("Broker: ") + m_options.brokerUrl);
    if (const auto fingerprint = m_broker->agentFingerprint())
        print(QStringLiteral("Agent key: ") + *fingerprint);
    if (const auto &error = m_broker->lastError())
        print(QStringLiteral("Last error: ") + *error);
}

void ConsoleApp::reportChanges()
{
    const auto &code = m_broker->accessCode();
    QString codeLine;
    if (code) {
        codeLine = QStringLiteral("Access code: ") + formats::_formatAccessCode(*code);
        if (const auto &expiry = m_broker->accessCodeExpiresAt())
            codeLine += QStringLiteral(" (expires at ") + formats::_formatTime(*expiry) + QLatin1Char(')');
    }
    if (codeLine != m_shownAccessCode) {
        m_shownAccessCode = codeLine;
        if (!codeLine.isEmpty())
            print(codeLine);
    }

    QString requestLine;
    if (const auto &request = m_broker->pendingRequest()) {
        requestLine = QStringLiteral("Access request: ") + request->engineerLabel() + QStringLiteral(" asks for ")
            + label(request->mode) + QStringLiteral(" at ") + formats::_formatTime(request->requestedAt)
            + QStringLiteral(" for ")
            + (request->deviceId && !request->deviceId->isEmpty() ? QStringLiteral("device ") + *request->deviceId
                                                                  : QStringLiteral("any device"))
            + QStringLiteral(". Type approve, approve --write or deny.");
    }
    if (requestLine != m_shownRequest) {
        m_shownRequest = requestLine;
        if (!requestLine.isEmpty())
            print(requestLine);
    }

    if (const auto &session = m_broker->activeSession()) {
        QString sessionLine = QStringLiteral("Session with ") + session->engineerLabel() + QStringLiteral(": ")
            + label(session->mode()) + QStringLiteral(", ")
            + (session->connectedDevice() ? QStringLiteral("connected to ")
                                                + formats::_deviceTunnelLabel(*session->connectedDevice())
                                          : QStringLiteral("no device connected"));
        if (sessionLine != m_shownSession) {
            m_shownSession = sessionLine;
            m_counterTimer->stop();
            printSession();
        } else if (!m_counterTimer->isActive()) {
            m_counterTimer->start();
        }
    } else {
        m_shownSession.clear();
        m_lastSessionLine.clear();
        m_counterTimer->stop();
    }

    if (m_broker->forcedDisconnectNotice() && m_broker->forcedDisconnectNoticeId() != m_shownForcedNoticeId) {
        m_shownForcedNoticeId = m_broker->forcedDisconnectNoticeId();
        print(QStringLiteral("Agent removed: ") + *m_broker->forcedDisconnectNotice());
    }
    if (m_broker->setupCodeRejectedNotice() && m_broker->setupCodeRejectedNoticeId() != m_shownSetupNoticeId) {
        m_shownSetupNoticeId = m_broker->setupCodeRejectedNoticeId();
        print(QStringLiteral("Setup code not accepted: ") + *m_broker->setupCodeRejectedNotice());
    }
}

void ConsoleApp::printSession()
{
    const auto &session = m_broker->activeSession();
    if (!session)
        return;
    const QString counters = formats::_formatBytes(session->bytesFromEngineer()) + QStringLiteral(" from engineer, ")
        + formats::_formatBytes(session->bytesFromDevice()) + QStringLiteral(" from device");
    const QString line = m_shownSession + QStringLiteral(" (") + counters + QLatin1Char(')');
    if (line == m_lastSessionLine)
        return;
    m_lastSessionLine = line;
    print(line);
}

void ConsoleApp::reportDiscovery()
{
    QString status = m_discovery->statusMessage();
    if (m_discovery->isScanning() && m_discovery->currentSubnet())
        status += QStringLiteral(" (%1%)").arg(int(m_discovery->progress() * 100.0));
    if (status != m_shownDiscoveryStatus) {
        m_shownDiscoveryStatus = status;
        print(status);
    }
    QStringList devices;
    for (const AgentDevice &device : m_discovery->devices()) {
        devices.append(formats::_stripGivEnergyPrefix(device.identity().displayName) + QStringLiteral(" \u00B7 ")
                       + device.identity().serial + QStringLiteral(" \u00B7 ") + device.identity().firmware
                       + QStringLiteral("  ") + device.id());
    }
    if (devices != m_shownDevices) {
        m_shownDevices = devices;
        printDevices();
    }
}

void ConsoleApp::printDevices()
{
    if (m_shownDevices.isEmpty()) {
        print(QStringLiteral("No inverters found yet."));
        return;
    }
    print(QStringLiteral("Inverters found: %1").arg(m_shownDevices.size()));
    for (const QString &line : std::as_const(m_shownDevices))
        print(QStringLiteral("  ") + line);
}

void ConsoleApp::printSubnets()
{
    if (m_discovery->subnets().isEmpty()) {
        print(QStringLiteral("No private IPv4 subnet was found on this computer's network interfaces."));
        return;
    }
    for (const ScanSubnet &subnet : m_discovery->subnets())
        print(QStringLiteral("Subnet ") + subnet.base + QStringLiteral(".x"));
}

QCoro::Task<> ConsoleApp::checkForUpdates(bool manual)
{
    QPointer<ConsoleApp> self(this);
    const AgentUpdateCheckResult result = co_await m_updates.checkForUpdate(m_options.appVersion, manual);
    if (!self || m_shuttingDown)
        co_return;
    switch (result.status) {
    case AgentUpdateCheckStatus::updateAvailable:
        print(QStringLiteral("Update available"));
        for (const QString &line : formats::_updateMessage(*result.update).split(QLatin1Char('\n')))
            print(QStringLiteral("  ") + line);
        break;
    case AgentUpdateCheckStatus::upToDate:
        if (manual) {
            print(QStringLiteral("No update available"));
            print(QStringLiteral("  Brenvo Agent is up to date."));
        }
        break;
    case AgentUpdateCheckStatus::unavailable:
    case AgentUpdateCheckStatus::failed:
        if (manual) {
            print(QStringLiteral("Update check failed"));
            print(QStringLiteral("  ") + result.message.value_or(QStringLiteral("Could not check for updates. Try again shortly.")));
        }
        break;
    case AgentUpdateCheckStatus::skipped:
        break;
    }
}

void ConsoleApp::printLog()
{
    const auto &entries = m_broker->logEntries();
    if (entries.isEmpty()) {
        print(QStringLiteral("The event log is empty."));
        return;
    }
    for (const AgentLogEntry &entry : entries)
        print(formats::_formatTime(entry.time) + QLatin1Char(' ') + entry.message);
}

} // namespace brenvo
