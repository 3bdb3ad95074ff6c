#pragma once

#include "platform/DispatchQueue.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// One thread running work items in the order they were queued.
class SerialQueue final : public DispatchQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs what is already queued, then stops the thread.
    ~SerialQueue() override;

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work) override;
    // Runs `work` on the queue after everything queued before it and waits for
    // it. Calling it from the queue itself would deadlock.
    void sync(const std::function<void()>& work);
    const std::string& label() const override { return label_; }
    bool isCurrent() const;

private:
    void runLoop();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> pending_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace platform
