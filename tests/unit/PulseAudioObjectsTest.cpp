#include "platform/linux/PulseAudioObjects.hpp"

#include "fake/WaitUntil.hpp"
#include "platform/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace platform::linux_audio {

// Tells the objects that the server changed, as the connection's events do.
class PulseAudioObjectsTestAccess {
public:
    static void serverChanged(PulseAudioObjects& objects) {
        objects.onServerEvent({ServerFacility::server, ServerChange::changed, PA_INVALID_INDEX});
    }
};

namespace {

using platform::fake::waitUntil;

const AudioObjectPropertyAddress kDefaultInput{kAudioHardwarePropertyDefaultInputDevice};

ServerState stateWithDefault(const std::string& name) {
    ServerState state;
    state.defaultSourceName = name;
    for (std::uint32_t index = 0; const char* source : {"mic_a", "mic_b"}) {
        SourceInfo info;
        info.index = index++;
        info.name = source;
        state.sources.push_back(info);
    }
    return state;
}

// Answers queries from a script; its last answer repeats.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<PulseResult<ServerState>> answers) : answers_(answers.begin(), answers.end()) {}

    PulseResult<ServerState> query() {
        std::lock_guard lock(mutex_);
        ++queries_;
        auto answer = answers_.front();
        if (answers_.size() > 1) {
            answers_.pop_front();
        }
        return answer;
    }

    int queries() const {
        std::lock_guard lock(mutex_);
        return queries_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<PulseResult<ServerState>> answers_;
    int queries_ = 0;
};

AudioObjectID defaultInput(PulseAudioObjects& objects) {
    AudioObjectID device = 0;
    std::uint32_t size = sizeof device;
    objects.getPropertyData(kAudioObjectSystemObject, kDefaultInput, size, &device);
    return device;
}

TEST(PulseAudioObjectsTest, AQueryThatTimesOutKeepsTheLastStateAndIsAskedAgain) {
    const PulseError timeout{PA_ERR_TIMEOUT, "The sound server did not answer within 2 s"};
    auto server = std::make_shared<ScriptedServer>(
        std::vector<PulseResult<ServerState>>{stateWithDefault("mic_a"), timeout, stateWithDefault("mic_b")});
    // Outlives the objects, which may still be posting to it as they go.
    SerialQueue listenerQueue("PulseAudioObjectsTest.Listeners");
    // Nothing listens there: the only server is the script.
    auto connection = PulseConnection::make("unix:/nonexistent/sonigrab-test-socket");
    PulseAudioObjects objects(connection, [server](PulseConnection&) { return server->query(); });

    const AudioObjectID first = defaultInput(objects);
    ASSERT_NE(first, 0u);

    std::atomic<int> notifications = 0;
    auto listener = std::make_shared<const AudioObjectPropertyListener>(
        [&](std::uint32_t, const AudioObjectPropertyAddress*) { ++notifications; });
    ASSERT_EQ(objects.addPropertyListenerBlock(kAudioObjectSystemObject, kDefaultInput, listenerQueue, listener),
              kAudioHardwareNoError);

    PulseAudioObjectsTestAccess::serverChanged(objects);
    ASSERT_TRUE(waitUntil([&] { return server->queries() >= 2; }));
    EXPECT_EQ(defaultInput(objects), first) << "a failed query must not empty the view";

    // Asked again after a pause, without any event from the server.
    ASSERT_TRUE(waitUntil([&] { return defaultInput(objects) != first; }));
    EXPECT_NE(defaultInput(objects), 0u);
    // The change is posted to the listener's queue after the view took it.
    ASSERT_TRUE(waitUntil([&] { return notifications >= 1; }));
    listenerQueue.sync([] {});
    EXPECT_EQ(notifications, 1) << "one change: from the first device to the second, never to none";
    objects.removePropertyListenerBlock(kAudioObjectSystemObject, kDefaultInput, listenerQueue, listener);
}

}  // namespace
}  // namespace platform::linux_audio
