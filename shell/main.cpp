/*
 * Starts the agent's console front end. It picks a GUI or a core application from the display
 * environment, parses the command-line options and builds a ConsoleApp that writes its output
 * through writeLine. ConsoleInput feeds each line of standard input to handleLine, and both end of
 * input and termination signals go to shutDown. The event loop exits when the console reports
 * finished.
 */
#include "brenvo_config.h"
#include "console_app.h"
#include "console_input.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

#include <cstdio>
#include <memory>

namespace {

void writeLine(const QString &line)
{
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    // Flushes after every line so that a reader on a pipe sees each line at once.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    // With a desktop, addresses can be opened in the browser; without one the console still runs.
    // A display that cannot be reached must not stop the agent: fall back to no display at all.
    const bool wayland = qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
    const bool desktop = wayland || qEnvironmentVariableIsSet("DISPLAY");
    // This applies only when the user has not chosen a platform. Qt tries the listed plug-ins in
    // order, and offscreen comes last so the application still starts when no display answers.
    if (desktop && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", wayland ? "wayland;xcb;offscreen" : "xcb;offscreen");
    std::unique_ptr<QCoreApplication> application =
        desktop ? std::make_unique<QGuiApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication &app = *application;
    QCoreApplication::setApplicationName(QStringLiteral("Brenvo Agent"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BRENVO_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Lets a support engineer reach this network's inverters, only with your consent.\n\n"
                       "Console commands are read one a line from standard input; end of input, Ctrl+C and "
                       "SIGTERM quit as the quit command does.\n")
        + brenvo::ConsoleApp::commandHelp().join(QLatin1Char('\n')));
    parser.addHelpOption();
    const QCommandLineOption versionOption(QStringLiteral("version"), QStringLiteral("Print the version and exit."));
    const QCommandLineOption consoleOption(QStringLiteral("console"),
                                           QStringLiteral("Run without a window, reading commands from standard input "
                                                          "(for now the agent always runs this way)."));
    const QCommandLineOption brokerOption(QStringLiteral("broker-url"),
                                          QStringLiteral("Use this broker endpoint instead of the built-in one."),
                                          QStringLiteral("URL"), QStringLiteral(BRENVO_BROKER_URL));
    const QCommandLineOption manifestOption(QStringLiteral("update-manifest-url"),
                                            QStringLiteral("Use this update manifest instead of the built-in one."),
                                            QStringLiteral("URL"), QStringLiteral(BRENVO_UPDATE_MANIFEST_URL));
    parser.addOptions({versionOption, consoleOption, brokerOption, manifestOption});
    parser.process(app);
    // --version is answered before any console or network object exists.
    if (parser.isSet(versionOption)) {
        writeLine(QStringLiteral("Brenvo Agent ") + QStringLiteral(BRENVO_VERSION));
        return 0;
    }

    brenvo::ConsoleOptions options;
    options.controller.brokerUrl = parser.value(brokerOption);
    options.controller.manifestUrl = parser.value(manifestOption);
    options.appVersion = QStringLiteral(BRENVO_VERSION);
    // A Qt program registers no plug-ins: the version comes from the build, addresses go to
    // the desktop's default handler when there is a desktop.
    options.openUrl = [](const QUrl &address) {
        // With a core application the cast yields null, so this returns false without asking the
        // desktop.
        return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) && QDesktopServices::openUrl(address);
    };
    brenvo::ConsoleApp console(options, writeLine);
    // ConsoleInput installs the SIGINT/SIGTERM handlers when it is constructed. From here on those
    // signals lead to shutDown instead of ending the process.
    ConsoleInput input;
    QObject::connect(&input, &ConsoleInput::lineRead, &console, &brenvo::ConsoleApp::handleLine);
    QObject::connect(&input, &ConsoleInput::endOfInput, &console, &brenvo::ConsoleApp::shutDown);
    QObject::connect(&input, &ConsoleInput::terminationRequested, &console, &brenvo::ConsoleApp::shutDown);
    QObject::connect(&console, &brenvo::ConsoleApp::finished, &app, &QCoreApplication::exit);
    writeLine(QStringLiteral("Brenvo Agent ") + QStringLiteral(BRENVO_VERSION) + QStringLiteral(". Type help for the commands."));
    return app.exec();
}
