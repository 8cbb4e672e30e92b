/*
 * Builds each dialog the controller can show as a plain value: kind, title, message and buttons,
 * where each button carries the answer showModal returns when it is chosen. Buttons whose answer
 * is nullopt give the same result as closing the dialog.
 */
#include "dialogs.h"

#include "formats.h"

namespace brenvo {

Dialog Dialog::updateAvailable(const AgentUpdateInfo &update)
{
    // Later gives false and Download gives true. Download is the filled choice, and only a true
    // answer opens the download.
    return {Kind::updateAvailable, QStringLiteral("Update available"), formats::_updateMessage(update),
            {{QStringLiteral("Later"), false, false}, {QStringLiteral("Download"), true, true}}};
}

Dialog Dialog::messageBox(const QString &message, const QString &title)
{
    return {Kind::message, title, message, {{QStringLiteral("OK"), std::nullopt, false}}};
}

Dialog Dialog::eventLog()
{
    return {Kind::eventLog, QString(), QString(), {{QStringLiteral("Close"), std::nullopt, false}}};
}

Dialog Dialog::agentRemoved(const QString &message)
{
    return {Kind::agentRemoved, QStringLiteral("Agent removed"), message, {{QStringLiteral("OK"), std::nullopt, false}}};
}

Dialog Dialog::setupCodeNotice(const QString &message)
{
    return {Kind::setupCodeNotice, QStringLiteral("Setup code not accepted"), message,
            {{QStringLiteral("OK"), std::nullopt, false}}};
}

Dialog Dialog::cancelAccess()
{
    // Only "Cancel access" gives true, and the controller disconnects only on true. Staying or
    // closing the dialog keeps the connection.
    return {Kind::cancelAccess, QStringLiteral("Cancel remote access?"),
            QStringLiteral("Going back will disconnect this agent from the portal."),
            {{QStringLiteral("Stay connected"), false, false}, {QStringLiteral("Cancel access"), true, true}}};
}

} // namespace brenvo
