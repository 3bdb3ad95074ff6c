#include "platform/DispatchQueue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace {

// A fixed pool of threads taking work in order; lives until the process ends.
class ConcurrentQueue final : public DispatchQueue {
public:
    ConcurrentQueue(std::string label, unsigned threads) : label_(std::move(label)) {
        for (unsigned i = 0; i < threads; ++i) {
            std::thread([this] { runLoop(); }).detach();
        }
    }

    void async(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(work));
        }
        wake_.notify_one();
    }

    const std::string& label() const override { return label_; }

private:
    void runLoop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !pending_.empty(); });
            auto work = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            work();
            work = nullptr;  // captures released outside the lock: they may queue more work
            lock.lock();
        }
    }

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> pending_;
};

}  // namespace

DispatchQueue& globalUserInitiatedQueue() {
    // Never destroyed: its threads may still be waiting when the process exits.
    static auto* queue = new ConcurrentQueue("global.user-initiated", 4);
    return *queue;
}

}  // namespace platform
