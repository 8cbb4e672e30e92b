#pragma once

#ifndef Q_MOC_RUN // moc cannot read the standard library's concepts
#include <coroutine>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace brenvo {

// A value that arrives once, to be awaited by coroutines. The first `resolve` wins and resumes
// the waiters at once, in the order they began to wait, inside the caller: resolve from a
// signal handler, and let the resumed code delete sockets only with deleteLater(). Copies
// share the same state, so the handlers that may resolve it can each hold one.
template <typename T>
class OneShot {
public:
    OneShot() : m_state(std::make_shared<State>()) {}

    void resolve(T value) const
    {
        if (m_state->value)
            return;
        m_state->value = std::move(value);
        for (auto waiter : std::exchange(m_state->waiters, {}))
            waiter.resume();
    }
    bool isResolved() const { return m_state->value.has_value(); }

    bool await_ready() const noexcept { return m_state->value.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) const { m_state->waiters.push_back(waiter); }
    T await_resume() const { return *m_state->value; }

private:
    struct State {
        std::optional<T> value;
        std::vector<std::coroutine_handle<>> waiters;
    };
    std::shared_ptr<State> m_state;
};

} // namespace brenvo

#endif // Q_MOC_RUN
