#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

// Standard input as lines on the event loop, and SIGINT/SIGTERM as a signal: no thread and no
// blocking read.
class ConsoleInput : public QObject {
    Q_OBJECT

public:
    explicit ConsoleInput(QObject *parent = nullptr);
    ~ConsoleInput() override;

Q_SIGNALS:
    void lineRead(const QString &line);
    void endOfInput();
    void terminationRequested();

private:
    void readInput();

    std::unique_ptr<QSocketNotifier> m_input;
    std::unique_ptr<QSocketNotifier> m_signals;
    QByteArray m_buffer;
};
