#include "brenvo_config.h"
#include "console_app.h"
#include "console_input.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

void writeLine(const QString &line)
{
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

const char *const kConsoleCommands = R"(
Console commands (one a line on standard input):
  connect [SETUP-CODE]  connect to the broker, with the setup code if you have one
  cancel                disconnect from the broker
  approve               let the waiting engineer in, read-only (diagnostics)
  approve --write       let the waiting engineer in with control access
  deny                  refuse the waiting engineer
  write on | write off  grant or revoke control during the session
  end                   end the session (and the broker connection)
  scan [SUBNET]         look for inverters on the detected subnets, or on SUBNET (192.168.1)
  stop                  stop the scan
  clear                 empty the device list
  interfaces            show the detected subnets
  devices               show the inverters found
  status                show the connection state
  update                check for a newer version of the agent
  log                   show the event log, newest first
  help                  show the list of commands
  quit                  disconnect and exit (so do end of input, Ctrl+C and SIGTERM))";

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Brenvo Agent"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BRENVO_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Lets a support engineer reach this network's inverters, only with your consent.")
        + QString::fromUtf8(kConsoleCommands));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption(QStringLiteral("version"), QStringLiteral("Print the version and exit."));
    const QCommandLineOption consoleOption(QStringLiteral("console"),
                                           QStringLiteral("Run without a window, reading commands from standard input."));
    const QCommandLineOption brokerOption(QStringLiteral("broker-url"),
                                          QStringLiteral("Use this broker endpoint instead of the built-in one."),
                                          QStringLiteral("URL"), QStringLiteral(BRENVO_BROKER_URL));
    const QCommandLineOption manifestOption(QStringLiteral("update-manifest-url"),
                                            QStringLiteral("Use this update manifest instead of the built-in one."),
                                            QStringLiteral("URL"), QStringLiteral(BRENVO_UPDATE_MANIFEST_URL));
    parser.addOptions({versionOption, consoleOption, brokerOption, manifestOption});
    parser.process(app);
    if (parser.isSet(versionOption)) {
        writeLine(QStringLiteral("Brenvo Agent ") + QStringLiteral(BRENVO_VERSION));
        return 0;
    }
    Q_UNUSED(helpOption);

    brenvo::ConsoleOptions options;
    options.brokerUrl = parser.value(brokerOption);
    options.manifestUrl = parser.value(manifestOption);
    options.appVersion = QStringLiteral(BRENVO_VERSION);
    brenvo::ConsoleApp console(options, writeLine);
    ConsoleInput input;
    QObject::connect(&input, &ConsoleInput::lineRead, &console, &brenvo::ConsoleApp::handleLine);
    QObject::connect(&input, &ConsoleInput::endOfInput, &console, &brenvo::ConsoleApp::shutDown);
    QObject::connect(&input, &ConsoleInput::terminationRequested, &console, &brenvo::ConsoleApp::shutDown);
    QObject::connect(&console, &brenvo::ConsoleApp::finished, &app, &QCoreApplication::exit);
    writeLine(QStringLiteral("Brenvo Agent ") + QStringLiteral(BRENVO_VERSION) + QStringLiteral(". Type help for the commands."));
    return app.exec();
}
