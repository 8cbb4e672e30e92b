#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <functional>

// How one simulated inverter answers, and how it misbehaves when a test asks it to.
struct InverterProfile {
    QString address;
    quint16 port = 8899;
    QString serial = QStringLiteral("SA1234G567");
    quint16 deviceType = 0x2201;
    quint16 dspFirmware = 9;
    quint16 armFirmware = 449;
    bool silent = false;         // accepts connections and never answers
    int pieceSize = 0;           // answers in pieces of this many bytes, each written separately
    bool strayBytes = false;     // sends bytes that belong to no frame before each answer
    int firstRegisterOffset = 0; // answers with a first register other than the one asked for
    int registerLimit = 60;      // answers with at most this many registers
};

// One inverter on ADDRESS:PORT: answers register reads, acknowledges writes, and reports every
// frame it receives through `report` (hex, writes marked) so that a test can prove what arrived.
class SimulatedInverter : public QObject {
    Q_OBJECT

public:
    SimulatedInverter(InverterProfile profile, std::function<void(const QString &)> report, QObject *parent = nullptr);
    bool listen();

private:
    void handleFrame(QTcpSocket *socket, const QByteArray &frame);
    QByteArray registerAnswer(const QByteArray &request) const;

    InverterProfile m_profile;
    std::function<void(const QString &)> m_report;
    QTcpServer m_server;
};
