#pragma once

#include "platform/DispatchQueue.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// One thread running work items in the order they were queued.
class SerialQueue final : public DispatchQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs what is already queued, then stops the thread. When the last work
    // item itself destroys the queue, the rest still runs after that item.
    ~SerialQueue() override;

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work) override;
    // Runs `work` on the queue after everything queued before it and waits for
    // it; its exception is rethrown here. Calling it from the queue itself
    // would deadlock.
    void sync(const std::function<void()>& work);
    const std::string& label() const override { return label_; }
    bool isCurrent() const;

private:
    // Shared with the worker thread, which may outlive the queue object.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> pending;
        bool stopping = false;
    };
    static void runLoop(const std::shared_ptr<State>& state);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace platform
