#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

// The real agent program in console mode, with its own storage directory.
class AgentProcess {
public:
    explicit AgentProcess(const QString &storageDirectory);
    ~AgentProcess();

    bool start(const QStringList &arguments);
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

    QProcess m_process;
    QStringList m_lines;
    QByteArray m_partial;
    int m_searchFrom = 0;
};
