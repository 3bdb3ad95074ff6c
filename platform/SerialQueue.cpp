#include "platform/SerialQueue.hpp"

#include <future>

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
    std::promise<void> done;
    async([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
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
