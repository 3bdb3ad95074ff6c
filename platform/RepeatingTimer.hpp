#pragma once

#include "platform/DispatchQueue.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

// A timer that queues its handler on a queue: first after `firstDeadline`, then
// every `interval` (once only when the interval is not positive); deadlines that
// pass while a tick still waits on the queue fold into it. After cancel()
// returns no tick runs (a tick already running on another thread is waited
// for; cancelling from the handler itself is fine). resume() starts it once.
class RepeatingTimer {
public:
    RepeatingTimer(DispatchQueue& queue, std::chrono::nanoseconds firstDeadline, std::chrono::nanoseconds interval,
                   std::function<void()> handler);
    ~RepeatingTimer();

    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void resume();
    void cancel();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
