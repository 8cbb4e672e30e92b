#pragma once

#include "services/broker_agent_client.h"
#include "services/network_discovery_service.h"
#include "services/update_service.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

namespace brenvo {

struct ConsoleOptions {
    QString brokerUrl;
    BrokerClientOptions broker;
    NetworkDiscoveryService::Probes discovery;
    QString manifestUrl;
    QString appVersion;
};

// The agent without a window: commands come in one a line, and everything the customer would
// see is printed. A thin view over the services; it decides nothing they decide.
class ConsoleApp : public QObject {
    Q_OBJECT

public:
    using Writer = std::function<void(const QString &line)>;

    ConsoleApp(ConsoleOptions options, Writer writer, QObject *parent = nullptr);
    ~ConsoleApp() override;

    void handleLine(const QString &line);
    // Disconnects cleanly (telling the broker when connected), then emits finished(0).
    void shutDown();

Q_SIGNALS:
    void finished(int exitCode);

private:
    void print(const QString &line);
    void printHelp();
    void printStatus();
    void printLog();
    void reportChanges();
    void printSession();
    void reportDiscovery();
    void printDevices();
    void printSubnets();
    QCoro::Task<> checkForUpdates(bool manual);

    ConsoleOptions m_options;
    Writer m_writer;
    std::unique_ptr<NetworkDiscoveryService> m_discovery;
    std::unique_ptr<BrokerAgentClient> m_broker;
    AgentUpdateService m_updates;
    bool m_shuttingDown = false;

    // What has been printed already, so that each change is printed once.
    QString m_shownAccessCode;
    QString m_shownRequest;
    QString m_shownSession;
    QString m_lastSessionLine;
    int m_shownForcedNoticeId = 0;
    int m_shownSetupNoticeId = 0;
    QTimer *m_counterTimer = nullptr;
    QString m_shownDiscoveryStatus;
    QStringList m_shownDevices;
};

} // namespace brenvo
