#include "platform/RepeatingTimer.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {

// Shared with the ticking thread and the queued ticks, which may outlive the timer.
struct RepeatingTimer::State {
    State(DispatchQueue& queue, std::chrono::nanoseconds firstDeadline, std::chrono::nanoseconds interval,
          std::function<void()> handler)
        : queue(queue), firstDeadline(firstDeadline), interval(interval), handler(std::move(handler)) {}

    DispatchQueue& queue;
    std::chrono::nanoseconds firstDeadline;
    std::chrono::nanoseconds interval;
    std::function<void()> handler;

    std::mutex mutex;  // guards the flags and the wake-ups
    std::condition_variable wake;
    bool resumed = false;
    bool cancelled = false;
    // A tick is queued and has not started: later deadlines fold into it, so
    // a queue that is held up gets one tick, not a burst.
    bool tickQueued = false;
    // Held while a tick runs, so cancel() can wait for it.
    std::recursive_mutex tickMutex;

    void tick() {
        std::lock_guard tickLock(tickMutex);
        {
            std::lock_guard lock(mutex);
            tickQueued = false;
            if (cancelled) {
                return;
            }
        }
        handler();
    }
};

RepeatingTimer::RepeatingTimer(DispatchQueue& queue, std::chrono::nanoseconds firstDeadline,
                               std::chrono::nanoseconds interval, std::function<void()> handler)
    : state_(std::make_shared<State>(queue, firstDeadline, interval, std::move(handler))) {}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::resume() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->resumed || state_->cancelled) {
            return;
        }
        state_->resumed = true;
    }
    std::thread([state = state_] {
        auto deadline = std::chrono::steady_clock::now() + state->firstDeadline;
        std::unique_lock lock(state->mutex);
        while (!state->cancelled) {
            if (state->wake.wait_until(lock, deadline, [&] { return state->cancelled; })) {
                return;
            }
            if (!state->tickQueued) {
                state->tickQueued = true;
                state->queue.async([state] { state->tick(); });
            }
            if (state->interval <= std::chrono::nanoseconds::zero()) {
                return;  // no period: a single tick
            }
            deadline += state->interval;
        }
    }).detach();
}

void RepeatingTimer::cancel() {
    // Waiting on tickMutex lets a running tick finish; it is recursive so that a
    // handler may cancel its own timer.
    std::lock_guard tickLock(state_->tickMutex);
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    state_->wake.notify_all();
}

}  // namespace platform
