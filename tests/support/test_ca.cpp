/*
 * Builds a throw-away certificate authority and a server certificate by running the openssl
 * command in a given directory, then loads the results into two Qt TLS configurations: one for a
 * server and one for a client that trusts that authority. Any failed write or openssl step yields
 * nullopt.
 */
#include "test_ca.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>

namespace {

// True only when openssl finished within a minute, exited normally and returned zero; if the
// program cannot start, waitForFinished returns false.
bool openssl(const QString &directory, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.start(QStringLiteral("openssl"), arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

std::optional<TestTls> makeTestTls(const QString &directory)
{
    // Arguments are split on single spaces, so no command line below may contain a value with
    // spaces or quotes.
    const auto run = [&](const QString &line) { return openssl(directory, line.split(QLatin1Char(' '))); };
    QFile ext(directory + QStringLiteral("/server.ext"));
    if (!ext.open(QIODevice::WriteOnly))
        return std::nullopt;
    // The extension gives the server certificate both the loopback IP and the localhost name, so
    // either form of URL verifies, and marks it as not being an authority.
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    ext.close();
    // The steps depend on each other: the authority first, then the server key and signing
    // request, then signing; && stops at the first failure.
    const bool ok =
        run(QStringLiteral("req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA"))
        && run(QStringLiteral("req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost"))
        && run(QStringLiteral("x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                              "-days 2 -extfile server.ext"));
    if (!ok)
        return std::nullopt;

    TestTls tls;
    tls.server = QSslConfiguration::defaultConfiguration();
    tls.server.setLocalCertificate(QSslCertificate(readAll(directory + QStringLiteral("/server.pem"))));
    tls.server.setPrivateKey(QSslKey(readAll(directory + QStringLiteral("/server.key")), QSsl::Rsa));
    // The server does not ask clients for a certificate.
    tls.server.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.trustingClient = QSslConfiguration::defaultConfiguration();
    // Replacing the CA list leaves the client trusting the test authority and nothing from the
    // system store.
    tls.trustingClient.setCaCertificates(QSslCertificate::fromData(readAll(directory + QStringLiteral("/ca.pem"))));
    return tls;
}
