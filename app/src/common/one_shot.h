#pragma once

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace brenvo {

// A value that arrives once, to be awaited by one coroutine. The first `resolve` wins and
// resumes the waiter at once, inside the caller: resolve from a signal handler, and let the
// resumed code delete sockets only with deleteLater(). Copies share the same state, so the
// handlers that may resolve it can each hold one.
template <typename T>
class OneShot {
public:
    OneShot() : m_state(std::make_shared<State>()) {}

    void resolve(T value) const
    {
        if (m_state->value)
            return;
        m_state->value = std::move(value);
        if (auto waiter = std::exchange(m_state->waiter, {}))
            waiter.resume();
    }
    bool isResolved() const { return m_state->value.has_value(); }

    bool await_ready() const noexcept { return m_state->value.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) const noexcept { m_state->waiter = waiter; }
    T await_resume() const { return *m_state->value; }

private:
    struct State {
        std::optional<T> value;
        std::coroutine_handle<> waiter;
    };
    std::shared_ptr<State> m_state;
};

} // namespace brenvo
