#include "sonigrab/NSLock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sonigrab {
namespace {

struct BodyFailure : std::runtime_error {
    explicit BodyFailure(int code) : std::runtime_error("body failed"), code(code) {}
    int code;
};

// Whether another thread can take the lock; a lock left held would block it for good.
// The thread shares the lock so that, should it stay blocked, the lock outlives the test.
bool lockIsFreeForAnotherThread(const std::shared_ptr<NSLock>& lock) {
    auto entered = std::make_shared<std::promise<void>>();
    auto done = entered->get_future();
    std::thread([lock, entered] { lock->withLock([&] { entered->set_value(); }); }).detach();
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST(NSLockTest, ReturnsTheBodysResult) {
    NSLock lock;
    EXPECT_EQ(lock.withLock([] { return std::string("value"); }), "value");
    int calls = 0;
    lock.withLock([&] { ++calls; });
    EXPECT_EQ(calls, 1);
}

TEST(NSLockTest, AFailingBodyPassesItsErrorOnAndLeavesTheLockFree) {
    auto lock = std::make_shared<NSLock>();
    try {
        lock->withLock([]() -> int { throw BodyFailure(42); });
        FAIL() << "the body's error did not reach the caller";
    } catch (const BodyFailure& failure) {
        EXPECT_EQ(failure.code, 42);
    }
    ASSERT_TRUE(lockIsFreeForAnotherThread(lock));
    EXPECT_EQ(lock->withLock([] { return 7; }), 7);
}

// Sections on different threads exclude each other (the sanitizer build also sees any race).
TEST(NSLockTest, SectionsOnDifferentThreadsDoNotOverlap) {
    NSLock lock;
    long counter = 0;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                lock.withLock([&] { counter = counter + 1; });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

}  // namespace
}  // namespace sonigrab
