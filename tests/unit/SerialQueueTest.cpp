#include "platform/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 10s;

TEST(SerialQueue, KeepsItsLabelAndKnowsItsOwnThread) {
    SerialQueue queue("SystemSonigrab.AudioQueue");
    EXPECT_EQ(queue.label(), "SystemSonigrab.AudioQueue");
    EXPECT_FALSE(queue.isCurrent());
    bool insideIsCurrent = false;
    queue.sync([&] { insideIsCurrent = queue.isCurrent(); });
    EXPECT_TRUE(insideIsCurrent);

    SerialQueue other("other");
    bool otherIsCurrent = true;
    queue.sync([&] { otherIsCurrent = other.isCurrent(); });
    EXPECT_FALSE(otherIsCurrent);
}

// Items from many producers run one at a time, each producer's in its order.
// The plain vector is touched only by queued work: TSan reports any overlap.
TEST(SerialQueue, RunsItemsOneAtATimeInQueuedOrder) {
    constexpr int kProducers = 8;
    constexpr int kItems = 500;
    SerialQueue queue("fifo");
    std::vector<std::pair<int, int>> seen;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kItems; ++i) {
                queue.async([&, p, i] {
                    if (running.fetch_add(1) != 0) {
                        overlapped = true;
                    }
                    seen.emplace_back(p, i);
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }

    std::vector<std::pair<int, int>> result;
    queue.sync([&] { result = seen; });
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(result.size(), static_cast<std::size_t>(kProducers * kItems));
    std::vector<int> next(kProducers, 0);
    for (const auto& [producer, item] : result) {
        ASSERT_EQ(item, next[producer]) << "producer " << producer;
        ++next[producer];
    }
}

TEST(SerialQueue, SyncFromAnotherThreadSeesEarlierWorkAndPassesErrorsThrough) {
    SerialQueue queue("sync");
    int counter = 0;  // written on the queue only, read through sync
    for (int i = 0; i < 100; ++i) {
        queue.async([&] { ++counter; });
    }
    int observed = -1;
    std::thread([&] { queue.sync([&] { observed = counter; }); }).join();
    EXPECT_EQ(observed, 100);

    try {
        queue.sync([] { throw std::runtime_error("conversion failed"); });
        FAIL() << "sync swallowed the error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "conversion failed");
    }
    // The queue goes on after the error.
    queue.sync([&] { ++counter; });
    queue.sync([&] { observed = counter; });
    EXPECT_EQ(observed, 101);
}

TEST(SerialQueue, DestructorRunsWhatIsQueued) {
    std::vector<int> ran;
    {
        SerialQueue queue("drain");
        queue.async([] { std::this_thread::sleep_for(20ms); });
        for (int i = 0; i < 50; ++i) {
            queue.async([&ran, i] { ran.push_back(i); });
        }
    }
    ASSERT_EQ(ran.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(ran[i], i);
    }
}

// The last owner of an object that owns a queue may be a work item of that
// very queue; the queue then ends itself and still runs what follows.
TEST(SerialQueue, CanBeDestroyedByItsOwnWorkItem) {
    auto queue = std::make_shared<SerialQueue>("self");
    SerialQueue* raw = queue.get();
    std::promise<void> release;
    std::promise<void> laterRan;
    raw->async([owner = std::move(queue), gate = release.get_future().share()] { gate.wait(); });
    raw->async([&] { laterRan.set_value(); });
    release.set_value();
    EXPECT_EQ(laterRan.get_future().wait_for(kPatience), std::future_status::ready);
}

// A capture whose destructor queues more work must not find the queue locked.
TEST(SerialQueue, CapturesAreReleasedOutsideTheQueueLock) {
    auto queue = std::make_unique<SerialQueue>("release");
    std::promise<void> followUpRan;
    struct QueuesOnRelease {
        QueuesOnRelease(SerialQueue& queue, std::promise<void>& done) : queue(queue), done(done) {}
        SerialQueue& queue;
        std::promise<void>& done;
        ~QueuesOnRelease() {
            queue.async([&done = done] { done.set_value(); });
        }
    };
    auto guard = std::make_shared<QueuesOnRelease>(*queue, followUpRan);
    queue->async([guard = std::move(guard)] {});
    const bool ran = followUpRan.get_future().wait_for(kPatience) == std::future_status::ready;
    EXPECT_TRUE(ran);
    if (!ran) {
        (void)queue.release();  // its thread is stuck; leave it rather than hang here too
    }
}

TEST(GlobalUserInitiatedQueue, RunsWorkConcurrently) {
    auto& queue = globalUserInitiatedQueue();
    EXPECT_EQ(&queue, &globalUserInitiatedQueue());
    // Each item waits for the other: only a queue that runs both at once lets
    // both see the other arrive.
    struct Meeting {
        std::mutex mutex;
        std::condition_variable arrived;
        int count = 0;
    };
    auto meeting = std::make_shared<Meeting>();
    std::vector<std::promise<bool>> met(2);
    for (auto& result : met) {
        queue.async([meeting, &result] {
            std::unique_lock lock(meeting->mutex);
            ++meeting->count;
            meeting->arrived.notify_all();
            result.set_value(meeting->arrived.wait_for(lock, kPatience, [&] { return meeting->count == 2; }));
        });
    }
    for (auto& result : met) {
        EXPECT_TRUE(result.get_future().get());
    }
}

}  // namespace
