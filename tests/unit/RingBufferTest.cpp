/*
 * Checks RingBuffer of 16-bit samples, a fixed-capacity queue. write() stores what fits and drops
 * the rest, copyToArray() reads from the front without consuming, discard() consumes and clear()
 * empties. Zero or negative counts act as nothing, and counts above what is available are cut
 * down. The last test runs random operations against a deque and compares both available counts
 * after each step.
 */
#include "sonigrab/RingBuffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <numeric>
#include <random>
#include <vector>

namespace {

using Ring = sonigrab::RingBuffer<std::int16_t>;

std::vector<std::int16_t> sequence(std::int16_t first, std::size_t count) {
    std::vector<std::int16_t> values(count);
    // Consecutive values, so any loss or reordering shows in the comparison.
    std::iota(values.begin(), values.end(), first);
    return values;
}

void expectContents(const Ring& ring, const std::vector<std::int16_t>& expected) {
    EXPECT_EQ(ring.availableToRead(), static_cast<Ring::Count>(expected.size()));
    // 1 << 20 is larger than any ring here, so this copies everything queued.
    EXPECT_EQ(ring.copyToArray(1 << 20), expected);
}

TEST(RingBufferTest, WriteStoresWhatFitsAndDropsTheRest) {
    Ring ring(1000, 0);
    const auto first = sequence(1, 400);
    ASSERT_EQ(ring.write(first.data(), 400), 400);

    const auto offered = sequence(1000, 1000);
    // 1000 capacity minus 400 stored leaves room for 600; the last 400 offered are dropped, not
    // written over older data.
    EXPECT_EQ(ring.write(offered.data(), 1000), 600);
    EXPECT_EQ(ring.availableToWrite(), 0);

    auto expected = first;
    expected.insert(expected.end(), offered.begin(), offered.begin() + 600);
    expectContents(ring, expected);

    // Full: nothing more goes in and nothing queued is overwritten.
    EXPECT_EQ(ring.write(offered.data(), 1), 0);
    expectContents(ring, expected);
}

TEST(RingBufferTest, WriteAcrossTheEndWrapsInOrder) {
    Ring ring(10, 0);
    const auto filler = sequence(-8, 8);
    ring.write(filler.data(), 8);
    ring.discard(8);  // empty, reading and writing at slot 8

    const auto values = sequence(1, 5);
    // The five values take slots 8, 9, 0, 1, 2, wrapping past the end.
    EXPECT_EQ(ring.write(values.data(), 5), 5);
    // Copying does not consume, so the next write adds after these five.
    EXPECT_EQ(ring.copyToArray(5), values);

    // The next write continues at slot 3 and fills the ring exactly.
    const auto more = sequence(6, 5);
    EXPECT_EQ(ring.write(more.data(), 5), 5);
    expectContents(ring, sequence(1, 10));
    ring.discard(3);
    // After 1 to 3 are discarded the front is 4, so four values read 4 to 7.
    EXPECT_EQ(ring.copyToArray(4), sequence(4, 4));
}

TEST(RingBufferTest, CountsBeyondTheAvailableAreCutDown) {
    Ring ring(8, 0);
    const auto values = sequence(1, 5);
    ring.write(values.data(), 5);

    EXPECT_EQ(ring.copyToArray(100), values);
    EXPECT_TRUE(ring.copyToArray(0).empty());
    // A negative count copies nothing, like zero.
    EXPECT_TRUE(ring.copyToArray(-3).empty());
    EXPECT_EQ(ring.write(values.data(), 0), 0);
    EXPECT_EQ(ring.write(values.data(), -2), 0);
    ring.discard(0);
    ring.discard(-7);
    expectContents(ring, values);

    // Discarding more than is stored empties the ring.
    ring.discard(100);
    expectContents(ring, {});
    EXPECT_EQ(ring.availableToWrite(), 8);
}

TEST(RingBufferTest, ClearEmptiesTheRing) {
    Ring ring(6, 0);
    const auto values = sequence(1, 5);
    ring.write(values.data(), 5);
    // Leaves read and write positions away from slot 0, so clear() must reset more than a count.
    ring.discard(2);

    ring.clear();
    expectContents(ring, {});
    EXPECT_EQ(ring.availableToWrite(), 6);

    const auto fresh = sequence(20, 6);
    EXPECT_EQ(ring.write(fresh.data(), 6), 6);
    expectContents(ring, fresh);
}

TEST(RingBufferTest, EmptyCapacityHoldsNothing) {
    // Zero and negative capacities both give a ring that accepts and returns nothing.
    for (const Ring::Count capacity : {Ring::Count{0}, Ring::Count{-5}}) {
        Ring ring(capacity, 0);
        const auto values = sequence(1, 3);
        EXPECT_EQ(ring.write(values.data(), 3), 0);
        EXPECT_EQ(ring.availableToWrite(), 0);
        EXPECT_TRUE(ring.copyToArray(3).empty());
        ring.discard(3);
        ring.clear();
        expectContents(ring, {});
    }
}

// Many random operations against a plain queue: wrap-around in every position.
TEST(RingBufferTest, BehavesLikeABoundedQueue) {
    // A fixed seed keeps every run the same, so a failure can be repeated.
    std::mt19937 random(7);
    Ring ring(37, 0);
    std::deque<std::int16_t> model;
    std::int16_t next = 0;
    for (int step = 0; step < 20000; ++step) {
        // Counts from -5 to 44, so negative counts and counts above the capacity of 37 both occur.
        const int count = static_cast<int>(random() % 50) - 5;
        switch (random() % 3) {
            case 0: {
                std::vector<std::int16_t> offered;
                for (int i = 0; i < count; ++i) {
                    offered.push_back(next++);
                }
                // Expected accepted amount: the count taken as zero if negative, capped at the
                // free space.
                const auto fits = std::min<Ring::Count>(std::max(count, 0), 37 - static_cast<int>(model.size()));
                ASSERT_EQ(ring.write(offered.data(), count), fits);
                model.insert(model.end(), offered.begin(), offered.begin() + fits);
                break;
            }
            case 1: {
                const auto n = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), 0, model.size());
                // The model is left as is because copyToArray() does not consume.
                ASSERT_EQ(ring.copyToArray(count), std::vector<std::int16_t>(model.begin(), model.begin() + n));
                break;
            }
            default: {
                const auto n = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), 0, model.size());
                ring.discard(count);
                model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
            }
        }
        ASSERT_EQ(ring.availableToRead(), static_cast<Ring::Count>(model.size()));
        ASSERT_EQ(ring.availableToWrite(), 37 - static_cast<Ring::Count>(model.size()));
    }
}

}  // namespace
