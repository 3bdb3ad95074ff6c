/*
 * Checks that the listener registry sends each matching listener to the queue it was added with
 * instead of running it on the notifying thread, and how removal, duplicate adds and empty blocks
 * behave. HeldQueue keeps queued work so a test can count it with pending() and run it later with
 * runAll(). Each listener made by makeListener appends its name, count and first address to the
 * fixture's calls. Every test follows the same order: add, then notify, then run the queues, then
 * inspect calls.
 */
#include "platform/linux/PropertyListeners.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::linux_audio {
namespace {

// Holds its work until the test runs it, to see what was queued where.
class HeldQueue final : public DispatchQueue {
public:
    explicit HeldQueue(std::string label) : label_(std::move(label)) {}
    // Storing the work instead of running it is what lets a test prove nothing ran during
    // notify().
    void async(std::function<void()> work) override { held_.push_back(std::move(work)); }
    const std::string& label() const override { return label_; }
    std::size_t pending() const { return held_.size(); }
    void runAll() {
        while (!held_.empty()) {
            // Moving the item out and popping it before the call lets the work queue more work;
            // the loop then runs that work too.
            auto work = std::move(held_.front());
            held_.pop_front();
            work();
        }
    }

private:
    std::string label_;
    std::deque<std::function<void()>> held_;
};

// One listener invocation; only the first address is kept, so count shows whether more were
// passed.
struct Call {
    std::string listener;
    std::uint32_t count;
    AudioObjectPropertyAddress address;
};

class PropertyListenersTest : public testing::Test {
protected:
    AudioObjectPropertyListenerBlock makeListener(const std::string& name) {
        return std::make_shared<const AudioObjectPropertyListener>(
            [this, name](std::uint32_t count, const AudioObjectPropertyAddress* addresses) {
                // The lambda captures this, so it must not run after the fixture is gone; every
                // test here runs its queues before it ends.
                calls.push_back({name, count, addresses[0]});
            });
    }

    const AudioObjectPropertyAddress defaultInput{kAudioHardwarePropertyDefaultInputDevice};
    const AudioObjectPropertyAddress running{kAudioDevicePropertyDeviceIsRunningSomewhere};
    // Used only as an object id; kDevice + 1 serves as a second, distinct object.
    static constexpr AudioObjectID kDevice = 7;
    HeldQueue queue{"first"};
    HeldQueue otherQueue{"second"};
    PropertyListeners listeners;
    std::vector<Call> calls;
};

TEST_F(PropertyListenersTest, CallsEachMatchingListenerOnItsOwnQueue) {
    ASSERT_EQ(listeners.add(kAudioObjectSystemObject, defaultInput, queue, makeListener("default")), 0);
    ASSERT_EQ(listeners.add(kDevice, running, otherQueue, makeListener("device")), 0);
    // Registered for the running selector, but the notification below sends that object a
    // different selector, so this listener must not be queued.
    ASSERT_EQ(listeners.add(kDevice + 1, running, queue, makeListener("other device")), 0);

    // Three changes in one notification; only the first two match a registration.
    listeners.notify({{kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice},
                      {kDevice, kAudioDevicePropertyDeviceIsRunningSomewhere},
                      {kDevice + 1, kAudioProcessPropertyPID}});
    EXPECT_TRUE(calls.empty()) << "a listener ran on the notifying thread";
    // One item per queue: "default" on queue and "device" on otherQueue, with nothing for the
    // other device.
    EXPECT_EQ(queue.pending(), 1U);
    EXPECT_EQ(otherQueue.pending(), 1U);

    // Running queue first puts "default" at calls[0].
    queue.runAll();
    otherQueue.runAll();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].listener, "default");
    // The listener gets a count of 1 and its own address, not all three addresses of the
    // notification.
    EXPECT_EQ(calls[0].count, 1U);
    EXPECT_EQ(calls[0].address, defaultInput);
    EXPECT_EQ(calls[1].listener, "device");
    EXPECT_EQ(calls[1].address, running);
}

