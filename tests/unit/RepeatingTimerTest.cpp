/*
 * Checks RepeatingTimer, which takes a queue, a delay to the first tick, an interval and a
 * handler. Nothing ticks before resume(), ticks run on the given queue, and cancel() stops further
 * ticks and waits for one already running. A handler may cancel its own timer, deadlines missed
 * while the queue is blocked fold into one tick, and destroying the timer stops it. TickLog lets a
 * test block until a number of ticks arrive; CountingQueue counts what the timer posts.
 */
#include "platform/RepeatingTimer.hpp"

#include "platform/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Upper bound on every wait, so a broken timer fails a test instead of hanging it.
constexpr auto kPatience = 10s;

// Counts ticks and lets the test wait for a number of them.
struct TickLog {
    std::mutex mutex;
    std::condition_variable changed;
    int ticks = 0;
    bool allOnQueue = true;
    Clock::time_point last;

    void record(bool onQueue) {
        std::lock_guard lock(mutex);
        ++ticks;
        // Latches to false once any tick runs off the queue.
        allOnQueue = allOnQueue && onQueue;
        last = Clock::now();
        changed.notify_all();
    }
    bool waitFor(int count) {
        std::unique_lock lock(mutex);
        // Returns false if kPatience passes before count ticks arrive.
        return changed.wait_for(lock, kPatience, [&] { return ticks >= count; });
    }
    int count() {
        std::lock_guard lock(mutex);
        return ticks;
    }
};

// A queue that forwards to a serial queue and counts what was queued on it.
class CountingQueue final : public DispatchQueue {
public:
    explicit CountingQueue(SerialQueue& target) : target_(target) {}
    void async(std::function<void()> work) override {
        // Counted before forwarding, so the count covers work still waiting on a blocked queue.
        ++queued;
        target_.async(std::move(work));
    }
    const std::string& label() const override { return target_.label(); }
    std::atomic<int> queued{0};

private:
    SerialQueue& target_;
};

TEST(RepeatingTimer, TicksOnItsQueueAtTheInterval) {
    SerialQueue queue("MicrophoneCapture.Watchdog");
    TickLog log;
    RepeatingTimer timer(queue, 20ms, 20ms, [&] { log.record(queue.isCurrent()); });

    // Three intervals pass without a tick because resume() was not called.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(log.count(), 0) << "ticked before resume()";

    const auto resumed = Clock::now();
    timer.resume();
    ASSERT_TRUE(log.waitFor(5));
    timer.cancel();
    // Locked so that allOnQueue and last are read without racing a late tick.
    std::lock_guard lock(log.mutex);
    EXPECT_TRUE(log.allOnQueue);
    // Deadlines are never early: the fifth tick comes 20 + 4 * 20 ms after resume.
    EXPECT_GE(log.last - resumed, 100ms);
    // The 5 s bound only catches a timer that runs far too late.
    EXPECT_LT(log.last - resumed, 5s);
}

TEST(RepeatingTimer, NoTickRunsAfterCancelReturns) {
    SerialQueue queue("cancel");
    TickLog log;
    std::atomic<bool> cancelReturned{false};
    std::atomic<bool> tickedAfterCancel{false};
    // The flag catches any tick that starts after cancel() has returned.
    RepeatingTimer timer(queue, 1ms, 1ms, [&] {
        if (cancelReturned) {
            tickedAfterCancel = true;
        }
        log.record(true);
    });
    timer.resume();
    ASSERT_TRUE(log.waitFor(3));
    timer.cancel();
    cancelReturned = true;
    const int atCancel = log.count();
    std::this_thread::sleep_for(50ms);
    // Draining the queue makes any tick already posted finish before the counts are checked.
    queue.sync([] {});
    EXPECT_EQ(log.count(), atCancel);
    EXPECT_FALSE(tickedAfterCancel);
}

TEST(RepeatingTimer, HandlerCanCancelItsOwnTimer) {
    SerialQueue queue("self-cancel");
    TickLog log;
    std::unique_ptr<RepeatingTimer> timer;
    std::promise<void> created;
    auto ready = created.get_future().share();
    // The handler waits on ready so it never reads timer before make_unique has been assigned to
    // it.
    timer = std::make_unique<RepeatingTimer>(queue, 1ms, 1ms, [&, ready] {
        ready.wait();
        log.record(true);
        if (log.count() == 3) {
            // cancel() runs from inside a tick on the timer's own queue; the count staying at 3
            // shows no later tick ran.
            timer->cancel();
        }
    });
    created.set_value();
    timer->resume();
    ASSERT_TRUE(log.waitFor(3));
    std::this_thread::sleep_for(50ms);
    queue.sync([] {});
    EXPECT_EQ(log.count(), 3);
}

TEST(RepeatingTimer, CancelWaitsForATickThatIsRunning) {
    SerialQueue queue("running");
    std::promise<void> started;
    std::atomic<bool> finished{false};
    std::atomic<int> ticks{0};
    // First tick after 1 ms, the next an hour away, so only one tick runs; it sleeps 100 ms so
    // cancel() arrives while it is running.
    RepeatingTimer timer(queue, 1ms, 1h, [&] {
        if (ticks++ == 0) {
            started.set_value();
            std::this_thread::sleep_for(100ms);
            finished = true;
        }
    });
    timer.resume();
    ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
    timer.cancel();
    EXPECT_TRUE(finished) << "cancel() returned while the tick was still running";
}

// Deadlines that pass while the queue is held up give one tick, not a burst.
TEST(RepeatingTimer, DeadlinesFoldIntoATickThatWaitsOnTheQueue) {
    SerialQueue queue("busy");
    CountingQueue counting(queue);
    std::promise<void> release;
    // Blocks the serial queue until release is set.
    queue.async([gate = release.get_future().share()] { gate.wait(); });

    std::atomic<int> ticks{0};
    RepeatingTimer timer(counting, 1ms, 2ms, [&] { ++ticks; });
    timer.resume();
    std::this_thread::sleep_for(200ms);
    // About a hundred 2 ms deadlines pass in 200 ms, yet only one tick was posted.
    EXPECT_EQ(counting.queued.load(), 1);
    release.set_value();
    queue.sync([] {});
    EXPECT_GE(ticks.load(), 1);
    timer.cancel();
}

TEST(RepeatingTimer, DestroyingTheTimerStopsIt) {
    SerialQueue queue("destroy");
    // Shared so the counter stays alive even if a tick ran after the timer was destroyed.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    {
        RepeatingTimer timer(queue, 1ms, 1ms, [ticks] { ++*ticks; });
        timer.resume();
        // Waits for two ticks, for at most about 1000 short sleeps.
        for (int i = 0; i < 1000 && ticks->load() < 2; ++i) {
            std::this_thread::sleep_for(1ms);
        }
    }
    const int atDestruction = ticks->load();
    std::this_thread::sleep_for(30ms);
    queue.sync([] {});
    EXPECT_EQ(ticks->load(), atDestruction);
}

}  // namespace
