#pragma once

#include <mutex>
#include <type_traits>

namespace sonigrab {

// A non-recursive lock whose sections are always written as withLock(body):
// the lock is released also when the body throws.
class NSLock {
public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

    template <class Body>
    auto withLock(Body&& body) -> std::invoke_result_t<Body> {
        std::lock_guard guard(mutex_);
        return body();
    }

private:
    std::mutex mutex_;
};

}  // namespace sonigrab
