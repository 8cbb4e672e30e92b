/*
 * Serves one scripted HTTP response per request on a free loopback port, optionally over TLS.
 * Every connection uses a QSslSocket; without a TLS configuration encryption never starts and the
 * socket carries plain HTTP. Bytes are gathered per connection until the blank line that ends the
 * headers, then the status and body set by respond are written and the connection is closed.
 */
#include "manifest_server.h"

#include <QSslSocket>

ManifestServer::ManifestServer(std::optional<QSslConfiguration> tls, QObject *parent)
    : QTcpServer(parent)
    , m_tls(std::move(tls))
{
    listen(QHostAddress::LocalHost, 0);
}

QString ManifestServer::url(const QString &path) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(m_tls ? QStringLiteral("https") : QStringLiteral("http")).arg(serverPort()).arg(path);
}

void ManifestServer::incomingConnection(qintptr handle)
{
    auto *socket = new QSslSocket(this);
    socket->setSocketDescriptor(handle);
    // The buffer is shared with the lambda, so it lives as long as this connection's handler.
    auto request = std::make_shared<QByteArray>();
    QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, request] {
        request->append(socket->readAll());
        // In silent mode the request is neither counted nor answered, so the client waits until
        // its own timeout.
        if (!request->contains("\r\n\r\n") || m_silent)
            return;
        ++m_requests;
        // Any status other than 200 gets the same generic reason phrase.
        const QByteArray reason = m_status == 200 ? "OK" : "Status";
        socket->write("HTTP/1.1 " + QByteArray::number(m_status) + ' ' + reason + "\r\nContent-Type: application/json\r\n"
                      "Content-Length: " + QByteArray::number(m_body.size()) + "\r\nConnection: close\r\n\r\n" + m_body);
        socket->disconnectFromHost();
        request->clear();
    });
    // The socket deletes itself once the peer or the server side has disconnected.
    QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    if (m_tls) {
        socket->setSslConfiguration(*m_tls);
        socket->startServerEncryption();
    }
}
