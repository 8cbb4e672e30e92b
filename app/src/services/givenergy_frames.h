#pragma once

#include "models/agent_device.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The inverters' local register protocol as the identity probe speaks it: socket-free.
namespace brenvo::givenergy {

quint16 _crcModbus(const QByteArray &bytes);
QByteArray _buildTransparentRequest(quint8 functionCode, quint16 firstRegister, quint16 count);
QByteArray _buildGivEnergyFrame(const QByteArray &payload);
// The 34-byte request for holding registers 0 to 59.
QByteArray identityRequest();

// Cuts the next whole frame from the front of `buffer`, dropping bytes before a header mark;
// empty while no whole frame is there.
std::optional<QByteArray> _takeGivEnergyFrame(QByteArray &buffer);

struct _GivEnergyRegisterResponse {
    QString inverterSerial;
    int baseRegister = 0;
    QList<quint16> registers;
};

std::optional<_GivEnergyRegisterResponse> _parseGivEnergyRegisters(const QByteArray &frame);
std::optional<AgentDeviceIdentity> _parseInverterIdentity(const QByteArray &frame);
QString _inverterModelName(quint16 deviceType, quint16 armFirmware);
int _legacyHybridGeneration(quint16 armFirmware);
QString _firmwareSummary(quint16 dsp, quint16 arm);

} // namespace brenvo::givenergy
