#include "platform/Continuation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

TEST(Continuation, DeliversOnlyTheFirstValue) {
    Continuation<std::string> continuation;
    EXPECT_TRUE(continuation.resume("granted"));
    EXPECT_FALSE(continuation.resume("denied"));
    EXPECT_EQ(continuation.wait(), "granted");
}

// Completion handlers racing on other threads: exactly one wins, and its value
// is the one the waiter gets.
TEST(Continuation, OneOfManyConcurrentResumesWins) {
    for (int round = 0; round < 50; ++round) {
        Continuation<int> continuation;
        std::atomic<int> winner{-1};
        std::atomic<int> wins{0};
        std::vector<std::thread> handlers;
        for (int i = 0; i < 8; ++i) {
            handlers.emplace_back([&, i] {
                if (continuation.resume(i)) {
                    winner = i;
                    ++wins;
                }
            });
        }
        const int value = continuation.wait();
        for (auto& handler : handlers) {
            handler.join();
        }
        EXPECT_EQ(wins.load(), 1);
        EXPECT_EQ(value, winner.load());
    }
}

// The usual shape: the waiter owns the continuation and lets it go as soon as
// the value arrives, while the handler's resume() may still be returning.
TEST(Continuation, WaiterMayReleaseItRightAfterTheValueArrives) {
    for (int round = 0; round < 500; ++round) {
        auto continuation = std::make_unique<Continuation<bool>>();
        std::thread handler([raw = continuation.get()] { raw->resume(true); });
        EXPECT_TRUE(continuation->wait());
        continuation.reset();
        handler.join();
    }
}

}  // namespace
