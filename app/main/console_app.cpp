#include "console_app.h"

#include "formats.h"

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
    , m_broker(std::make_unique<BrokerAgentClient>([] { return AgentDeviceList(); }, m_options.broker))
{
    QObject::connect(m_broker.get(), &BrokerAgentClient::entryLogged, this, [this](const AgentLogEntry &entry) {
        print(formats::_formatTime(entry.time) + QLatin1Char(' ') + entry.message);
    });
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
        QStringLiteral("  status                show the connection state"),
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