TEST_F(PropertyListenersTest, RemovalMatchesObjectAddressQueueAndTheVeryBlock) {
    const auto listener = makeListener("default");
    ASSERT_EQ(listeners.add(kAudioObjectSystemObject, defaultInput, queue, listener), 0);
    // A block that does the same thing is still another block.
    const auto lookalike = std::make_shared<const AudioObjectPropertyListener>(*listener);
    AudioObjectPropertyAddress otherScope = defaultInput;
    // Changes only the scope, keeping the selector of defaultInput.
    otherScope.mScope = fourCharCode("inpt");

    struct Case {
        const char* what;
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        HeldQueue* queue;
        AudioObjectPropertyListenerBlock block;
    };
    const std::vector<Case> mismatches = {
        {"other object", kDevice, defaultInput, &queue, listener},
        {"other selector", kAudioObjectSystemObject, running, &queue, listener},
        {"other scope", kAudioObjectSystemObject, otherScope, &queue, listener},
        {"other queue", kAudioObjectSystemObject, defaultInput, &otherQueue, listener},
        {"equal copy of the block", kAudioObjectSystemObject, defaultInput, &queue, lookalike},
        {"no block", kAudioObjectSystemObject, defaultInput, &queue, nullptr},
    };
    for (const auto& c : mismatches) {
        // Each mismatch must fail with a nonzero result and leave the registration in place.
        EXPECT_NE(listeners.remove(c.object, c.address, *c.queue, c.block), 0) << c.what;
    }
    listeners.notify({{kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice}});
    queue.runAll();
    EXPECT_EQ(calls.size(), 1U) << "a mismatched removal took the listener away";

    EXPECT_EQ(listeners.remove(kAudioObjectSystemObject, defaultInput, queue, listener), 0);
    // The first removal took the only entry, so the second finds nothing.
    EXPECT_NE(listeners.remove(kAudioObjectSystemObject, defaultInput, queue, listener), 0) << "removed twice";
    listeners.notify({{kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice}});
    queue.runAll();
    EXPECT_EQ(calls.size(), 1U) << "called after removal";
}

// A call already queued when its listener is removed is dropped when it comes to run, while calls
// for listeners still registered go ahead.
TEST_F(PropertyListenersTest, CallQueuedBeforeRemovalDoesNotRunAfterIt) {
    const auto listener = makeListener("device");
    const auto stays = makeListener("stays");
    ASSERT_EQ(listeners.add(kDevice, running, queue, listener), 0);
    ASSERT_EQ(listeners.add(kDevice, running, queue, stays), 0);
    listeners.notify({{kDevice, kAudioDevicePropertyDeviceIsRunningSomewhere}});
    // Both listeners were queued before the removal below.
    ASSERT_EQ(queue.pending(), 2U);

    ASSERT_EQ(listeners.remove(kDevice, running, queue, listener), 0);
    queue.runAll();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].listener, "stays");
}

// Adding the same block twice makes two entries; one removal takes only one of them, so one call
// still arrives.
TEST_F(PropertyListenersTest, SameBlockTwiceIsTwoRegistrations) {
    const auto listener = makeListener("twice");
    ASSERT_EQ(listeners.add(kDevice, running, queue, listener), 0);
    ASSERT_EQ(listeners.add(kDevice, running, queue, listener), 0);
    ASSERT_EQ(listeners.remove(kDevice, running, queue, listener), 0);
    listeners.notify({{kDevice, kAudioDevicePropertyDeviceIsRunningSomewhere}});
    queue.runAll();
    EXPECT_EQ(calls.size(), 1U);
}

TEST_F(PropertyListenersTest, RefusesAnEmptyListener) {
    EXPECT_NE(listeners.add(kDevice, running, queue, nullptr), 0);
    // A block that holds an empty function is refused like a null pointer.
    EXPECT_NE(listeners.add(kDevice, running, queue, std::make_shared<const AudioObjectPropertyListener>()), 0);
    listeners.notify({{kDevice, kAudioDevicePropertyDeviceIsRunningSomewhere}});
    EXPECT_EQ(queue.pending(), 0U);
}

}  // namespace
}  // namespace platform::linux_audio
