// Plays one or more inverters for tests and demos. Run it inside ../shared/netns-run:
//   inverter-sim 10.77.0.5 10.77.0.7,serial=CE2041G123,type=2001,arm=302 10.77.0.9,silent
#include "simulated_inverter.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <list>

namespace {

// Flushes after every line so that a test reading a pipe sees each line at once instead of when
// the buffer fills.
void printLine(const QString &line)
{
    std::puts(line.toUtf8().constData());
    std::fflush(stdout);
}

std::optional<InverterProfile> parseProfile(const QString &text, QString *error)
{
    const QStringList parts = text.split(QLatin1Char(','));
    InverterProfile profile;
    profile.address = parts.first();
    for (const QString &part : parts.mid(1)) {
        // The key is the text before the first '=' and the value is everything after it; flags
        // such as "silent" have an empty value that is never read.
        const QString key = part.section(QLatin1Char('='), 0, 0);
        const QString value = part.section(QLatin1Char('='), 1);
        // Starts true so that serial and the bare flags, which parse nothing, pass the check
        // below.
        bool ok = true;
        if (key == QStringLiteral("serial"))
            profile.serial = value;
        else if (key == QStringLiteral("type"))
            profile.deviceType = quint16(value.toUInt(&ok, 16));
        else if (key == QStringLiteral("dsp"))
            profile.dspFirmware = quint16(value.toUInt(&ok));
        else if (key == QStringLiteral("arm"))
            profile.armFirmware = quint16(value.toUInt(&ok));
        else if (key == QStringLiteral("port"))
            profile.port = quint16(value.toUInt(&ok));
        else if (key == QStringLiteral("silent"))
            profile.silent = true;
        else if (key == QStringLiteral("pieces"))
            profile.pieceSize = value.toInt(&ok);
        else if (key == QStringLiteral("stray"))
            profile.strayBytes = true;
        else if (key == QStringLiteral("first-register"))
            profile.firstRegisterOffset = value.toInt(&ok);
        else if (key == QStringLiteral("registers"))
            profile.registerLimit = value.toInt(&ok);
        else
            ok = false;
        if (!ok) {
            *error = QStringLiteral("Cannot read \"") + part + QStringLiteral("\" in ") + text;
            return std::nullopt;
        }
    }
    return profile;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays inverters on port 8899 of the given addresses. Each DEVICE is an address, optionally followed by\n"
        "comma-separated settings: serial=TEXT, type=HEX (device type code), dsp=N, arm=N (firmware),\n"
        "port=N, and for misbehaviour: silent (never answers), pieces=N (answers N bytes at a time),\n"
        "stray (bytes before each answer), first-register=N (answers from another register),\n"
        "registers=N (answers with at most N registers). Every frame received is printed in hex;\n"
        "write requests are marked WRITE."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("DEVICE"), QStringLiteral("address[,setting...]"), QStringLiteral("DEVICE..."));
    parser.process(app);
    if (parser.positionalArguments().isEmpty())
        parser.showHelp(2);

    // A list keeps each inverter at a fixed address as more are added. The non-copyable QObject
    // and the lambdas that capture `this` depend on that.
    std::list<SimulatedInverter> inverters;
    for (const QString &argument : parser.positionalArguments()) {
        QString error;
        const auto profile = parseProfile(argument, &error);
        if (!profile) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            // Exit code 2 for a bad argument, 1 for an address that cannot be bound.
            return 2;
        }
        SimulatedInverter &inverter = inverters.emplace_back(*profile, printLine);
        if (!inverter.listen()) {
            std::fprintf(stderr, "Cannot listen on %s:%d\n", qPrintable(profile->address), profile->port);
            return 1;
        }
        printLine(QStringLiteral("listening ") + profile->address + QLatin1Char(':') + QString::number(profile->port));
    }
    // Every inverter is already listening; the event loop now serves all of them until the process
    // is stopped.
    return app.exec();
}
