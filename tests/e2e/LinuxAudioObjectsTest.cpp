/*
 * End-to-end tests that drive PulseAudioObjects against a live sound server run by
 * test_support::SoundServer. Each test starts from a running server and a fresh PulseAudioObjects
 * on a new PulseConnection. It reads properties through the fixture helpers and registers
 * ListenerProbe blocks on one SerialQueue. It then changes the server: switching the default
 * source, killing and restarting it, or starting a parec Recorder. Probes count the listener calls
 * and record whether each one ran on that queue. A second probe, or a polled read, bounds each
 * wait, so that absent or late calls can be told apart.
 */
#include "fake/WaitUntil.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/linux/PulseAudioObjects.hpp"
#include "platform/linux/PulseConnection.hpp"
#include "support/SoundServer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform::linux_audio {
namespace {

using namespace std::chrono_literals;

// Each address names only a selector. These three are the ones the tests read and listen on.
const AudioObjectPropertyAddress kDefaultInput{kAudioHardwarePropertyDefaultInputDevice};
const AudioObjectPropertyAddress kRunning{kAudioDevicePropertyDeviceIsRunningSomewhere};
const AudioObjectPropertyAddress kProcesses{kAudioHardwarePropertyProcessObjectList};

// Every test and fixture step goes through this one shared instance, so all of them act on the
// same server.
test_support::SoundServer& server() { return test_support::SoundServer::instance(); }

// A recorder started in the background and ended with the object.
class Recorder {
public:
    // The parent keeps the child's pid. If fork fails, pid_ is -1, so stop() does nothing and the
    // test's pid() check fails. If the exec fails, the child exits with status 127.
    explicit Recorder(const std::string& source) {
        pid_ = ::fork();
        if (pid_ == 0) {
            // parec writes the recorded audio to stdout, so it goes to /dev/null instead of into
            // the test output.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::execlp("parec", "parec", "-d", source.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // Stopping in the destructor ends the recorder even when an assertion returns from the test
    // early.
    ~Recorder() { stop(); }
    // Copies are deleted so that two objects never signal and reap the same pid.
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    pid_t pid() const { return pid_; }
    // waitpid reaps the child after SIGTERM. Resetting pid_ to -1 makes a second stop(), or the
    // one in the destructor, a no-op.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

// Counts the calls of one listener block and notes whether each came on the
// queue it was registered with. The block shares the counts, so a call that
// comes after a failed test has dropped the probe still lands somewhere.
class ListenerProbe {
public:
    explicit ListenerProbe(SerialQueue& queue) : state_(std::make_shared<State>()) {
        // The block holds its own shared_ptr to the state, so the counters stay valid for as long
        // as any copy of the block exists. The queue is captured by pointer.
        block = std::make_shared<const AudioObjectPropertyListener>(
            [state = state_, queue = &queue](std::uint32_t count, const AudioObjectPropertyAddress* addresses) {
                std::lock_guard lock(state->mutex);
                ++state->calls;
                // offQueue never goes back to false, so a single call off the queue fails the
                // later check.
                if (!queue->isCurrent()) {
                    state->offQueue = true;
                }
                // Selectors are appended in call order. For example, selectors().front() is the
                // first address of the first call.
                for (std::uint32_t i = 0; i < count; ++i) {
                    state->selectors.push_back(addresses[i].mSelector);
                }
                // This wakes any waitForCallAfter so it can recheck the count.
                state->changed.notify_all();
            });
    }

    int calls() {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }
    bool offQueue() {
        std::lock_guard lock(state_->mutex);
        return state_->offQueue;
    }
    // Waits for a call beyond the first `seen`.
    bool waitForCallAfter(int seen, std::chrono::milliseconds timeout) {
        std::unique_lock lock(state_->mutex);
        // The predicate covers both spurious wakeups and calls that came before the wait began.
        // With seen 2 and calls already at 3, it returns true at once. On timeout it returns
        // false.
        return state_->changed.wait_for(lock, timeout, [&] { return state_->calls > seen; });
    }
    std::vector<std::uint32_t> selectors() {
        std::lock_guard lock(state_->mutex);
        // The vector is copied out under the lock, so the caller never sees it while a call is
        // appending to it.
        return state_->selectors;
    }

    // This same block object is passed both to add and to remove calls.
    AudioObjectPropertyListenerBlock block;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int calls = 0;
        bool offQueue = false;
        std::vector<std::uint32_t> selectors;
    };
    std::shared_ptr<State> state_;
};

struct Read {
    // The status starts non-zero, so a default Read never compares equal to a successful one such
    // as Read{0, 0}.
    OSStatus status = -1;
    std::uint32_t value = 0;
    // The defaulted equality compares both status and value. It is what EXPECT_EQ(read(...),
    // Read{0, 0}) relies on.
    bool operator==(const Read&) const = default;
};

// gtest finds this overload, so a failing comparison prints the status and the value instead of
// raw bytes.
void PrintTo(const Read& read, std::ostream* out) {
    *out << "{status " << read.status << ", value " << read.value << "}";
}

class LinuxAudioObjectsTest : public testing::Test {
protected:
    // This runs once, before the first SetUp, so every connection made in this suite goes to the
    // test server.
    static void SetUpTestSuite() { server().useInThisProcess(); }

    // Each test gets a running server and a new connection. A test that killed the server
    // therefore leaves nothing stale behind for the next one.
    void SetUp() override {
        ASSERT_TRUE(server().ensure());
        objects = std::make_unique<PulseAudioObjects>(PulseConnection::make());
    }

    void TearDown() override {
        // The objects and their connection go first, and only then is the server checked and, if
        // needed, restarted for the next test.
        objects.reset();
        EXPECT_TRUE(server().ensure());
    }

    Read read(AudioObjectID object, const AudioObjectPropertyAddress& address) {
        Read result;
        std::uint32_t size = sizeof result.value;
        // This passes a four-byte buffer. The status comes straight from getPropertyData, and the
        // value stays 0 if nothing was written.
        result.status = objects->getPropertyData(object, address, size, &result.value);
        return result;
    }

    std::vector<AudioObjectID> processObjects() {
        std::uint32_t size = 0;
        // The list is read in two steps, size first and then data. A non-zero status at either
        // step yields an empty list rather than a failure.
        if (objects->getPropertyDataSize(kAudioObjectSystemObject, kProcesses, size) != 0) {
            return {};
        }
        std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
        if (objects->getPropertyData(kAudioObjectSystemObject, kProcesses, size, ids.data()) != 0) {
            return {};
        }
        // This trims the list to the size the second call leaves. For example, a first size of 12
        // gives room for 3 ids, and a second size of 8 keeps 2.
        ids.resize(size / sizeof(AudioObjectID));
        return ids;
    }

    // The process object of `pid`, if the list has one.
    std::optional<AudioObjectID> processObjectOf(pid_t pid) {
        for (const AudioObjectID id : processObjects()) {
            // A process object whose PID read fails is skipped, not treated as a match.
            const Read ppid = read(id, {kAudioProcessPropertyPID});
            if (ppid.status == 0 && static_cast<pid_t>(ppid.value) == pid) {
                return id;
            }
        }
        return std::nullopt;
    }

    AudioObjectID defaultInput() {
        const Read input = read(kAudioObjectSystemObject, kDefaultInput);
        // EXPECT rather than ASSERT records the failure and still returns the value, which may be
        // 0.
        EXPECT_EQ(input.status, 0);
        EXPECT_NE(input.value, 0U);
        return input.value;
    }

    // All probes of a test are registered on this queue. Members are destroyed in reverse order,
    // so objects goes before queue.
    SerialQueue queue{"LinuxAudioObjectsTest.Listeners"};
    std::unique_ptr<PulseAudioObjects> objects;
};

// The default-input listener fires when the server switches the default source. Once it is
// removed, it is never called again, and removing it a second time fails.
TEST_F(LinuxAudioObjectsTest, DefaultInputListenerFollowsTheServerUntilRemoved) {
    const AudioObjectID first = defaultInput();
    ASSERT_NE(first, kAudioObjectSystemObject);
    ListenerProbe probe(queue);
    // Registered after the probe, on the same serial queue: once it has run
    // for a change, the probe's call for that change would have run too.
    ListenerProbe witness(queue);
    ASSERT_EQ(objects->addPropertyListenerBlock(kAudioObjectSystemObject, kDefaultInput, queue, probe.block), 0);
    // The witness is registered after the probe on the same queue, so its calls mark where the
    // probe's calls for the same change must already have run.
    ASSERT_EQ(objects->addPropertyListenerBlock(kAudioObjectSystemObject, kDefaultInput, queue, witness.block), 0);

    ASSERT_TRUE(server().setDefaultSource("builtin_mic2"));
    ASSERT_TRUE(probe.waitForCallAfter(0, 1s)) << "no call within a second of the switch";
    EXPECT_FALSE(probe.offQueue());
    EXPECT_EQ(probe.selectors().front(), kAudioHardwarePropertyDefaultInputDevice);
    const AudioObjectID second = defaultInput();
    EXPECT_NE(second, first);
    EXPECT_NE(second, kAudioObjectSystemObject);
    // Only a device answers the running property, so a successful read shows that the new default
    // is a device object.
    EXPECT_EQ(read(second, kRunning).status, 0) << "the new default is no device";

    // Waiting for the witness ensures that every probe call for the first switch has run before
    // the count is taken.
    ASSERT_TRUE(witness.waitForCallAfter(0, 1s));
    const int callsBeforeRemoval = probe.calls();
    EXPECT_EQ(objects->removePropertyListenerBlock(kAudioObjectSystemObject, kDefaultInput, queue, probe.block), 0);
    // The block is no longer registered, so this second removal must be refused.
    EXPECT_NE(objects->removePropertyListenerBlock(kAudioObjectSystemObject, kDefaultInput, queue, probe.block), 0);

    const int witnessed = witness.calls();
    ASSERT_TRUE(server().setDefaultSource("builtin_mic"));
    // The probe should not be called, so the witness's call is what bounds this wait.
    ASSERT_TRUE(witness.waitForCallAfter(witnessed, 1s));
    EXPECT_EQ(defaultInput(), first) << "the first device kept its id";
    EXPECT_EQ(probe.calls(), callsBeforeRemoval) << "called after removal";
    EXPECT_EQ(objects->removePropertyListenerBlock(kAudioObjectSystemObject, kDefaultInput, queue, witness.block), 0);
}

// Killing the server must reach the listener and make the old objects unreadable. After a restart,
// the same registration must keep firing, and the device ids must be new ones.
TEST_F(LinuxAudioObjectsTest, DefaultInputListenerOutlivesAServerRestart) {
    const AudioObjectID before = defaultInput();
    ListenerProbe probe(queue);
    ASSERT_EQ(objects->addPropertyListenerBlock(kAudioObjectSystemObject, kDefaultInput, queue, probe.block), 0);

    ASSERT_TRUE(server().kill());
    ASSERT_TRUE(probe.waitForCallAfter(0, 2s)) << "the loss of the server went unnoticed";
    const Read gone = read(kAudioObjectSystemObject, kDefaultInput);
    EXPECT_NE(gone.status, 0) << "reads device " << gone.value << " without a server";
    // A device id from the killed server is refused as a bad object, not merely as unreachable.
    EXPECT_EQ(read(before, kRunning).status, kAudioHardwareBadObjectError);

    const int callsWhileDown = probe.calls();
    ASSERT_TRUE(server().ensure());
    // Reads keep failing and leave value 0 until the new connection has the server's state, so
    // this polls for up to ten seconds.
    ASSERT_TRUE(
        platform::fake::waitUntil([&] { return read(kAudioObjectSystemObject, kDefaultInput).value != 0; }, 10s))
        << "the server's return went unnoticed";
    EXPECT_TRUE(probe.waitForCallAfter(callsWhileDown, 1s)) << "no call when the server came back";
    const AudioObjectID restarted = defaultInput();
    // Ids are not reused across a restart.
    EXPECT_NE(restarted, before) << "an object of the old server kept its id";

    const int callsAfterReturn = probe.calls();
    ASSERT_TRUE(server().setDefaultSource("builtin_mic2"));
    ASSERT_TRUE(probe.waitForCallAfter(callsAfterReturn, 1s)) << "no call within a second after the restart";
    const AudioObjectID switched = defaultInput();
    EXPECT_NE(switched, restarted);
    EXPECT_FALSE(probe.offQueue());
    EXPECT_EQ(objects->removePropertyListenerBlock(kAudioObjectSystemObject, kDefaultInput, queue, probe.block), 0);
}

TEST_F(LinuxAudioObjectsTest, StartedWithoutServerPicksItUpWhenItComes) {
    // The old connection is dropped before the kill, so that the new objects are created with no
    // server at all.
    objects.reset();
    ASSERT_TRUE(server().kill());
    objects = std::make_unique<PulseAudioObjects>(PulseConnection::make());
    const Read none = read(kAudioObjectSystemObject, kDefaultInput);
    // A read without a server reports not running, distinct from the bad-object error of a lost
    // device.
    EXPECT_EQ(none.status, kAudioHardwareNotRunningError) << "reads device " << none.value << " without a server";
    std::uint32_t size = 0;
    EXPECT_EQ(objects->getPropertyDataSize(kAudioObjectSystemObject, kProcesses, size), kAudioHardwareNotRunningError);
    ListenerProbe probe(queue);
    // Registration succeeds even with no server, and the listener is expected to fire once the
    // server arrives.
    ASSERT_EQ(objects->addPropertyListenerBlock(kAudioObjectSystemObject, kDefaultInput, queue, probe.block), 0);

    ASSERT_TRUE(server().ensure());
    ASSERT_TRUE(probe.waitForCallAfter(0, 10s)) << "the server's arrival went unnoticed";
    EXPECT_TRUE(
        platform::fake::waitUntil([&] { return read(kAudioObjectSystemObject, kDefaultInput).value != 0; }, 2s));
    EXPECT_EQ(objects->removePropertyListenerBlock(kAudioObjectSystemObject, kDefaultInput, queue, probe.block), 0);
}

// Recording from the microphone makes it report running and adds a process object for the
// recorder. Both go away when the recording stops, and the stale process id is refused afterwards.
TEST_F(LinuxAudioObjectsTest, RecorderShowsAsRunningDeviceAndProcess) {
    const AudioObjectID mic = defaultInput();
    ASSERT_EQ(read(mic, kRunning).status, 0);
    // A value of 0 here is a precondition: a leftover recorder would hide the change this test
    // looks for.
    ASSERT_EQ(read(mic, kRunning).value, 0U) << "something records from the microphone already";
    ListenerProbe running(queue);
    ListenerProbe processes(queue);
    ASSERT_EQ(objects->addPropertyListenerBlock(mic, kRunning, queue, running.block), 0);
    ASSERT_EQ(objects->addPropertyListenerBlock(kAudioObjectSystemObject, kProcesses, queue, processes.block), 0);

    Recorder recorder("builtin_mic");
    ASSERT_GT(recorder.pid(), 0);
    ASSERT_TRUE(running.waitForCallAfter(0, 2s)) << "the start of the recording went unnoticed";
    // The listener call can arrive before a read shows the new value, so this polls for up to a
    // second.
    EXPECT_TRUE(platform::fake::waitUntil([&] { return read(mic, kRunning).value == 1; }, 1s));
    EXPECT_TRUE(processes.waitForCallAfter(0, 1s));

    std::optional<AudioObjectID> process;
    // The assignment inside the lambda keeps the id found by the last successful scan.
    ASSERT_TRUE(platform::fake::waitUntil([&] { return (process = processObjectOf(recorder.pid())).has_value(); }, 1s))
        << "the recorder is not in the process list";
    // PipeWire may list a new record stream as corked until it runs: the
    // process can show up a moment before its input does.
    const auto inputRuns = [&] { return read(*process, {kAudioProcessPropertyIsRunningInput}) == Read{0, 1}; };
    EXPECT_TRUE(platform::fake::waitUntil(inputRuns, 1s)) << "the recorder's input does not run";
    EXPECT_NE(*process, mic);
    EXPECT_NE(*process, kAudioObjectSystemObject);

    const int callsWhileRecording = running.calls();
    recorder.stop();
    // Stopping the recorder must produce a further call beyond those counted while it ran.
    ASSERT_TRUE(running.waitForCallAfter(callsWhileRecording, 2s)) << "the end of the recording went unnoticed";
    EXPECT_EQ(read(mic, kRunning), (Read{0, 0}));
    // An empty optional means the recorder's pid is no longer in the process list.
    EXPECT_TRUE(platform::fake::waitUntil([&] { return !processObjectOf(recorder.pid()); }, 1s));
    EXPECT_FALSE(running.offQueue());
    // The process object of the ended recorder now reads as a bad object.
    EXPECT_EQ(read(*process, {kAudioProcessPropertyPID}).status, kAudioHardwareBadObjectError);
    EXPECT_EQ(objects->removePropertyListenerBlock(mic, kRunning, queue, running.block), 0);
    EXPECT_EQ(objects->removePropertyListenerBlock(kAudioObjectSystemObject, kProcesses, queue, processes.block), 0);
}

// Reads and registrations on an id that names no object, or on a property the object lacks, return
// the matching error codes. Removing a block that was never added fails.
TEST_F(LinuxAudioObjectsTest, UnknownObjectsAndPropertiesAreRefused) {
    const AudioObjectID mic = defaultInput();
    ListenerProbe probe(queue);
    EXPECT_EQ(read(0x7FFFFFF0, kRunning).status, kAudioHardwareBadObjectError);
    // The system object exists but has no running property, so this gives the property error, not
    // the object error.
    EXPECT_EQ(read(kAudioObjectSystemObject, kRunning).status, kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(read(mic, {fourCharCode("nope")}).status, kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(objects->addPropertyListenerBlock(0x7FFFFFF0, kRunning, queue, probe.block),
              kAudioHardwareBadObjectError);
    // A device has no default-input property, so registering a listener for it is refused.
    EXPECT_EQ(objects->addPropertyListenerBlock(mic, kDefaultInput, queue, probe.block),
              kAudioHardwareUnknownPropertyError);
    // The probe was never successfully added, so there is nothing to remove.
    EXPECT_NE(objects->removePropertyListenerBlock(mic, kRunning, queue, probe.block), 0);
}

}  // namespace
}  // namespace platform::linux_audio
