#include "platform/SerialQueue.hpp"

#include <exception>

namespace platform {

namespace {
// The state of the queue whose thread this is, if any.
thread_local const void* currentQueueState = nullptr;
}  // namespace

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()), worker_([state = state_] { runLoop(state); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    if (isCurrent()) {
        // A thread cannot join itself; it finishes the queue on its own.
        worker_.detach();
    } else {
        worker_.join();
    }
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        state_->pending.push_back(std::move(work));
    }
    state_->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        std::exception_ptr failure;
    } outcome;
    async([&] {
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Moved in, so this thread keeps no share of the exception and the
        // caller alone releases it; notified under the lock, since `outcome`
        // lives on the caller's stack.
        std::lock_guard lock(outcome.mutex);
        outcome.failure = std::move(failure);
        outcome.done = true;
        outcome.finished.notify_one();
    });
    std::unique_lock lock(outcome.mutex);
    outcome.finished.wait(lock, [&] { return outcome.done; });
    if (outcome.failure) {
        std::rethrow_exception(outcome.failure);
    }
}

bool SerialQueue::isCurrent() const { return currentQueueState == state_.get(); }

void SerialQueue::runLoop(const std::shared_ptr<State>& state) {
    currentQueueState = state.get();
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->pending.empty(); });
        if (state->pending.empty()) {
            return;
        }
        auto work = std::move(state->pending.front());
        state->pending.pop_front();
        lock.unlock();
        work();
        // Its captures are released outside the lock: their destructors may
        // queue more work or drop the queue itself.
        work = nullptr;
        lock.lock();
    }
}

}  // namespace platform
