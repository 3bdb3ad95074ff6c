#include "platform/MainQueue.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace platform {

namespace {

class MainDispatchQueue final : public DispatchQueue {
public:
    void async(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(work));
        }
        wake_.notify_one();
    }

    const std::string& label() const override { return label_; }

    void beginRun() {
        std::lock_guard lock(mutex_);
        finished_ = false;
    }

    // Runs queued work until the body has finished and nothing is queued.
    void serviceUntilFinished() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !pending_.empty() || finished_; });
            if (pending_.empty()) {
                return;
            }
            auto work = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            work();
            work = nullptr;  // captures released outside the lock
            lock.lock();
        }
    }

    void markFinished() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        wake_.notify_one();
    }

private:
    std::string label_ = "main";
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> pending_;
    bool finished_ = false;
};

MainDispatchQueue& theMainQueue() {
    static auto* queue = new MainDispatchQueue();
    return *queue;
}

}  // namespace

DispatchQueue& mainQueue() { return theMainQueue(); }

int runWithMainQueue(const std::function<int()>& body) {
    auto& queue = theMainQueue();
    queue.beginRun();
    int result = 0;
    std::exception_ptr failure;
    // Joined rather than awaited: once the thread has ended, nothing of it can
    // still hold (and free) the error that the caller goes on to read.
    std::thread worker([&] {
        struct MarkFinished {
            MainDispatchQueue& queue;
            ~MarkFinished() { queue.markFinished(); }
        } mark{queue};
        try {
            result = body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    queue.serviceUntilFinished();
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return result;
}

}  // namespace platform
