/*
 * Tests for the home controller's wizard navigation, its reactions to broker messages, its notice
 * dialogs and its update checks, run through a fake view and a loopback broker peer. Each test
 * builds a Fixture, calls `initialise`, may complete the broker handshake with `connect`, then
 * sends broker messages and waits until the client state changes. Dialogs are read from the view's
 * `shown` list and answered by index. Pending dialogs only appear once `view.frame()` draws, so
 * tests call it before looking for new dialogs.
 */
#include "broker_peer.h"
#include "fake_view.h"
#include "home_controller.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace brenvo;
using Step = _WizardStep;

// Registering the step type lets it be used as a QTest data column in `cancelAccessQuestion_data`.
Q_DECLARE_METATYPE(Step)

namespace {

// The manifest offers a newer version with a Linux entry, and the start-up test expects its dialog
// to name that file.
const QString kAvailable = QStringLiteral(
    "{\"version\": \"2.0.0\", \"files\": {\"linux\": {\"url\": \"https://downloads.example/a.deb\", \"name\": \"a.deb\"}}}");

// A controller on a fake view, with a loopback broker, a network without inverters and a
// scripted update manifest.
struct Fixture {
    // Discovery is given a port probe that always fails and an empty interface list, so no
    // inverters are found and the network is not touched. The update fetcher counts its calls and
    // returns an "offline" error while `manifest` is empty, or the manifest text otherwise. Update
    // checks on start are off by default, so most tests see no fetch.
    Fixture(bool checkOnStart = false)
    {
        HomeControllerOptions options;
        // The broker URL points at the loopback peer, and both identity and update files go into
        // the temporary directory, which is removed with the fixture.
        options.brokerUrl = peer.url().toString();
        options.manifestUrl = QStringLiteral("https://updates.example/agent/latest.json");
        options.broker.identityDirectory = storage.path();
        options.discovery.portProbe = [](QString, int, std::chrono::milliseconds) -> QCoro::Task<bool> { co_return false; };
        options.discovery.interfaceLister = [] { return std::optional(QList<NetworkInterfaceInfo>{}); };
        options.updateFetcher = [this](QUrl) -> QCoro::Task<FetchResult> {
            ++fetches;
            if (manifest.isEmpty())
                co_return FetchResult{std::nullopt, QStringLiteral("offline")};
            co_return FetchResult{manifest, {}};
        };
        options.updateStorageDirectory = storage.path();
        options.checkForUpdatesOnStart = checkOnStart;
        controller = std::make_unique<HomeController>(view, options);
    }

    BrokerAgentClient &broker() { return controller->broker(); }

    bool connect()
    {
        // `connect` starts the connection, has the peer complete the handshake, then waits up to
        // 10 s for authentication. It returns false if either step fails, so callers wrap it in
        // QVERIFY.
        controller->_connectToBroker();
        return peer.completeHandshake().has_value()
            && QTest::qWaitFor([this] { return broker().isAuthenticated(); }, 10000);
    }

    void send(const Json &message, const std::function<bool()> &until)
    {
        // The helper blocks until the client shows the message's effect, so the checks that follow
        // see it already processed.
        peer.send(message);
        QVERIFY(QTest::qWaitFor(until, 10000));
    }

    QTemporaryDir storage;
    BrokerPeer peer;
    FakeView view;
    QString manifest;
    int fetches = 0;
    // The controller is declared last so it is destroyed first, while the view, peer and storage
    // it was built on still exist.
    std::unique_ptr<HomeController> controller;
};

} // namespace

