/*
 * Runs an agent executable as a child process for tests. Its configuration directory is pointed at
 * the given storage directory, stdout and stderr are merged, and output is split into lines as it
 * arrives. Commands go in as lines on the child's standard input. waitForLine searches from a
 * cursor that moves past each match, so successive waits find successive occurrences.
 */
#include "agent_process.h"

#include <QProcessEnvironment>
#include <QTest>

AgentProcess::AgentProcess(const QString &storageDirectory, const QString &program)
    : m_program(program)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("APPDATA"));
    // APPDATA is removed and XDG_CONFIG_HOME replaced, so the child's configuration location
    // follows storageDirectory.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), storageDirectory);
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&m_process, &QProcess::readyRead, &m_process, [this] { collect(); });
}

AgentProcess::~AgentProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        // A child still running when the wrapper is destroyed is killed, with a wait of up to five
        // seconds.
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool AgentProcess::start(const QStringList &arguments)
{
    QStringList effective = arguments;
    // The agent checks for updates at start: never let a test reach the built-in endpoint.
    if (m_program == QStringLiteral(BRENVO_AGENT_PATH) && !arguments.contains(QStringLiteral("--update-manifest-url")))
        effective << QStringLiteral("--update-manifest-url") << QStringLiteral("http://127.0.0.1:1/agent/latest.json");
    m_process.start(m_program, effective);
    return m_process.waitForStarted(10000);
}

bool AgentProcess::startAndConnect(BrokerPeer &peer)
{
    if (!start({QStringLiteral("--console"), QStringLiteral("--broker-url"), peer.url().toString()}))
        return false;
    send(QStringLiteral("connect"));
    // Succeeds only when the peer completes its handshake after the connect command.
    return peer.completeHandshake().has_value();
}

bool AgentProcess::quit()
{
    send(QStringLiteral("quit"));
    // Success needs an exit within the default wait, a normal exit status and exit code 0.
    return waitForExit() && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

void AgentProcess::send(const QString &line)
{
    m_process.write(line.toUtf8() + '\n');
}

void AgentProcess::collect()
{
    m_partial += m_process.readAll();
    qsizetype newline;
    while ((newline = m_partial.indexOf('\n')) >= 0) {
        // Text after the last newline stays in m_partial until more output arrives.
        m_lines.append(QString::fromUtf8(m_partial.left(newline)));
        m_partial.remove(0, newline + 1);
    }
}

QString AgentProcess::waitForLine(const QString &text, int timeoutMs)
{
    QString found;
    (void)QTest::qWaitFor([&] {
        collect();
        for (; m_searchFrom < m_lines.size(); ++m_searchFrom) {
            if (m_lines[m_searchFrom].contains(text)) {
                // The post-increment moves the cursor past the match, so the next wait starts
                // after it.
                found = m_lines[m_searchFrom++];
                return true;
            }
        }
        return false;
    }, timeoutMs);
    // Empty when no new line contained the text within the timeout.
    return found;
}

bool AgentProcess::waitForExit(int timeoutMs)
{
    const bool done = QTest::qWaitFor([this] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
    // Collects once more after the exit so the last output is in m_lines.
    collect();
    return done;
}
