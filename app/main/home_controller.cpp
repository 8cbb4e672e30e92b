/*
 * Drives the four-step setup wizard for any HomeView and keeps the current step and the furthest
 * step reached, which limits where step navigation can go. initialise must run first: it creates
 * the discovery service, the broker client and the update service and connects their change
 * signals. Discovery changes resend the inventory, and broker changes move the step and queue
 * notice dialogs; both ask the view to redraw. Dialogs and URL opening go through the view's
 * coroutines, and each coroutine that continues after an await first checks a QPointer to itself,
 * because the controller may have been destroyed meanwhile. dispose disconnects everything and
 * runs at most once, also from the destructor.
 */
#include "home_controller.h"

#include <QPointer>

namespace brenvo {

QString wizardStepName(_WizardStep step)
{
    // The access step breaks out to the return after the switch, so it and any value outside the
    // named cases read "Remote access".
    switch (step) {
    case _WizardStep::welcome:
        return QStringLiteral("Welcome");
    case _WizardStep::scan:
        return QStringLiteral("Scan");
    case _WizardStep::setup:
        return QStringLiteral("Setup code");
    case _WizardStep::access:
        break;
    }
    return QStringLiteral("Remote access");
}

HomeController::HomeController(HomeView &view, HomeControllerOptions options, QObject *parent)
    : QObject(parent)
    , m_view(view)
    , m_options(std::move(options))
    , m_brokerUrlField(m_options.brokerUrl)
{
}

HomeController::~HomeController()
{
    dispose();
}

void HomeController::initialise()
{
    // Discovery is created first because the broker's device callback reads m_discovery each time
    // it is called.
    m_discovery = std::make_unique<NetworkDiscoveryService>(m_options.discovery);
    m_broker = std::make_unique<BrokerAgentClient>([this] { return m_discovery->devices(); }, m_options.broker);
    m_updates = std::make_unique<AgentUpdateService>(QUrl(m_options.manifestUrl), m_options.updateFetcher,
                                                     m_options.updateClock, platformKey(),
                                                     m_options.updateStorageDirectory);
    QObject::connect(m_discovery.get(), &NetworkDiscoveryService::changed, this, &HomeController::_handleDiscoveryChanged);
    QObject::connect(m_broker.get(), &BrokerAgentClient::changed, this, &HomeController::_handleBrokerChanged);
    QObject::connect(&m_setupCodeField, &TextFieldModel::changed, this, &HomeController::_handleSetupCodeChanged);
    // Subnets are detected at start, so a scan with no subnet given already has targets.
    m_discovery->refreshSubnets();
    if (m_options.checkForUpdatesOnStart)
        _checkForUpdatesOnStartup();
}

void HomeController::dispose()
{
    // Does nothing before initialise has created the broker, or when already disposed.
    if (m_disposed || !m_broker)
        return;
    m_disposed = true;
    // Signals are disconnected before the services are disposed, so their final changes cannot
    // call back into the controller.
    QObject::disconnect(m_discovery.get(), nullptr, this, nullptr);
    QObject::disconnect(m_broker.get(), nullptr, this, nullptr);
    QObject::disconnect(&m_setupCodeField, nullptr, this, nullptr);
    m_broker->dispose();
    m_discovery->dispose();
}

void HomeController::redraw()
{
    if (m_view.isAttached())
        m_view.requestRedraw();
}

void HomeController::_setWizardStep(_WizardStep step, bool resetProgress)
{
    m_currentStep = step;
    // The furthest step only grows unless resetProgress is set. For example, after reaching
    // access, a reset to welcome also sets the furthest step back to welcome.
    if (resetProgress || step > m_furthestStep)
        m_furthestStep = step;
}

void HomeController::goTo(_WizardStep step)
{
    _setWizardStep(step);
    redraw();
}

void HomeController::_handleDiscoveryChanged()
{
    m_broker->sendInventory();
    redraw();
}

void HomeController::_handleSetupCodeChanged()
{
    redraw();
}

void HomeController::_handleBrokerChanged()
{
    const BrokerAgentClient &broker = *m_broker;
    // Once the broker has issued an access code, the setup code already typed is cleared.
    if (broker.accessCode() && !m_setupCodeField.text().trimmed().isEmpty())
        m_setupCodeField.clear();
    // First match wins: a forced disconnect goes to welcome with a reset, a rejected setup code
    // goes to setup, any code, request or session goes to access, and a clean disconnect while on
    // access goes to welcome with a reset. A disconnect with an error leaves the step as it is.
    if (broker.forcedDisconnectNotice()) {
        _setWizardStep(_WizardStep::welcome, true);
    } else if (broker.setupCodeRejectedNotice()) {
        _setWizardStep(_WizardStep::setup);
    } else if (broker.accessCode() || broker.pendingRequest() || broker.activeSession()) {
        _setWizardStep(_WizardStep::access);
    } else if (m_currentStep == _WizardStep::access && broker.status() == BrokerConnectionStatus::disconnected
               && !broker.lastError()) {
        _setWizardStep(_WizardStep::welcome, true);
    }
    // Notices are checked after the step is chosen, so each notice dialog follows the step it
    // belongs with.
    _showNoticeIfNeeded(NoticeKind::setupCodeRejected);
    _showNoticeIfNeeded(NoticeKind::forcedDisconnect);
    redraw();
}

bool HomeController::_isAwaitingEngineerConnection() const
{
    // True only on the access step with a code issued, while no request is pending and no session
    // is running.
    return m_currentStep == _WizardStep::access && m_broker->accessCode() && !m_broker->pendingRequest()
        && !m_broker->activeSession();
}

QCoro::Task<> HomeController::_navigateToReachedStep(_WizardStep target)
{
    if (_isAwaitingEngineerConnection())
        co_return;
    // Cannot go beyond the furthest step reached, and returning to the current step does nothing.
    if (target > m_furthestStep || target == m_currentStep)
        co_return;
    QPointer<HomeController> self(this);
    const BrokerAgentClient &broker = *m_broker;
    // The link counts as in use unless the broker is fully disconnected and holds no code, request
    // or session.
    const bool linkInUse = broker.status() != BrokerConnectionStatus::disconnected || broker.accessCode()
        || broker.pendingRequest() || broker.activeSession();
    // Leaving an in-use access step needs confirmation. Only an explicit true answer disconnects,
    // while false or a closed dialog keeps the step.
    if (m_currentStep == _WizardStep::access && linkInUse) {
        const std::optional<bool> answer = co_await m_view.showModal(Dialog::cancelAccess());
        if (!self || answer != true)
            co_return;
        co_await m_broker->disconnect();
        if (!self)
            co_return;
    }
    // The step changes only while the view is still attached after the awaits.
    if (m_view.isAttached()) {
        _setWizardStep(target);
        m_view.requestRedraw();
    }
}

QCoro::Task<> HomeController::_connectToBroker()
{
    // The step moves to access before connecting, so the view shows that step while the connection
    // is made.
    _setWizardStep(_WizardStep::access);
    redraw();
    co_await m_broker->connect(m_brokerUrlField.text(), m_setupCodeField.text());
}

QCoro::Task<> HomeController::_cancelRemoteAccess()
{
    QPointer<HomeController> self(this);
    co_await m_broker->disconnect();
    if (!self)
        co_return;
    // After the disconnect finishes, the setup code is cleared and progress goes back to welcome.
    m_setupCodeField.clear();
    if (m_view.isAttached()) {
        _setWizardStep(_WizardStep::welcome, true);
        m_view.requestRedraw();
    }
}

// Shows a notice once per id, right after the drawing in progress, and clears it in the broker
// client when its dialog closes. A notice that changes while its dialog is scheduled or open
// gets no dialog of its own.
void HomeController::_showNoticeIfNeeded(NoticeKind kind)
{
    const bool forced = kind == NoticeKind::forcedDisconnect;
    const auto message = forced ? m_broker->forcedDisconnectNotice() : m_broker->setupCodeRejectedNotice();
    const int id = forced ? m_broker->forcedDisconnectNoticeId() : m_broker->setupCodeRejectedNoticeId();
    int &shownId = forced ? m_shownForcedDisconnectNoticeId : m_shownSetupCodeNoticeId;
    bool &open = forced ? m_forcedDisconnectNoticeOpen : m_setupCodeNoticeOpen;
    // Skips a notice that has no message or id 0, one whose id has already been shown, or one
    // whose dialog is already scheduled or open.
    if (!message || id == 0 || id == shownId || open)
        return;
    shownId = id;
    open = true;
    // A forced disconnect resets progress to welcome at once, before its dialog appears.
    if (forced)
        _setWizardStep(_WizardStep::welcome, true);
    QPointer<HomeController> self(this);
    // The text is copied into the task, and the QPointer keeps a destroyed controller from being
    // called.
    m_view.runAfterFrame([self, kind, text = *message] {
        if (self)
            self->_showNotice(kind, text);
    });
}

QCoro::Task<> HomeController::_showNotice(NoticeKind kind, QString message)
{
    const bool forced = kind == NoticeKind::forcedDisconnect;
    bool &open = forced ? m_forcedDisconnectNoticeOpen : m_setupCodeNoticeOpen;
    // With no view attached, the notice is marked closed without a dialog and is left uncleared in
    // the broker client.
    if (!m_view.isAttached()) {
        open = false;
        co_return;
    }
    QPointer<HomeController> self(this);
    // A named dialog: g++ 12 destroys a conditional temporary inside co_await twice.
    Dialog dialog = Dialog::setupCodeNotice(message);
    if (forced)
        dialog = Dialog::agentRemoved(message);
    co_await m_view.showModal(std::move(dialog));
    if (!self)
        co_return;
    // Cleared once the dialog closes, whatever the answer.
    if (forced)
        m_broker->clearForcedDisconnectNotice();
    else
        m_broker->clearSetupCodeRejectedNotice();
    (forced ? m_forcedDisconnectNoticeOpen : m_setupCodeNoticeOpen) = false;
}

QCoro::Task<QString> HomeController::_currentAppVersion()
{
    const auto version = co_await m_view.runningAppVersion();
    // Without a version from the view, the check runs against "0.0.0".
    co_return version.value_or(QStringLiteral("0.0.0"));
}

QCoro::Task<> HomeController::_checkForUpdatesOnStartup()
{
    QPointer<HomeController> self(this);
    const QString version = co_await _currentAppVersion();
    if (!self)
        co_return;
    const AgentUpdateCheckResult result = co_await m_updates->checkForUpdate(version, false);
    // A startup check shows something only when an update was found and the view is still
    // attached.
    if (self && m_view.isAttached() && result.update)
        co_await _showUpdateAvailableDialog(*result.update);
}

QCoro::Task<> HomeController::_checkForUpdatesManually()
{
    // Only one manual check at a time. The flag also lets the view refuse a second request.
    if (m_checkingForUpdates)
        co_return;
    QPointer<HomeController> self(this);
    m_checkingForUpdates = true;
    redraw();
    const QString version = co_await _currentAppVersion();
    if (!self)
        co_return;
    const AgentUpdateCheckResult result = co_await m_updates->checkForUpdate(version, true);
    if (!self || !m_view.isAttached())
        co_return;
    // The flag is cleared and the view redrawn before any result dialog opens.
    m_checkingForUpdates = false;
    m_view.requestRedraw();
    switch (result.status) {
    case AgentUpdateCheckStatus::unavailable:
    case AgentUpdateCheckStatus::failed:
        // Unavailable and failed share one dialog, which uses the result's own message when there
        // is one.
        co_await _showMessageDialog(result.message.value_or(QStringLiteral("Could not check for updates. Try again shortly.")),
                                    QStringLiteral("Update check failed"));
        break;
    case AgentUpdateCheckStatus::updateAvailable:
        co_await _showUpdateAvailableDialog(*result.update);
        break;
    case AgentUpdateCheckStatus::upToDate:
        co_await _showMessageDialog(QStringLiteral("Brenvo Agent is up to date."), QStringLiteral("No update available"));
        break;
    case AgentUpdateCheckStatus::skipped:
        break;
    }
}

QCoro::Task<> HomeController::_showUpdateAvailableDialog(AgentUpdateInfo update)
{
    // Only one update dialog at a time, even when the startup check and a manual check both find
    // an update.
    if (m_updateDialogOpen)
        co_return;
    QPointer<HomeController> self(this);
    m_updateDialogOpen = true;
    const std::optional<bool> answer = co_await m_view.showModal(Dialog::updateAvailable(update));
    if (!self)
        co_return;
    m_updateDialogOpen = false;
    // Only the true answer, from the Download button, opens the download address.
    if (answer == true)
        co_await _openUpdateDownload(update);
}

QCoro::Task<> HomeController::_showMessageDialog(QString message, QString title)
{
    co_await m_view.showModal(Dialog::messageBox(message, title));
}

QCoro::Task<> HomeController::_showLogsDialog()
{
    co_await m_view.showModal(Dialog::eventLog());
}

QCoro::Task<> HomeController::_openUpdateDownload(AgentUpdateInfo update)
{
    QPointer<HomeController> self(this);
    const bool opened = co_await m_view.openExternalUrl(update.downloadUri);
    // When the address could not be opened, it is shown to the user as a transient message
    // instead.
    if (self && !opened && m_view.isAttached())
        m_view.showTransientMessage(QStringLiteral("Could not open ") + update.downloadUri.toString());
}

} // namespace brenvo
