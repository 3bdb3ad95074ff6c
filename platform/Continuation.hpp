#pragma once

#include <future>
#include <mutex>

namespace platform {

// A one-shot hand-over from a completion handler to a waiting task: the first
// resume delivers the value, later ones are ignored (and reported as false).
template <class T>
class Continuation {
public:
    Continuation() : future_(promise_.get_future()) {}

    bool resume(T value) {
        {
            std::lock_guard lock(mutex_);
            if (resumed_) {
                return false;
            }
            resumed_ = true;
        }
        // Outside the lock: the waiter may return and destroy this object as
        // soon as the value is set.
        promise_.set_value(std::move(value));
        return true;
    }

    // Waits for the value; call once.
    T wait() { return future_.get(); }

private:
    std::mutex mutex_;
    bool resumed_ = false;
    std::promise<T> promise_;
    std::future<T> future_;
};

}  // namespace platform
