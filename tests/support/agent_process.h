#pragma once

#include "broker_peer.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

// A program of ours run for a test, its output read line by line: by default the agent, with
// its own storage directory.
class AgentProcess {
public:
    explicit AgentProcess(const QString &storageDirectory, const QString &program = QStringLiteral(BRENVO_AGENT_PATH));
    ~AgentProcess();

    bool start(const QStringList &arguments);
    // Starts the console against `peer`, connects and completes the broker handshake.
    bool startAndConnect(BrokerPeer &peer);
    // Types quit and waits for a clean exit.
    bool quit();
    void send(const QString &line);
    void closeInput() { m_process.closeWriteChannel(); }
    // Waits until a printed line contains `text`; returns that line, or empty after the limit.
    QString waitForLine(const QString &text, int timeoutMs = 15000);
    bool waitForExit(int timeoutMs = 15000);
    int exitCode() const { return m_process.exitCode(); }
    QProcess &process() { return m_process; }
    QStringList lines() const { return m_lines; }

private:
    void collect();

    QString m_program;
    QProcess m_process;
    QStringList m_lines;
    QByteArray m_partial;
    int m_searchFrom = 0;
};
