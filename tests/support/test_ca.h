#pragma once

#include <QSslConfiguration>
#include <QString>

#include <optional>

struct TestTls {
    QSslConfiguration server;        // certificate for localhost / 127.0.0.1, signed by the test CA
    QSslConfiguration trustingClient; // trusts only the test CA
};

// Makes a throw-away CA and server certificate in `directory` with the openssl command.
std::optional<TestTls> makeTestTls(const QString &directory);