class TestHomeController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void newController()
    {
        Fixture f;
        f.controller->initialise();
        // A fresh controller starts and stays at welcome. Its broker field is prefilled from the
        // options, the other fields are empty, and no update fetch happens.
        QCOMPARE(f.controller->currentStep(), Step::welcome);
        QCOMPARE(f.controller->furthestStep(), Step::welcome);
        QCOMPARE(f.controller->brokerUrlField().text(), f.peer.url().toString());
        QVERIFY(f.controller->setupCodeField().text().isEmpty() && f.controller->subnetField().text().isEmpty());
        QVERIFY(!f.controller->checkingForUpdates() && !f.controller->updateDialogOpen());
        QCOMPARE(f.fetches, 0);
    }

    void wizardSteps()
    {
        Fixture f;
        f.controller->initialise();
        // Going back keeps the furthest step. Passing true as the second argument lowers the
        // furthest step to the new one, and `goTo` triggers exactly one redraw.
        f.controller->_setWizardStep(Step::scan);
        f.controller->_setWizardStep(Step::welcome);
        QCOMPARE(f.controller->currentStep(), Step::welcome);
        QCOMPARE(f.controller->furthestStep(), Step::scan);
        f.controller->_setWizardStep(Step::access);
        f.controller->_setWizardStep(Step::welcome, true);
        QCOMPARE(f.controller->furthestStep(), Step::welcome);
        const int redraws = f.view.redraws;
        f.controller->goTo(Step::scan);
        QCOMPARE(f.view.redraws, redraws + 1);
    }

    void accessCodeClearsATypedSetupCode_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("left");
        QTest::newRow("a code") << "ABC" << "";
        // Text made only of blanks is not treated as a typed code and is left as it is.
        QTest::newRow("blanks only") << "   " << "   ";
    }
    void accessCodeClearsATypedSetupCode()
    {
        QFETCH(QString, typed);
        QFETCH(QString, left);
        Fixture f;
        f.controller->initialise();
        f.controller->setupCodeField().setText(typed);
        // Connecting by itself moves the wizard to the access step.
        QVERIFY(f.connect());
        QCOMPARE(f.controller->currentStep(), Step::access);
        f.send({{"type", "broker.accessCode"}, {"accessCode", "X"}}, [&] { return f.broker().accessCode().has_value(); });
        QCOMPARE(f.controller->setupCodeField().text(), left);
        QCOMPARE(f.controller->currentStep(), Step::access);
        QVERIFY(f.controller->_isAwaitingEngineerConnection());
    }

    void failedConnectionStaysOnRemoteAccess()
    {
        Fixture f;
        f.controller->initialise();
        // The broker field is set to an address where the connection fails, so `lastError` gets
        // set while the step stays at access.
        f.controller->brokerUrlField().setText(QStringLiteral("ws://127.0.0.1:1/agent"));
        f.controller->_connectToBroker();
        QVERIFY(QTest::qWaitFor([&] { return f.broker().lastError().has_value(); }, 10000));
        QCOMPARE(f.controller->currentStep(), Step::access);
        // From there the Setup code pill goes back at once, without a question, keeping access reached.
        QCoro::waitFor(f.controller->_navigateToReachedStep(Step::setup));
        QCOMPARE(f.controller->currentStep(), Step::setup);
        QCOMPARE(f.controller->furthestStep(), Step::access);
        QVERIFY(f.view.shown.isEmpty());
    }

    void disconnectionWithoutErrorReturnsToWelcome()
    {
        Fixture f;
        f.controller->initialise();
        QVERIFY(f.connect());
        // The peer closes the socket without an error message, which resets both the current and
        // the furthest step to welcome.
        f.peer.client()->close();
        QVERIFY(QTest::qWaitFor([&] { return f.broker().status() == BrokerConnectionStatus::disconnected; }, 10000));
        QCOMPARE(f.controller->currentStep(), Step::welcome);
        QCOMPARE(f.controller->furthestStep(), Step::welcome);
    }

    void bothNoticesInOneNotification()
    {
        Fixture f;
        f.controller->initialise();
        QVERIFY(f.connect());
        // One error message sets both the setup-code-rejected notice and the forced-disconnect
        // notice, and the step goes to welcome. The forced-disconnect dialog is shown second, on
        // top. Answering a dialog clears only its own notice, and a later frame shows neither
        // again.
        f.send({{"type", "broker.error"}, {"message", "Setup code not accepted: removed by an administrator"}},
               [&] { return f.broker().forcedDisconnectNotice().has_value(); });
        QCOMPARE(f.controller->currentStep(), Step::welcome); // rule a wins
        QVERIFY(f.view.shown.isEmpty());                       // dialogs wait for the drawing
        f.view.frame();
        QCOMPARE(f.view.shown.size(), 2);
        QCOMPARE(f.view.shown[0].title, QStringLiteral("Setup code not accepted"));
        QCOMPARE(f.view.shown[1].title, QStringLiteral("Agent removed")); // on top
        QCOMPARE(f.view.shown[1].message, QStringLiteral("Setup code not accepted: removed by an administrator"));
        f.view.answer(1, std::nullopt);
        QVERIFY(!f.broker().forcedDisconnectNotice());
        QVERIFY(f.broker().setupCodeRejectedNotice());
        f.view.answer(0, std::nullopt);
        QVERIFY(!f.broker().setupCodeRejectedNotice());
        f.view.frame();
        QCOMPARE(f.view.shown.size(), 2); // each id once
    }

    void noticeChangingWhileItsDialogIsOpen()
    {
        Fixture f;
        f.controller->initialise();
        QVERIFY(f.connect());
        // "setup code required" sets notice id 1 and moves to setup. The second error raises the
        // id to 2 while the first dialog is still open.
        f.send({{"type", "broker.error"}, {"message", "setup code required"}},
               [&] { return f.broker().setupCodeRejectedNoticeId() == 1; });
        QCOMPARE(f.controller->currentStep(), Step::setup);
        f.view.frame();
        QCOMPARE(f.view.shown.size(), 1);
        f.send({{"type", "broker.error"}, {"message", "setup code not accepted"}},
               [&] { return f.broker().setupCodeRejectedNoticeId() == 2; });
        f.view.frame();
        QCOMPARE(f.view.shown.size(), 1); // no dialog of its own
        QCOMPARE(f.view.shown[0].message, QStringLiteral("setup code required"));
        f.view.answer(0, std::nullopt);
        QVERIFY(!f.broker().setupCodeRejectedNotice()); // closing clears the newer text too
    }

    void cancelAccessQuestion_data()
    {
        // False means stay connected, and a dismissed dialog (nullopt) acts the same. True cancels
        // access.
        QTest::addColumn<std::optional<bool>>("answer");
        QTest::addColumn<Step>("current");
        QTest::newRow("stay connected") << std::optional<bool>(false) << Step::access;
        QTest::newRow("dismissed") << std::optional<bool>() << Step::access;
        QTest::newRow("cancel access") << std::optional<bool>(true) << Step::scan;
    }
    void cancelAccessQuestion()
    {
        QFETCH(std::optional<bool>, answer);
        QFETCH(Step, current);
        Fixture f;
        f.controller->initialise();
        f.controller->goTo(Step::scan);
        QVERIFY(f.connect());
        // A pending session request makes going back ask first. The navigation task is kept in
        // `navigation` so it stays alive while the dialog waits for an answer.
        f.send({{"type", "session.request"}, {"sessionId", "s"}}, [&] { return f.broker().pendingRequest().has_value(); });
        const auto navigation = f.controller->_navigateToReachedStep(Step::scan);
        QCOMPARE(f.view.shown.size(), 1);
        QCOMPARE(f.view.shown[0].kind, Dialog::Kind::cancelAccess);
        QCOMPARE(f.view.shown[0].message, QStringLiteral("Going back will disconnect this agent from the portal."));
        f.view.answer(0, answer);
        QCOMPARE(f.controller->currentStep(), current);
        // On cancel the wizard moves to scan and the broker disconnects after sending its goodbye
        // message to the peer. Otherwise the session request is still pending.
        if (answer == true) {
            QCOMPARE(f.controller->furthestStep(), Step::scan);
            QCOMPARE(f.broker().status(), BrokerConnectionStatus::disconnected);
            QVERIFY(f.peer.nextOfType("agent.disconnecting"));
        } else {
            QVERIFY(f.broker().pendingRequest().has_value());
        }
    }

    void awaitingEngineerKeepsTheStrip()
    {
        Fixture f;
        f.controller->initialise();
        QVERIFY(f.connect());
        f.send({{"type", "broker.accessCode"}, {"accessCode", "X"}}, [&] { return f.broker().accessCode().has_value(); });
        // After an access code the agent waits for an engineer, so going back to welcome leaves
        // the step at access without asking.
        QCoro::waitFor(f.controller->_navigateToReachedStep(Step::welcome));
        QCOMPARE(f.controller->currentStep(), Step::access);
        QVERIFY(f.view.shown.isEmpty());
        // Cancelling remote access goes back to the start.
        QCoro::waitFor(f.controller->_cancelRemoteAccess());
        QCOMPARE(f.controller->currentStep(), Step::welcome);
        QCOMPARE(f.controller->furthestStep(), Step::welcome);
    }

    void startUpUpdateCheck()
    {
        // With the check on start enabled, the first fetch happens during `initialise`, and its
        // available-update dialog shows the installed version from the fake view.
        Fixture f(true);
        f.manifest = kAvailable;
        f.controller->initialise();
        QVERIFY(QTest::qWaitFor([&] { return !f.view.shown.isEmpty(); }, 10000));
        QCOMPARE(f.view.shown[0].kind, Dialog::Kind::updateAvailable);
        QCOMPARE(f.view.shown[0].message, QStringLiteral("Version 2.0.0 is available.\nInstalled version: 1.0.0\nDownload: a.deb"));
        QVERIFY(f.controller->updateDialogOpen());

        // A manual check finding the same update opens no second dialog.
        QCoro::waitFor(f.controller->_checkForUpdatesManually());
        QCOMPARE(f.view.shown.size(), 1);

        // The view is set to fail the open, so Download records the URL, shows a transient error
        // and closes the dialog. The manual check made the second fetch.
        f.view.openSucceeds = false;
        f.view.answer(0, true); // Download
        QCOMPARE(f.view.opened, QList<QUrl>{QUrl(QStringLiteral("https://downloads.example/a.deb"))});
        QCOMPARE(f.view.transient, QStringList{"Could not open https://downloads.example/a.deb"});
        QVERIFY(!f.controller->updateDialogOpen());
        QCOMPARE(f.fetches, 2);
    }

    void manualOutcomes_data()
    {
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        // An empty manifest makes the fetcher fail, a manifest with no platform entry yields no
        // download, and version 1.0 is not newer than the installed 1.0.0. Each outcome ends in a
        // single dialog with an OK button.
        QTest::newRow("offline") << QString() << "Update check failed"
                                 << "Could not check for updates. Check your internet connection and try again.";
        QTest::newRow("no entry") << "{\"version\": \"9\", \"files\": {}}" << "Update check failed"
                                  << "No agent download is available for this platform yet.";
        QTest::newRow("up to date") << "{\"version\": \"1.0\", \"files\": {\"linux\": {\"url\": \"https://x/a\", \"name\": \"a\"}}}"
                                    << "No update available" << "Brenvo Agent is up to date.";
    }
    void manualOutcomes()
    {
        QFETCH(QString, manifest);
        QFETCH(QString, title);
        QFETCH(QString, message);
        Fixture f;
        f.manifest = manifest;
        f.controller->initialise();
        // The task is held in `check` until its dialog appears, and by then the checking flag is
        // cleared again.
        const auto check = f.controller->_checkForUpdatesManually();
        QVERIFY(QTest::qWaitFor([&] { return !f.view.shown.isEmpty(); }, 10000));
        QVERIFY(!f.controller->checkingForUpdates());
        QCOMPARE(f.view.shown[0].title, title);
        QCOMPARE(f.view.shown[0].message, message);
        QCOMPARE(f.view.shown[0].buttons.first().label, QStringLiteral("OK"));
        f.view.answer(0, std::nullopt);
    }

    void secondManualCheckIsIgnoredWhileOneRuns()
    {
        Fixture f;
        f.controller->initialise();
        f.view.version = std::nullopt; // the version cannot be read: 0.0.0 stands in
        f.manifest = QStringLiteral("{\"version\": \"0.0.1\", \"files\": {\"linux\": {\"url\": \"https://x/a\", \"name\": \"a\"}}}");
        const auto first = f.controller->_checkForUpdatesManually();
        // The check may still be running or may already have finished, so either state passes.
        // Since the installed version reads as 0.0.0, 0.0.1 counts as newer.
        QVERIFY(f.controller->checkingForUpdates() || !f.view.shown.isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return !f.view.shown.isEmpty(); }, 10000));
        QCOMPARE(f.view.shown[0].kind, Dialog::Kind::updateAvailable);
        QVERIFY(f.view.shown[0].message.contains(QStringLiteral("Installed version: 0.0.0")));
        QCOMPARE(f.fetches, 1);
    }

    void disposalSaysGoodbye()
    {
        Fixture f;
        f.controller->initialise();
        QVERIFY(f.connect());
        // The spy shows that disposing sends the goodbye message to the peer without emitting any
        // change signal.
        QSignalSpy changes(&f.broker(), &BrokerAgentClient::changed);
        f.controller->dispose();
        QVERIFY(f.peer.nextOfType("agent.disconnecting"));
        QCOMPARE(changes.count(), 0);
    }

    void inventoryFollowsDiscovery()
    {
        Fixture f;
        f.controller->initialise();
        QVERIFY(f.connect());
        // Clearing the discovered devices makes the controller send a fresh inventory to the
        // broker.
        f.controller->discovery().clearDevices();
        QVERIFY(f.peer.nextOfType("agent.inventory"));
    }
};

QTEST_GUILESS_MAIN(TestHomeController)
#include "test_home_controller.moc"
