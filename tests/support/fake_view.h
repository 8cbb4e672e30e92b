#pragma once

#include "common/one_shot.h"
#include "home_view.h"

#include <QList>
#include <QStringList>
#include <QUrl>

// A view that records what the controller asks of it; a test answers its dialogs and decides
// when a frame has been drawn.
class FakeView : public brenvo::HomeView {
public:
    // Like a window going away: dialogs still open close without an answer.
    ~FakeView() override
    {
        attached = false;
        for (const auto &answer : std::as_const(answers))
            answer.resolve(std::nullopt);
    }

    void requestRedraw() override { ++redraws; }
    bool isAttached() const override { return attached; }
    QCoro::Task<std::optional<bool>> showModal(brenvo::Dialog dialog) override
    {
        shown.append(dialog);
        brenvo::OneShot<std::optional<bool>> answer;
        answers.append(answer);
        co_return co_await answer;
    }
    void runAfterFrame(std::function<void()> task) override { afterFrame.append(std::move(task)); }
    void showTransientMessage(const QString &text) override { transient.append(text); }
    QCoro::Task<bool> openExternalUrl(QUrl address) override
    {
        opened.append(address);
        co_return openSucceeds;
    }
    QCoro::Task<std::optional<QString>> runningAppVersion() override { co_return version; }

    // The drawing has completed: run what was waiting for it.
    void frame()
    {
        for (const auto &task : std::exchange(afterFrame, {}))
            task();
    }
    void answer(qsizetype index, std::optional<bool> value) { answers[index].resolve(value); }

    int redraws = 0;
    bool attached = true;
    QList<brenvo::Dialog> shown;
    QList<brenvo::OneShot<std::optional<bool>>> answers;
    QList<std::function<void()>> afterFrame;
    QStringList transient;
    QList<QUrl> opened;
    bool openSucceeds = true;
    std::optional<QString> version = QStringLiteral("1.0.0");
};
