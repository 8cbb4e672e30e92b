/*
 * Runs the home controller as a text console: ConsoleApp implements HomeView by printing lines
 * through the injected Writer and turning each input line into a call on HomeController, the
 * broker client or the discovery service. Redraw requests from the controller are merged into one
 * zero-delay draw. Each draw compares the step, scan status, device list, access code, pending
 * request and session with the text printed last, so each change prints once, and then runs the
 * tasks queued with runAfterFrame. Open dialogs form a stack in m_dialogs: while any is open, each
 * line answers the top one and resumes the coroutine waiting in showModal. Two timers pace the
 * byte counters and the access-code countdown, and shutDown stops both, closes every dialog and
 * emits finished once the broker has no closing sockets left.
 */
#include "console_app.h"

#include "common/one_shot.h"
#include "formats.h"

#include <QPointer>

namespace brenvo {

namespace {

// The disconnected case breaks out to the return after the switch, so it and any value outside the
// three named cases read "disconnected".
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

// Expects a lowercase name. Each step's display name, lowercased, matches whole, by its first
// word, or with its spaces removed. For example "Setup code" is reached by "setup code", "setup"
// or "setupcode".
std::optional<_WizardStep> stepNamed(const QString &name)
{
    for (const _WizardStep step : {_WizardStep::welcome, _WizardStep::scan, _WizardStep::setup, _WizardStep::access}) {
        QString full = wizardStepName(step).toLower();
        // QString::remove changes full in place, so it is the last test, after the whole-name and
        // first-word comparisons have used the intact text.
        if (name == full || name == full.section(QLatin1Char(' '), 0, 0) || name == full.remove(QLatin1Char(' ')))
            return step;
    }
    return std::nullopt;
}

// Only text: the command matching is in handleCommand, so a command added or renamed there needs
// its line here too. Both commandHelp and the help command return this list.
const QStringList kHelp = {
    QStringLiteral("Commands:"),
    QStringLiteral("  start                 begin the setup (Welcome -> Scan)"),
    QStringLiteral("  back                  go back one step"),
    QStringLiteral("  continue              go on from Scan to Setup code once inverters were found"),
    QStringLiteral("  step NAME             go to a step already reached: welcome, scan, setup or access"),
    QStringLiteral("  connect [SETUP-CODE]  connect to the portal, with the setup code if you have one"),
    QStringLiteral("  cancel                cancel remote access (disconnect from the portal)"),
    QStringLiteral("  approve               let the waiting engineer in, read-only (diagnostics)"),
    QStringLiteral("  approve --write       let the waiting engineer in with control access"),
    QStringLiteral("  deny                  refuse the waiting engineer"),
    QStringLiteral("  write on | write off  grant or revoke control during the session"),
    QStringLiteral("  end                   end the session (and the portal connection)"),
    QStringLiteral("  scan [SUBNET]         look for inverters on the detected subnets, or on SUBNET (192.168.1)"),
    QStringLiteral("  stop                  stop the scan"),
    QStringLiteral("  clear                 empty the device list"),
    QStringLiteral("  interfaces            show the detected subnets"),
    QStringLiteral("  devices               show the inverters found"),
    QStringLiteral("  status                show the step and the connection state"),
    QStringLiteral("  update                check for a newer version of the agent"),
    QStringLiteral("  log                   show the event log, newest first"),
    QStringLiteral("  help                  show this list"),
    QStringLiteral("  quit                  disconnect and exit"),
    QStringLiteral("A dialog shows its choices in brackets: type one (any letter case), or an empty line to close it."),
};

} // namespace

// Pairs a dialog with the one-shot that showModal awaits. It is held by shared_ptr so answerDialog
// and shutDown can still resolve it after taking it off the stack.
struct ConsoleApp::OpenDialog {
    Dialog dialog;
    OneShot<std::optional<bool>> answer;
};

QStringList ConsoleApp::commandHelp()
{
    return kHelp;
}

// m_controller is built from m_options.controller. This works only because m_options comes before
// m_controller in the header's member order and is therefore already moved in.
ConsoleApp::ConsoleApp(ConsoleOptions options, Writer writer, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_writer(std::move(writer))
    , m_controller(*this, m_options.controller)
{
    // Single-shot: drawSession starts it when only the byte counters can have changed, and its
    // timeout prints one session line.
    m_counterTimer.setSingleShot(true);
    m_counterTimer.setInterval(1000);
    QObject::connect(&m_counterTimer, &QTimer::timeout, this, &ConsoleApp::drawSessionLine);
    // Repeats every second while the access code waits for an engineer. drawSession starts and
    // stops it.
    m_countdownTimer.setInterval(1000);
    QObject::connect(&m_countdownTimer, &QTimer::timeout, this, &ConsoleApp::tickCountdown);

    // initialise creates the broker client, so the entryLogged connection below has to come after
    // it.
    m_controller.initialise();
    // Each new log entry prints at once with its local time, for example "14:05:09 Connected".
    QObject::connect(&m_controller.broker(), &BrokerAgentClient::entryLogged, this, [this](const AgentLogEntry &entry) {
        print(formats::_formatTime(entry.time) + QLatin1Char(' ') + entry.message);
    });
    // The first frame prints the starting step and the scan status without waiting for a change.
    requestRedraw();
}

ConsoleApp::~ConsoleApp() = default;

void ConsoleApp::print(const QString &line)
{
    m_writer(line);
}

void ConsoleApp::handleLine(const QString &input)
{
    // Once shutdown has begun, every input is ignored, including answers to dialogs.
    if (m_shuttingDown)
        return;
    // An open dialog takes every line, an empty one included, because an empty line closes it
    // without an answer.
    if (!m_dialogs.isEmpty()) {
        answerDialog(input.trimmed());
        return;
    }
    const QString line = input.trimmed();
    if (line.isEmpty())
        return;
    // The first word, lowercased, is the command, and the rest after the first space, trimmed, is
    // its argument. For example "Connect  AB12" gives "connect" and "AB12".
    handleCommand(line.section(QLatin1Char(' '), 0, 0).toLower(), line.section(QLatin1Char(' '), 1).trimmed());
}

void ConsoleApp::handleCommand(const QString &command, const QString &rest)
{
    HomeController &c = m_controller;
    BrokerAgentClient &broker = c.broker();
    NetworkDiscoveryService &discovery = c.discovery();
    // The step and the connecting state are read once, before any branch changes them.
    const _WizardStep step = c.currentStep();
    const bool connecting = broker.status() == BrokerConnectionStatus::connecting;
    // refuse returns void, so "return refuse(...)" prints the reason and leaves in one statement.
    const auto refuse = [this](const QString &why) { print(why); };

    if (command == QStringLiteral("start")) {
        if (step != _WizardStep::welcome)
            return refuse(QStringLiteral("The setup has started already. Type status to see where you are."));
        c.goTo(_WizardStep::scan);
    } else if (command == QStringLiteral("back")) {
        // From Remote access, back works only when the broker is disconnected and has an error.
        // Otherwise the user has to cancel.
        if (step == _WizardStep::scan)
            c.goTo(_WizardStep::welcome);
        else if (step == _WizardStep::setup && !connecting)
            c.goTo(_WizardStep::scan);
        else if (step == _WizardStep::access && broker.status() == BrokerConnectionStatus::disconnected && broker.lastError())
            c.goTo(_WizardStep::setup);
        else
            refuse(QStringLiteral("There is no step to go back to from here. Type cancel to stop remote access."));
    } else if (command == QStringLiteral("continue")) {
        // Continue needs the Scan step, a non-empty device list and no scan running.
        if (step != _WizardStep::scan || discovery.devices().isEmpty() || discovery.isScanning())
            return refuse(QStringLiteral("Continue is possible on the Scan step once a finished scan has found inverters."));
        c.goTo(_WizardStep::setup);
    } else if (command == QStringLiteral("step")) {
        const auto target = stepNamed(rest.toLower());
        if (!target)
            return refuse(QStringLiteral("Name a step: welcome, scan, setup or access."));
        // Checked here only to print the reason, since _navigateToReachedStep returns silently in
        // the same state.
        if (c._isAwaitingEngineerConnection())
            return refuse(QStringLiteral("While the access code waits for an engineer, type cancel to leave."));
        // Relies on the step enum being ordered welcome, scan, setup, access.
        if (*target > c.furthestStep())
            return refuse(QStringLiteral("That step has not been reached yet."));
        // The task is not awaited. If it opens the cancel-access dialog, a later line answers it
        // and the navigation finishes then.
        c._navigateToReachedStep(*target);
    } else if (command == QStringLiteral("connect")) {
        if (connecting)
            return refuse(QStringLiteral("Already connecting."));
        // The argument replaces the field's text, so a plain "connect" clears any earlier code and
        // connects without one.
        c.setupCodeField().setText(rest);
        c._connectToBroker();
    } else if (command == QStringLiteral("cancel")) {
        c._cancelRemoteAccess();
    } else if (command == QStringLiteral("approve")) {
        if (!broker.pendingRequest())
            return refuse(QStringLiteral("No engineer is waiting for an answer."));
        // Only the exact argument "--write" grants control. Any other argument, or none, approves
        // read-only.
        broker.approvePending(rest == QStringLiteral("--write"));
    } else if (command == QStringLiteral("deny")) {
        if (!broker.pendingRequest())
            return refuse(QStringLiteral("No engineer is waiting for an answer."));
        broker.denyPending();
    } else if (command == QStringLiteral("write")) {
        // on and off are accepted in any letter case, and anything else is refused before the
        // session check.
        if (rest.toLower() != QStringLiteral("on") && rest.toLower() != QStringLiteral("off"))
            return refuse(QStringLiteral("Type write on or write off."));
        if (!broker.activeSession())
            return refuse(QStringLiteral("No session is running."));
        broker.setWriteAccess(rest.toLower() == QStringLiteral("on"));
    } else if (command == QStringLiteral("end")) {
        if (!broker.activeSession())
            return refuse(QStringLiteral("No session is running."));
        broker.endSession();
    } else if (command == QStringLiteral("scan")) {
        // The subnet field mirrors the argument. An empty argument becomes nullopt, which the scan
        // treats as the detected subnets.
        c.subnetField().setText(rest);
        discovery.scan(rest.isEmpty() ? std::nullopt : std::optional<QString>(rest));
    } else if (command == QStringLiteral("stop")) {
        if (!discovery.isScanning())
            return refuse(QStringLiteral("No scan is running."));
        discovery.stopScan();
    } else if (command == QStringLiteral("clear")) {
        // Refused while scanning and when the list is already empty.
        if (discovery.isScanning() || discovery.devices().isEmpty())
            return refuse(QStringLiteral("There is no finished device list to clear."));
        discovery.clearDevices();
    } else if (command == QStringLiteral("interfaces")) {
        printSubnets();
    } else if (command == QStringLiteral("devices")) {
        printDevices();
    } else if (command == QStringLiteral("update")) {
        // Refused while a manual check runs: _checkForUpdatesManually sets the flag and clears it
        // once the result is back.
        if (c.checkingForUpdates())
            return refuse(QStringLiteral("Checking for updates"));
        c._checkForUpdatesManually();
    } else if (command == QStringLiteral("log")) {
        // showModal prints the log directly for the event-log kind, so no dialog stays open and no
        // answer is awaited.
        c._showLogsDialog();
    } else if (command == QStringLiteral("status")) {
        printStatus();
    } else if (command == QStringLiteral("help")) {
        for (const QString &line : kHelp)
            print(line);
    } else if (command == QStringLiteral("quit") || command == QStringLiteral("exit")) {
        shutDown();
    } else {
        print(QStringLiteral("Unknown command \"") + command + QStringLiteral("\". Type help for the list of commands."));
    }
}

void ConsoleApp::shutDown()
{
    // Makes shutdown run once. A second quit or a call from outside does nothing.
    if (m_shuttingDown)
        return;
    m_shuttingDown = true;
    // Both timers stop so nothing more prints after shutdown starts.
    m_countdownTimer.stop();
    m_counterTimer.stop();
    // Open dialogs close without an answer.
    for (const auto &dialog : std::exchange(m_dialogs, {}))
        dialog->answer.resolve(std::nullopt);
    BrokerAgentClient &broker = m_controller.broker();
    // dispose disconnects the controller's signals and disposes the broker and discovery services.
    // The broker reference taken above stays usable for counting its closing sockets.
    m_controller.dispose();
    if (broker.closingSocketCount() == 0) {
        // With no socket closing, finished is still emitted on a later event-loop turn, so callers
        // always get it asynchronously.
        QTimer::singleShot(0, this, [this] { Q_EMIT finished(0); });
        return;
    }
    // Let agent.disconnecting and the closing handshake reach the broker before the exit.
    QObject::connect(&broker, &BrokerAgentClient::closingSocketsFinished, this, [this] { Q_EMIT finished(0); });
}

// --- HomeView ---------------------------------------------------------------------------

void ConsoleApp::requestRedraw()
{
    // Merges requests: any number within one event-loop turn produce a single draw, and none are
    // scheduled once shutdown has begun.
    if (m_frameScheduled || m_shuttingDown)
        return;
    m_frameScheduled = true;
    QTimer::singleShot(0, this, &ConsoleApp::draw);
}

void ConsoleApp::runAfterFrame(std::function<void()> task)
{
    // Queued tasks run at the end of the next draw, so a notice prints after the step and status
    // lines it relates to.
    m_afterFrame.append(std::move(task));
    requestRedraw();
}

void ConsoleApp::draw()
{
    // The flag is cleared first so that a request made during the draw schedules a fresh frame.
    m_frameScheduled = false;
    if (m_shuttingDown)
        return;
    drawWizard();
    drawDiscovery();
    drawSession();
    // The list is swapped out before the tasks run, so tasks queued by these tasks wait for the
    // next frame and do not change the list being iterated.
    for (const auto &task : std::exchange(m_afterFrame, {}))
        task();
}

QCoro::Task<std::optional<bool>> ConsoleApp::showModal(Dialog dialog)
{
    // The event log has no choice to wait for: it is printed and the task finishes at once with no
    // answer.
    if (dialog.kind == Dialog::Kind::eventLog) {
        printLog();
        co_return std::nullopt;
    }
    auto open = std::make_shared<OpenDialog>(OpenDialog{std::move(dialog), {}});
    // The new dialog goes on top of the stack, so it takes the next line even when an older dialog
    // is still open.
    m_dialogs.append(open);
    printDialog(*open);
    // Suspends until answerDialog resolves the one-shot with a button's answer, or until shutDown
    // resolves it with nullopt.
    const std::optional<bool> answer = co_await open->answer;
    co_return answer;
}

void ConsoleApp::printDialog(const OpenDialog &open)
{
    // An empty title prints no title line.
    if (!open.dialog.title.isEmpty())
        print(QStringLiteral("== ") + open.dialog.title + QStringLiteral(" =="));
    // Each message line is indented by two spaces, and the buttons follow on one line, for example
    // "  [Later] [Download]".
    for (const QString &line : open.dialog.message.split(QLatin1Char('\n')))
        print(QStringLiteral("  ") + line);
    QStringList choices;
    for (const DialogButton &button : open.dialog.buttons)
        choices.append(QLatin1Char('[') + button.label + QLatin1Char(']'));
    print(QStringLiteral("  ") + choices.join(QLatin1Char(' ')));
}

void ConsoleApp::answerDialog(const QString &line)
{
    // Only the top dialog, the last one opened, can be answered.
    const std::shared_ptr<OpenDialog> top = m_dialogs.last();
    std::optional<bool> answer;
    // An empty line leaves the answer as nullopt, which is the same as closing the dialog.
    if (!line.isEmpty()) {
        const auto chosen = std::find_if(top->dialog.buttons.begin(), top->dialog.buttons.end(), [&](const DialogButton &b) {
            // The whole label must match, in any letter case. For example "cancel access" picks
            // the "Cancel access" button and gives true.
            return b.label.compare(line, Qt::CaseInsensitive) == 0;
        });
        // An unknown choice leaves the dialog open and lists its labels again, for example "Choose
        // [Stay connected] or [Cancel access], or an empty line to close."
        if (chosen == top->dialog.buttons.end()) {
            QStringList choices;
            for (const DialogButton &button : top->dialog.buttons)
                choices.append(QLatin1Char('[') + button.label + QLatin1Char(']'));
            print(QStringLiteral("Choose ") + choices.join(QStringLiteral(" or ")) + QStringLiteral(", or an empty line to close."));
            return;
        }
        answer = chosen->answer;
    }
    // The dialog leaves the stack before its answer is resolved, so the stack already shows it
    // closed when the waiting code runs.
    m_dialogs.removeLast();
    top->answer.resolve(answer);
    // The dialog underneath is printed again so the user can see what the next line will answer.
    if (!m_dialogs.isEmpty())
        printDialog(*m_dialogs.last());
}

void ConsoleApp::showTransientMessage(const QString &text)
{
    print(text);
}

QCoro::Task<bool> ConsoleApp::openExternalUrl(QUrl address)
{
    // Gives false when no openUrl callback was given, and then the controller shows the address
    // instead.
    co_return m_options.openUrl && m_options.openUrl(address);
}

QCoro::Task<std::optional<QString>> ConsoleApp::runningAppVersion()
{
    if (m_options.appVersion.isEmpty())
        co_return std::nullopt;
    // Anything after "+" is dropped, for example "1.4.2+abc" gives "1.4.2". An empty version gives
    // nullopt, and the controller uses "0.0.0" instead.
    co_return m_options.appVersion.section(QLatin1Char('+'), 0, 0);
}

// --- Drawing ----------------------------------------------------------------------------

void ConsoleApp::drawWizard()
{
    const QString step = QStringLiteral("Step: ") + wizardStepName(m_controller.currentStep());
    // The step prints only when its name changes, not on every frame.
    if (step != m_shownStep) {
        m_shownStep = step;
        print(step);
    }
}

void ConsoleApp::drawDiscovery()
{
    const NetworkDiscoveryService &discovery = m_controller.discovery();
    QString status = discovery.statusMessage();
    // The percentage is added only while a subnet is being scanned, and it is truncated: progress
    // 0.456 gives " (45%)".
    if (discovery.isScanning() && discovery.currentSubnet())
        status += QStringLiteral(" (%1%)").arg(int(discovery.progress() * 100.0));
    if (status != m_shownDiscoveryStatus) {
        m_shownDiscoveryStatus = status;
        print(status);
    }
    QStringList devices;
    // One line per device: name without its prefix, serial, firmware, then two spaces and the
    // device id.
    for (const AgentDevice &device : discovery.devices()) {
        devices.append(formats::_stripGivEnergyPrefix(device.identity().displayName) + QStringLiteral(" \u00B7 ")
                       + device.identity().serial + QStringLiteral(" \u00B7 ") + device.identity().firmware
                       + QStringLiteral("  ") + device.id());
    }
    // The whole list is compared, so any added, removed or changed device prints the full list
    // again.
    if (devices != m_shownDevices) {
        m_shownDevices = devices;
        printDevices();
    }
}

void ConsoleApp::drawSession()
{
    const BrokerAgentClient &broker = m_controller.broker();
    QString codeLine;
    // The access code is grouped by _formatAccessCode and followed by its local expiry time when
    // the broker knows one.
    if (const auto &code = broker.accessCode()) {
        codeLine = QStringLiteral("Access code: ") + formats::_formatAccessCode(*code);
        if (const auto &expiry = broker.accessCodeExpiresAt())
            codeLine += QStringLiteral(" (expires at ") + formats::_formatTime(*expiry) + QLatin1Char(')');
    }
    if (codeLine != m_shownAccessCode) {
        m_shownAccessCode = codeLine;
        // A new or removed code resets the remembered countdown, so the first tick for a new code
        // prints.
        m_shownRemaining = -1;
        if (!codeLine.isEmpty())
            print(codeLine);
    }
    // The countdown runs only while the code waits for an engineer and an expiry is known.
    const bool counting = m_controller._isAwaitingEngineerConnection() && broker.accessCodeExpiresAt();
    if (counting && !m_countdownTimer.isActive()) {
        m_countdownTimer.start();
        // One tick runs at once so the remaining time prints without waiting a second.
        tickCountdown();
    } else if (!counting) {
        m_countdownTimer.stop();
    }

    QString requestLine;
    if (const auto &request = broker.pendingRequest()) {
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

    const auto &session = broker.activeSession();
    // With no session, all session state is reset so the next session prints its line afresh.
    if (!session) {
        m_shownSession.clear();
        m_lastSessionLine.clear();
        m_counterTimer.stop();
        return;
    }
    const QString sessionLine = QStringLiteral("Session with ") + session->engineerLabel() + QStringLiteral(": ")
        + label(session->mode()) + QStringLiteral(", ")
        + (session->connectedDevice() ? QStringLiteral("connected to ") + formats::_deviceTunnelLabel(*session->connectedDevice())
                                      : QStringLiteral("no device connected"));
    // A changed mode, engineer or device prints at once with the counters. When only the counters
    // can have changed, the single-shot timer prints them within a second.
    if (sessionLine != m_shownSession) {
        m_shownSession = sessionLine;
        m_counterTimer.stop();
        drawSessionLine();
    } else if (!m_counterTimer.isActive()) {
        // Byte counters change with every chunk: print them at most once a second.
        m_counterTimer.start();
    }
}

void ConsoleApp::drawSessionLine()
{
    const auto &session = m_controller.broker().activeSession();
    // Prints nothing once the session has ended before the timer fired.
    if (!session)
        return;
    const QString line = m_shownSession + QStringLiteral(" (") + formats::_formatBytes(session->bytesFromEngineer())
        + QStringLiteral(" from engineer, ") + formats::_formatBytes(session->bytesFromDevice())
        + QStringLiteral(" from device)");
    // Counters that have not moved since the last print are not printed again.
    if (line == m_lastSessionLine)
        return;
    m_lastSessionLine = line;
    print(line);
}

// As the awaiting screen counts down every second; printed each minute and in the last ten
// seconds, and the access is cancelled when the code expires.
void ConsoleApp::tickCountdown()
{
    const auto &expiry = m_controller.broker().accessCodeExpiresAt();
    if (!expiry || !m_controller._isAwaitingEngineerConnection()) {
        m_countdownTimer.stop();
        return;
    }
    const std::chrono::duration<double> left = *expiry - std::chrono::system_clock::now();
    // Remaining time is truncated to whole seconds, for example 61.7 gives 61, and anything at or
    // below zero gives 0.
    const qint64 seconds = left.count() <= 0 ? 0 : qint64(left.count());
    // When the code expires, the countdown stops and remote access is cancelled, which also ends
    // the waiting.
    if (seconds <= 0) {
        m_countdownTimer.stop();
        print(QStringLiteral("The access code has expired."));
        m_controller._cancelRemoteAccess();
        return;
    }
    // Prints on the first tick, in the last ten seconds, and when the whole-minute count changes.
    // For example, after 125 was shown, 120 stays silent (both give 2 minutes) and 119 prints (1
    // minute).
    if (m_shownRemaining < 0 || seconds <= 10 || seconds / 60 != m_shownRemaining / 60) {
        // Skips a second tick that lands on the same whole second.
        if (seconds != m_shownRemaining)
            print(QStringLiteral("Access code expires in ") + formats::_formatRemaining(left));
    }
    m_shownRemaining = seconds;
}

// --- Commands that print ----------------------------------------------------------------

void ConsoleApp::printStatus()
{
    const BrokerAgentClient &broker = m_controller.broker();
    // Always prints the step, the connection state and the broker URL field's text. The agent key
    // and the last error follow only when known.
    print(QStringLiteral("Step: ") + wizardStepName(m_controller.currentStep()));
    QString state = statusText(broker.status());
    if (broker.isAuthenticated())
        state += QStringLiteral(" (authenticated)");
    print(QStringLiteral("Status: ") + state);
    print(QStringLiteral("Broker: ") + m_controller.brokerUrlField().text());
    if (const auto fingerprint = broker.agentFingerprint())
        print(QStringLiteral("Agent key: ") + *fingerprint);
    if (const auto &error = broker.lastError())
        print(QStringLiteral("Last error: ") + *error);
}

void ConsoleApp::printLog()
{
    // Entries print in the order logEntries holds them, each with its local time.
    const auto &entries = m_controller.broker().logEntries();
    if (entries.isEmpty()) {
        print(QStringLiteral("The event log is empty."));
        return;
    }
    for (const AgentLogEntry &entry : entries)
        print(formats::_formatTime(entry.time) + QLatin1Char(' ') + entry.message);
}

void ConsoleApp::printDevices()
{
    // Reads the list cached by drawDiscovery, so it shows the devices as of the last frame.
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
    // Only the subnets detected on this computer are listed, each as its base followed by ".x".
    if (m_controller.discovery().subnets().isEmpty()) {
        print(QStringLiteral("No private IPv4 subnet was found on this computer's network interfaces."));
        return;
    }
    for (const ScanSubnet &subnet : m_controller.discovery().subnets())
        print(QStringLiteral("Subnet ") + subnet.base + QStringLiteral(".x"));
}

} // namespace brenvo
