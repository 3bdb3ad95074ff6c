#include "platform/MainQueue.hpp"

#include "platform/Task.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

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

    // Runs queued work until `finished` is set; returns its value.
    int serviceUntilFinished(const std::function<std::optional<int>()>& finished) {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !pending_.empty() || finished_; });
            if (pending_.empty()) {
                lock.unlock();
                if (auto result = finished()) {
                    return *result;
                }
                lock.lock();
                continue;
            }
            auto work = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            work();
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
    std::string label_ = "com.apple.main-thread";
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
    Task<int> task([&body, &queue](std::stop_token) {
        struct MarkFinished {
            MainDispatchQueue& queue;
            ~MarkFinished() { queue.markFinished(); }
        } mark{queue};
        return body();
    });
    return queue.serviceUntilFinished([&task]() -> std::optional<int> {
        if (!task.isFinished()) {
            return std::nullopt;
        }
        return task.value();
    });
}

}  // namespace platform
