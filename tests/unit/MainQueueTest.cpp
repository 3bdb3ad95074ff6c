#include "platform/MainQueue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <stdexcept>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

namespace {

std::chrono::nanoseconds threadCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The body runs on a thread of its own while the calling thread runs what is
// queued on the main queue; the body's result comes back.
TEST(MainQueue, CallingThreadServicesTheQueueWhileTheBodyRuns) {
    const auto mainThread = std::this_thread::get_id();
    std::thread::id bodyThread;
    std::thread::id workThread;
    bool queuedLastRan = false;

    const int result = runWithMainQueue([&] {
        bodyThread = std::this_thread::get_id();
        std::promise<void> done;
        mainQueue().async([&] {
            workThread = std::this_thread::get_id();
            done.set_value();
        });
        done.get_future().wait();
        // Queued just before the body returns: still run before the call returns.
        mainQueue().async([&] { queuedLastRan = true; });
        return 42;
    });

    EXPECT_EQ(result, 42);
    EXPECT_NE(bodyThread, mainThread);
    EXPECT_EQ(workThread, mainThread);
    EXPECT_TRUE(queuedLastRan);
    EXPECT_EQ(mainQueue().label(), "main");
}

// A second run waits idle like the first (no spinning on the first run's end)
// and returns its own result.
TEST(MainQueue, LaterRunsWaitIdleAndReturnTheirOwnResult) {
    EXPECT_EQ(runWithMainQueue([] { return 1; }), 1);

    std::thread::id workThread;
    const auto cpuBefore = threadCpuTime();
    const int result = runWithMainQueue([&] {
        std::this_thread::sleep_for(300ms);
        std::promise<void> done;
        mainQueue().async([&] {
            workThread = std::this_thread::get_id();
            done.set_value();
        });
        done.get_future().wait();
        return 7;
    });
    const auto cpuUsed = threadCpuTime() - cpuBefore;

    EXPECT_EQ(result, 7);
    EXPECT_EQ(workThread, std::this_thread::get_id());
    EXPECT_LT(cpuUsed, 150ms) << "the main thread kept busy while the body slept";
}

TEST(MainQueue, BodyErrorReachesTheCaller) {
    EXPECT_THROW(runWithMainQueue([]() -> int { throw std::runtime_error("run failed"); }), std::runtime_error);
    // The queue still works afterwards.
    EXPECT_EQ(runWithMainQueue([] {
                  std::promise<int> value;
                  mainQueue().async([&] { value.set_value(5); });
                  return value.get_future().get();
              }),
              5);
}

}  // namespace
