#pragma once

#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/bindings/Waiting.hpp>

#include <boost/thread/future.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

namespace dov::kiv::bindings {

// What Python code can do with any future the middleware hands it. Every operation gives up
// the interpreter lock while it runs, so that a waiting thread never stops the others; the
// waits wait in slices (see Waiting.hpp), so that Ctrl-C ends them.
class FutureBaseDelegate {
public:
    virtual bool valid() = 0;
    virtual void wait() const = 0;
    virtual boost::future_status wait_for(const std::chrono::milliseconds& timeout) = 0;
    virtual ~FutureBaseDelegate() = default;
};

// R is the value type of the wrapped future, P the one Python receives.
template <typename R, typename P = R>
class FutureDelegate : public virtual FutureBaseDelegate {
public:
    FutureDelegate() = default;
    explicit FutureDelegate(boost::future<R>&& future) : m_future(std::move(future)) {}
    FutureDelegate(FutureDelegate&&) noexcept = default;
    FutureDelegate& operator=(FutureDelegate&&) noexcept = default;

    bool valid() override {
        ReleasedGil released;
        return m_future.valid();
    }

    void wait() const override {
        requireState();
        waitInSlices(WaitEnd(Timeout{Timeout::unbounded}), [this](std::chrono::milliseconds slice) {
            return m_future.wait_for(boost::chrono::milliseconds(slice.count())) != boost::future_status::timeout;
        });
    }

    // A time-out too long for the clock waits without a bound.
    boost::future_status wait_for(const std::chrono::milliseconds& timeout) override {
        requireState();
        auto status = boost::future_status::timeout;
        if (timeout.count() <= 0) {
            ReleasedGil released;
            return m_future.wait_for(boost::chrono::milliseconds(0));
        }
        waitInSlices(WaitEnd(timeout), [this, &status](std::chrono::milliseconds slice) {
            status = m_future.wait_for(boost::chrono::milliseconds(slice.count()));
            return status != boost::future_status::timeout;
        });
        return status;
    }

    // The value, waiting for it without the interpreter lock; rethrows the future's failure.
    // A future can be read once.
    P get() {
        requireState();
        std::optional<Value> value;
        waitInSlices(WaitEnd(Timeout{Timeout::unbounded}), [this, &value](std::chrono::milliseconds slice) {
            if (m_future.wait_for(boost::chrono::milliseconds(slice.count())) == boost::future_status::timeout) {
                return false;
            }
            if constexpr (std::is_void_v<P>) {
                m_future.get();
                value.emplace();
            } else {
                value.emplace(m_future.get());
            }
            return true;
        });
        if constexpr (!std::is_void_v<P>) {
            return std::move(*value);
        }
    }

    ~FutureDelegate() override = default;

private:
    struct Nothing {};
    using Value = std::conditional_t<std::is_void_v<P>, Nothing, P>;

    void requireState() const {
        if (!m_future.valid()) {
            boost::throw_exception(boost::future_uninitialized());
        }
    }

    mutable boost::future<R> m_future;
};

} // namespace dov::kiv::bindings
