/*
 * Cooperative cancellation for tasks: checkCancellation throws CancellationError once stop is
 * requested, and sleepFor waits on a private condition variable until its deadline or a stop
 * request, then checks.
 */
#include "platform/Task.hpp"

#include <condition_variable>
#include <mutex>

namespace platform {

void checkCancellation(std::stop_token token) {
    if (token.stop_requested()) {
        throw CancellationError();
    }
}

void sleepFor(std::chrono::nanoseconds duration, std::stop_token token) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    // A very long sleep must not wrap around into the past.
    const auto deadline = duration >= Clock::time_point::max() - now ? Clock::time_point::max() : now + duration;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is never true, so spurious wake-ups wait again; only the deadline or a stop
    // request ends the wait.
    wake.wait_until(lock, token, deadline, [] { return false; });
    // A sleep that reaches its deadline returns normally; one ended by a stop request throws here.
    checkCancellation(token);
}

}  // namespace platform
