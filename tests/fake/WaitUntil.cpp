/*
 * Helps tests wait on other threads. waitUntil polls a predicate against a steady-clock deadline.
 * postTracked wraps queued work so that a future reports its return or its exception, and
 * awaitTracked waits on that future with a timeout; runOnQueueAndWait chains the two.
 */
#include "fake/WaitUntil.hpp"

#include <memory>
#include <stdexcept>
#include <thread>

namespace platform::fake {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Checks once more at the deadline, so a condition that became true during the last
            // sleep still counts; with a zero timeout a false condition is evaluated exactly
            // twice.
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::future<void> postTracked(DispatchQueue& queue, std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    queue.async([done, work = std::move(work)] {
        try {
            work();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    return future;
}

void awaitTracked(std::future<void>& done, std::chrono::milliseconds timeout) {
    if (done.wait_for(timeout) != std::future_status::ready) {
        throw std::runtime_error("work queued by the fake platform did not return in time");
    }
    done.get();
}

void runOnQueueAndWait(DispatchQueue& queue, std::function<void()> work) {
    auto done = postTracked(queue, std::move(work));
    awaitTracked(done);
}

}  // namespace platform::fake
