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
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, token, duration, [] { return false; });
    checkCancellation(token);
}

}  // namespace platform
