#pragma once

#include "services/update_service.h"

#include <QList>
#include <QString>

#include <optional>

namespace brenvo {

// A dialog as a value: any view can show it and a test can answer it.
struct DialogButton {
    QString label;
    std::optional<bool> answer; // what choosing it gives back
    bool filled = false;        // the emphasised choice
};

struct Dialog {
    enum class Kind { updateAvailable, message, eventLog, agentRemoved, setupCodeNotice, cancelAccess };

    Kind kind;
    QString title;   // empty: no title
    QString message;
    QList<DialogButton> buttons;

    static Dialog updateAvailable(const AgentUpdateInfo &update);
    static Dialog messageBox(const QString &message, const QString &title);
    static Dialog eventLog();
    static Dialog agentRemoved(const QString &message);
    static Dialog setupCodeNotice(const QString &message);
    static Dialog cancelAccess();
};

} // namespace brenvo
