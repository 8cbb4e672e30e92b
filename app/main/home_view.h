#pragma once

#include "dialogs.h"

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace brenvo {

// What the home controller needs of whatever shows it: a window, the console, or a test.
class HomeView {
public:
    virtual ~HomeView() = default;

    // Draw again from the controller's and the services' state, later on the event loop.
    virtual void requestRedraw() = 0;
    virtual bool isAttached() const = 0;
    // Completes when the dialog closes: the chosen button's answer, or none when dismissed.
    virtual QCoro::Task<std::optional<bool>> showModal(Dialog dialog) = 0;
    // Runs the task once, right after the next drawing has completed.
    virtual void runAfterFrame(std::function<void()> task) = 0;
    virtual void showTransientMessage(const QString &text) = 0;
    // True when the system's default handler took the address.
    virtual QCoro::Task<bool> openExternalUrl(QUrl address) = 0;
    // Empty when the version cannot be read.
    virtual QCoro::Task<std::optional<QString>> runningAppVersion() = 0;
};

} // namespace brenvo
