#pragma once

#include <QByteArray>
#include <QSslConfiguration>
#include <QTcpServer>

#include <optional>

// A small HTTP(S) server on loopback port 0 that answers every GET with one scripted response,
// or accepts and never answers.
class ManifestServer : public QTcpServer {
    Q_OBJECT

public:
    explicit ManifestServer(std::optional<QSslConfiguration> tls = std::nullopt, QObject *parent = nullptr);

    void respond(int status, const QByteArray &body)
    {
        m_status = status;
        m_body = body;
    }
    void setSilent(bool silent) { m_silent = silent; }
    int requestCount() const { return m_requests; }
    QString url(const QString &path = QStringLiteral("/agent/latest.json")) const;

protected:
    void incomingConnection(qintptr handle) override;

private:
    std::optional<QSslConfiguration> m_tls;
    int m_status = 200;
    QByteArray m_body;
    bool m_silent = false;
    int m_requests = 0;
};
