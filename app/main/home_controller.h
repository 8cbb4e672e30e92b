/*
 * Declares the four-step wizard enum with its name function, the options that configure the home
 * controller, and the controller itself. The controller keeps a reference to its HomeView, holds
 * the options by value and owns the discovery, broker and update services through unique pointers.
 * The text fields are models that it owns, while the step, notice and update-dialog fields record
 * where the screens stand. Most commands are QCoro tasks, so they can await dialogs and services
 * and finish later on the event loop.
 */
#pragma once

#include "home_view.h"
#include "services/broker_agent_client.h"
#include "services/network_discovery_service.h"
#include "services/update_service.h"
#include "text_field_model.h"

#include <QObject>

#include <memory>

namespace brenvo {

// Both m_currentStep and m_furthestStep start at welcome.
enum class _WizardStep { welcome, scan, setup, access };

QString wizardStepName(_WizardStep step);

struct HomeControllerOptions {
    QString brokerUrl;                       // the default broker endpoint
    QString manifestUrl;                     // the update manifest endpoint
    BrokerClientOptions broker;
    // Probes, Fetcher and Clock are the services' own types; they are kept in m_options, which the
    // controller copies and holds for its whole life.
    NetworkDiscoveryService::Probes discovery;
    AgentUpdateService::Fetcher updateFetcher;
    AgentUpdateService::Clock updateClock;
    QString updateStorageDirectory;          // empty: the agent's storage directory
    bool checkForUpdatesOnStart = true;
};

// Owns the three services, keeps the wizard's position and carries out every command the
// screens offer. Holds no drawing code: it talks to its view through HomeView only.
class HomeController : public QObject {
    Q_OBJECT

public:
    // Only a reference to the view is stored, so the view must outlive the controller.
    HomeController(HomeView &view, HomeControllerOptions options, QObject *parent = nullptr);
    ~HomeController() override;

    // Creates the services and starts the subnet refresh and the start-up update check.
    void initialise();
    void dispose();

    // These accessors dereference the unique pointers without checking them, so using them while
    // the pointer is empty is undefined behaviour.
    NetworkDiscoveryService &discovery() { return *m_discovery; }
    BrokerAgentClient &broker() { return *m_broker; }
    TextFieldModel &brokerUrlField() { return m_brokerUrlField; }
    TextFieldModel &setupCodeField() { return m_setupCodeField; }
    TextFieldModel &subnetField() { return m_subnetField; }
    _WizardStep currentStep() const { return m_currentStep; }
    _WizardStep furthestStep() const { return m_furthestStep; }
    bool checkingForUpdates() const { return m_checkingForUpdates; }
    bool updateDialogOpen() const { return m_updateDialogOpen; }
    // No field backs this value, so it is worked out on each call.
    bool _isAwaitingEngineerConnection() const;

    // Commands of the screens.
    void goTo(_WizardStep step);
    QCoro::Task<> _connectToBroker();
    QCoro::Task<> _cancelRemoteAccess();
    QCoro::Task<> _navigateToReachedStep(_WizardStep target);
    QCoro::Task<> _checkForUpdatesManually();
    QCoro::Task<> _showLogsDialog();
    // The update is taken by value, so the coroutine frame keeps its own copy across every
    // suspension, whatever happens to the caller's object.
    QCoro::Task<> _openUpdateDownload(AgentUpdateInfo update);

    // resetProgress defaults to false, so a plain call leaves that choice to its default.
    void _setWizardStep(_WizardStep step, bool resetProgress = false);

private:
    void redraw();
    void _handleDiscoveryChanged();
    void _handleBrokerChanged();
    void _handleSetupCodeChanged();
    // Each kind has its own id and open flag below, so a setup-code notice and a forced-disconnect
    // notice are tracked independently.
    enum class NoticeKind { setupCodeRejected, forcedDisconnect };
    void _showNoticeIfNeeded(NoticeKind kind);
    // The message is taken by value for the same reason as the update at _openUpdateDownload: it
    // must survive while the task is suspended.
    QCoro::Task<> _showNotice(NoticeKind kind, QString message);
    QCoro::Task<> _checkForUpdatesOnStartup();
    QCoro::Task<> _showUpdateAvailableDialog(AgentUpdateInfo update);
    QCoro::Task<> _showMessageDialog(QString message, QString title);
    QCoro::Task<QString> _currentAppVersion();

    HomeView &m_view;
    HomeControllerOptions m_options;
    std::unique_ptr<NetworkDiscoveryService> m_discovery;
    std::unique_ptr<BrokerAgentClient> m_broker;
    std::unique_ptr<AgentUpdateService> m_updates;
    TextFieldModel m_brokerUrlField;
    TextFieldModel m_setupCodeField;
    TextFieldModel m_subnetField;
    _WizardStep m_currentStep = _WizardStep::welcome;
    _WizardStep m_furthestStep = _WizardStep::welcome;
    // The ids start at 0 and the open flags start false.
    int m_shownSetupCodeNoticeId = 0;
    bool m_setupCodeNoticeOpen = false;
    int m_shownForcedDisconnectNoticeId = 0;
    bool m_forcedDisconnectNoticeOpen = false;
    bool m_checkingForUpdates = false;
    bool m_updateDialogOpen = false;
    // Starts false; a flag like this lets later callbacks tell that the controller has been torn
    // down.
    bool m_disposed = false;
};

} // namespace brenvo
