#pragma once

#include "home_controller.h"
#include "home_view.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

namespace brenvo {

struct ConsoleOptions {
    HomeControllerOptions controller;
    QString appVersion;
    std::function<bool(const QUrl &)> openUrl; // empty: addresses cannot be opened here
};

// The agent without a window: a view of the home controller that prints what a window would
// show and reads commands one a line. A dialog takes the next line as its answer.
class ConsoleApp : public QObject, public HomeView {
    Q_OBJECT

public:
    using Writer = std::function<void(const QString &line)>;

    ConsoleApp(ConsoleOptions options, Writer writer, QObject *parent = nullptr);
    ~ConsoleApp() override;

    static QStringList commandHelp();

    void handleLine(const QString &line);
    // Disconnects cleanly (telling the broker when connected), then emits finished(0).
    void shutDown();

    // HomeView
    void requestRedraw() override;
    bool isAttached() const override { return !m_shuttingDown; }
    QCoro::Task<std::optional<bool>> showModal(Dialog dialog) override;
    void runAfterFrame(std::function<void()> task) override;
    void showTransientMessage(const QString &text) override;
    QCoro::Task<bool> openExternalUrl(QUrl address) override;
    QCoro::Task<std::optional<QString>> runningAppVersion() override;

Q_SIGNALS:
    void finished(int exitCode);

private:
    struct OpenDialog;

    void print(const QString &line);
    void handleCommand(const QString &command, const QString &rest);
    void answerDialog(const QString &line);
    void printDialog(const OpenDialog &dialog);
    void draw();
    void drawWizard();
    void drawDiscovery();
    void drawSession();
    void drawSessionLine();
    void tickCountdown();
    void printHelp();
    void printStatus();
    void printLog();
    void printDevices();
    void printSubnets();

    ConsoleOptions m_options;
    Writer m_writer;
    HomeController m_controller;
    bool m_shuttingDown = false;

    QList<std::shared_ptr<OpenDialog>> m_dialogs; // the last is on top and takes the next line
    QList<std::function<void()>> m_afterFrame;
    bool m_frameScheduled = false;
    QTimer m_counterTimer;   // byte counters: printed at most once a second
    QTimer m_countdownTimer; // the access code's remaining time

    // What has been printed already, so that each change is printed once.
    QString m_shownStep;
    QString m_shownAccessCode;
    QString m_shownRequest;
    QString m_shownSession;
    QString m_lastSessionLine;
    QString m_shownDiscoveryStatus;
    QStringList m_shownDevices;
    qint64 m_shownRemaining = -1;
};

} // namespace brenvo
