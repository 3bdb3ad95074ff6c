/*
 * Drives MicrophoneCapture against a fake platform and checks what it prints, writes and delivers.
 * A fixture wires a fake audio engine factory, device and property services, a pipe standing in
 * for standard input, and a settable clock into the capture. Each test starts the capture on a
 * Task and pushes buffers through fake engines. It stops the capture with a "stop" line, by
 * cancelling the task, or by waiting out a timed run. It then inspects the JSON events, the
 * samples the writer received and the engines the factory made. Two gates, one on the clock and
 * one on the engine factory, park a chosen thread so a stop or a device change can land in the
 * middle of a buffer or a rebuild.
 */
#include "sonigrab/MicrophoneCapture.hpp"

#include "fake/FakePlatform.hpp"
#include "platform/LineOutput.hpp"
#include "platform/Task.hpp"
#include "sonigrab/SonigrabError.hpp"
#include "support/CaptureEvents.hpp"
#include "support/InputPipe.hpp"
#include "support/RecordingWriter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sonigrab {

// Reaches the stall check the way the watchdog timer does: on its queue.
class MicrophoneCaptureTestAccess {
public:
    // sync returns only after checkMicStall has run on the watchdog's queue, so a test can assert
    // on the result right after the call, and the check never runs alongside a timer-driven one.
    static void tickWatchdog(MicrophoneCapture& capture) {
        capture.watchdogQueue_.sync([&] { capture.checkMicStall(); });
    }
};

namespace {

using platform::fake::FakeAudioEngine;
using platform::fake::FakeEngineSettings;
using platform::fake::waitUntil;
using namespace std::chrono_literals;

// The default input set in SetUp; the verbose test expects its ID, 40, in the listener log line.
constexpr platform::AudioObjectID kDeviceA = 40;
// The device the default input is switched to, which is how the device-change tests trigger a
// rebuild.
constexpr platform::AudioObjectID kDeviceB = 41;
// Address of the default-input property on the system object, used both to set the fake value and
// to notify listeners.
const platform::AudioObjectPropertyAddress kDefaultInput{platform::kAudioHardwarePropertyDefaultInputDevice};

using test_support::RecordingWriter;

// A settable clock for the stall watchdog; it may be set back.
// Can hold the calls of one thread (a tap thread, say) until released.
class TestClock {
public:
    // A call from the held thread counts itself, wakes waitUntilACallIsHeld and then blocks until
    // release clears heldThread_. Calls from any other thread return at once.
    std::chrono::steady_clock::time_point now() const {
        std::unique_lock lock(mutex_);
        if (heldThread_ == std::this_thread::get_id()) {
            ++heldCalls_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return heldThread_ != std::this_thread::get_id(); });
        }
        return now_;
    }
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    void holdCallsFrom(std::thread::id thread) {
        std::lock_guard lock(mutex_);
        heldThread_ = thread;
    }
    void waitUntilACallIsHeld() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return heldCalls_ > 0; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        heldThread_ = {};
        changed_.notify_all();
    }

private:
    // Mutable because now() is const but must lock and wait.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
    // A default-constructed id matches no running thread, so nothing is held until holdCallsFrom
    // is called.
    std::thread::id heldThread_;
    // Only grows. After the first held call, waitUntilACallIsHeld returns immediately from then
    // on.
    mutable int heldCalls_ = 0;
};

class MicrophoneCaptureTest : public ::testing::Test {
protected:
    void SetUp() override { fake.audioObjects->setUInt32(platform::kAudioObjectSystemObject, kDefaultInput, kDeviceA); }

    // Closing the pipe's write end ends the input seen through `lines`, so a capture still waiting
    // for a line can finish. Each task is then awaited so none outlives the fixture's fakes.
    void TearDown() override {
        input.closeWriteEnd();
        for (auto& task : tasks) {
            waitUntil([&] { return task.isFinished(); });
        }
    }

    MicrophoneCapture::Services services() {
        return {
            .audioEngines = fake.audioEngines,
            .captureDevices = fake.captureDevices,
            .audioObjects = fake.audioObjects,
            .mainQueue = fake.mainQueue.get(),
            .userInitiatedQueue = fake.userInitiatedQueue.get(),
            .standardInput = &lines,
            .now = [clock = clock] { return clock->now(); },
        };
    }

    // A null audioWriter falls back to the fixture's writer. The callback can run on a tap thread,
    // so delivered is guarded by deliveredMutex.
    std::shared_ptr<MicrophoneCapture> makeCapture(bool verbose = false, const AudioWriterPtr& audioWriter = nullptr,
                                                   double duration = 0) {
        return MicrophoneCapture::make(
            duration, fake.logger, verbose, audioWriter ? audioWriter : writer,
            [this](const platform::PcmBufferPtr& buffer) {
                std::lock_guard lock(deliveredMutex);
                delivered.push_back(buffer);
            },
            services());
    }

    platform::Task<void>& start(const std::shared_ptr<MicrophoneCapture>& capture) {
        // Tasks live in a std::list so the reference returned here stays valid when later tests in
        // the same fixture add more tasks.
        tasks.emplace_back([capture](std::stop_token token) { capture->startCapture(token); });
        return tasks.back();
    }

    // Starts a capture and waits until it records and follows the default input.
    platform::Task<void>& startRecording(const std::shared_ptr<MicrophoneCapture>& capture) {
        auto& task = start(capture);
        // A start counts as recording only once mic_started is printed and the default-input
        // listener is registered. Tests that switch devices rely on that listener already being in
        // place.
        EXPECT_TRUE(waitUntil([&] { return eventCount("mic_started") == 1; }));
        EXPECT_TRUE(waitUntil([&] { return fake.audioObjects->listenerCount() == 1; }));
        return task;
    }

    void stop(platform::Task<void>& task) {
        input.write("stop\n");
        // value() waits for the task and rethrows whatever the capture threw, so a stop that fails
        // fails the test.
        task.value();
    }

    std::vector<nlohmann::json> events() const { return test_support::eventsIn(output.lines()); }
    std::vector<std::string> eventNames() const { return test_support::namesOf(events()); }

    // Counts every printed JSON event with that name, re-reading the whole output each time.
    long eventCount(const std::string& name) const {
        const auto names = eventNames();
        return std::count(names.begin(), names.end(), name);
    }

    std::vector<platform::PcmBufferPtr> deliveredBuffers() {
        std::lock_guard lock(deliveredMutex);
        return delivered;
    }

    // Engines are indexed in the order the factory made them: 0 is the first start, and each
    // rebuild adds one.
    std::shared_ptr<FakeAudioEngine> engine(std::size_t index) const { return fake.audioEngines->engines().at(index); }

    // Makes the default input another device and tells the listeners.
    void switchDefaultInput(platform::AudioObjectID device) {
        fake.audioObjects->setUInt32(platform::kAudioObjectSystemObject, kDefaultInput, device);
        // Setting the property alone does not reach the capture; the notify is what calls its
        // listener.
        fake.audioObjects->notify(platform::kAudioObjectSystemObject, {kDefaultInput});
    }

    // A float buffer of constant value in the engine's input format.
    static platform::PcmBufferPtr constantBuffer(const FakeAudioEngine& engine, std::uint32_t frames, float value) {
        return engine.makeInputBuffer(frames, [value](std::uint32_t, std::uint32_t) { return value; });
    }

    platform::CapturedLines output;
    platform::fake::FakePlatform fake;
    test_support::InputPipe input;
    LineSource lines{input.readEnd()};
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
    std::mutex deliveredMutex;
    std::vector<platform::PcmBufferPtr> delivered;
    std::list<platform::Task<void>> tasks;
};

// status is handed to the fake device service, requestAnswer is what a request returns, starts
// says whether capture should begin, and requests is the expected number of access requests.
struct PermissionCase {
    int status;
    bool requestAnswer;
    bool starts;
    int requests;
};

class MicrophonePermissionTest : public MicrophoneCaptureTest, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(MicrophonePermissionTest, StartsOnlyWithAccess) {
    const auto& param = GetParam();
    // The table shows the rule the capture must keep: status 0 asks once and starts only on a yes.
    // Status 3 starts without asking. Statuses 1, 2 and 7 fail without asking.
    fake.captureDevices->setAuthorizationStatus(param.status);
    fake.captureDevices->setRequestAnswer(param.requestAnswer);
    auto capture = makeCapture();
    auto& task = start(capture);
    if (param.starts) {
        ASSERT_TRUE(waitUntil([&] { return eventCount("mic_started") == 1; }));
        stop(task);
        EXPECT_EQ(fake.audioEngines->makeCalls(), 1);
    } else {
        try {
            task.value();
            FAIL() << "the capture started";
        } catch (const SonigrabError& error) {
            EXPECT_EQ(error.errorCase(), SonigrabError::Case::permissionDenied);
            EXPECT_STREQ(error.what(), "Audio recording permission denied");
        }
        // A denied start must not have made an engine, printed an event or finalized the writer.
        EXPECT_EQ(fake.audioEngines->makeCalls(), 0);
        EXPECT_TRUE(events().empty());
        EXPECT_EQ(writer->finalizes(), 0);
    }
    EXPECT_EQ(fake.captureDevices->calls().requestAccess, param.requests);
}

INSTANTIATE_TEST_SUITE_P(Statuses, MicrophonePermissionTest,
                         ::testing::Values(PermissionCase{0, true, true, 1}, PermissionCase{0, false, false, 1},
                                           PermissionCase{1, true, false, 0}, PermissionCase{2, true, false, 0},
                                           PermissionCase{3, false, true, 0}, PermissionCase{7, true, false, 0}));

TEST_F(MicrophoneCaptureTest, VerboseStartPrintsItsStepsInOrder) {
    auto capture = makeCapture(true);
    auto& task = startRecording(capture);
    stop(task);

    // The fake's defaults give a 48000 Hz mono input and status 3. The device ID comes from SetUp.
    const std::vector<std::string> expected{
        "[MicrophoneCapture] Initialized",
        "[MicrophoneCapture] Duration: indefinite",
        "[MicrophoneCapture] Output mode: socket",
        "[MicrophoneCapture] Starting capture",
        "[MicrophoneCapture] Permission status: 3",
        "[MicrophoneCapture] Setting up audio engine",
        "[MicrophoneCapture] Input node format:",
        "  - Sample Rate: 48000.0 Hz",
        "  - Channels: 1",
        "  - Format: 1",
        "[MicrophoneCapture] Installing audio tap (buffer size: 4096)",
        "[MicrophoneCapture] Preparing audio engine",
        "[MicrophoneCapture] Starting audio engine",
        R"({"event":"mic_started"})",
        "[MicrophoneCapture] Registering device change listener for device ID: 40",
        "[MicrophoneCapture] Device change listener registered successfully",
        "[MicrophoneCapture] Recording started successfully",
        "[MicrophoneCapture] Stopping capture",
        "[MicrophoneCapture] Device change listener removed successfully",
    };
    auto lines = output.lines();
    // One line beyond the expected prefix must exist; it carries the elapsed time, which varies,
    // so only its start is compared.
    ASSERT_GE(lines.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
    EXPECT_TRUE(lines[expected.size()].starts_with("[MicrophoneCapture] Capture stopped after "));
}

TEST_F(MicrophoneCaptureTest, QuietCapturePrintsOnlyItsStartEvent) {
    auto capture = makeCapture();
    auto& task = startRecording(capture);
    // Even with a buffer flowing, a non-verbose capture must print nothing but its start event.
    engine(0)->pushAndWait(constantBuffer(*engine(0), 4096, 0.1f));
    stop(task);
    EXPECT_EQ(output.lines(), std::vector<std::string>{R"({"event":"mic_started"})"});
}

struct CapacityCase {
    double sampleRate;
    // Expected output capacity is floor(4096 × 16000 / rate) + 1. At 48000 that is 1365 + 1 =
    // 1366, at 44100 it is 1486 + 1 = 1487, and at 16000 it is 4096 + 1 = 4097.
    std::uint32_t capacity;
};

class MicrophoneCapacityTest : public MicrophoneCaptureTest, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(MicrophoneCapacityTest, OutputBufferHoldsTheResampledTapBuffer) {
    fake.audioEngines->setDefaultSettings({.sampleRate = GetParam().sampleRate, .channels = 2});
    auto capture = makeCapture();
    auto& task = startRecording(capture);
    engine(0)->pushAndWait(constantBuffer(*engine(0), 4096, 0.25f));
    stop(task);

    const auto buffers = deliveredBuffers();
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0]->frameCapacity(), GetParam().capacity);
    // Whatever the input rate and channel count, the delivered format must be 16 kHz mono Int16.
    EXPECT_EQ(buffers[0]->format().sampleRate(), 16000.0);
    EXPECT_EQ(buffers[0]->format().channelCount(), 1u);
    EXPECT_EQ(buffers[0]->format().commonFormat(), platform::CommonFormat::pcmFormatInt16);
}

INSTANTIATE_TEST_SUITE_P(Rates, MicrophoneCapacityTest,
                         ::testing::Values(CapacityCase{48000, 1366}, CapacityCase{44100, 1487},
                                           CapacityCase{16000, 4097}));

TEST_F(MicrophoneCaptureTest, LongRecordingsDoNotFallBehind) {
    auto capture = makeCapture();
    auto& task = startRecording(capture);
    const auto block = constantBuffer(*engine(0), 4096, 0.25f);
    constexpr int kBlocks = 3000;  // about 4 minutes of 48 kHz input
    for (int i = 0; i < kBlocks; ++i) {
        // pushOnThisThread runs each tap callback here, one after another, so all 3000 blocks are
        // handled before the stop.
        engine(0)->pushOnThisThread(block);
    }
    stop(task);
    std::size_t produced = 0;
    for (const auto& buffer : deliveredBuffers()) {
        produced += buffer->frameLength();
    }
    // Held back: the resampler's own delay, not a third of a frame per block.
    const double heldBack = kBlocks * 4096 / 3.0 - static_cast<double>(produced);
    EXPECT_LT(heldBack, 600.0);
}

TEST_F(MicrophoneCaptureTest, FiltersEveryBufferAsOneSignalFromACleanState) {
    fake.audioEngines->setDefaultSettings({.sampleRate = 16000, .channels = 1});
    auto capture = makeCapture();
    auto& task = startRecording(capture);
    // 1000 / 32768 converts back to exactly 1000.
    engine(0)->pushAndWait(constantBuffer(*engine(0), 3, 1000.0f / 32768.0f));
    engine(0)->pushAndWait(constantBuffer(*engine(0), 3, 1000.0f / 32768.0f));
    stop(task);
    // The second buffer continues the decay at 851 instead of restarting at 978, so filter state
    // carries across buffers. The first value shows it starts from zero state.
    EXPECT_EQ(writer->samples(), (std::vector<std::int16_t>{978, 935, 892, 851, 810, 771}));
}

TEST_F(MicrophoneCaptureTest, DropsEmptyBuffersAndBuffersOutsideTheRecording) {
    fake.audioEngines->setDefaultSettings({.sampleRate = 16000, .channels = 1});
    auto capture = makeCapture();
    auto& task = startRecording(capture);
    auto recording = engine(0);
    auto empty = recording->makeInputBuffer(160);
    // A buffer with frame length 0 must reach neither the callback nor the writer.
    empty->setFrameLength(0);
    recording->pushAndWait(empty);
    EXPECT_TRUE(deliveredBuffers().empty());
    stop(task);
    // Pushed after stop returned; a capture that is no longer recording must drop it.
    recording->pushAndWait(constantBuffer(*recording, 160, 0.5f));
    EXPECT_TRUE(deliveredBuffers().empty());
    EXPECT_EQ(writer->writes(), 0);
}

TEST_F(MicrophoneCaptureTest, EngineThatDoesNotStartFailsTheStartAndDropsItsBuffers) {
    // The start error surfaces through task.value() as a PlatformException carrying this
    // description.
    fake.audioEngines->setDefaultSettings({.startError = platform::PlatformError{"test", 5, "no source"}});
    auto capture = makeCapture();
    auto& task = start(capture);
    EXPECT_THROW(
        {
            try {
                task.value();
            } catch (const platform::PlatformException& error) {
                EXPECT_EQ(error.error().localizedDescription, "no source");
                throw;
            }
        },
        platform::PlatformException);
    // The tap is already installed when start fails, so the push below really reaches the capture,
    // which must still drop it.
    ASSERT_TRUE(engine(0)->hasTap());
    engine(0)->pushAndWait(constantBuffer(*engine(0), 4096, 0.5f));
    EXPECT_TRUE(deliveredBuffers().empty());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(writer->finalizes(), 0);
}

TEST_F(MicrophoneCaptureTest, FailingWriterStillFeedsTheCallbackAndIsFinalizedOnce) {
    // The true argument makes each write fail. The capture must log every failure and keep
    // delivering buffers to the callback.
    auto failing = std::make_shared<RecordingWriter>(true);
    auto capture = makeCapture(false, failing);
    auto& task = startRecording(capture);
    engine(0)->pushAndWait(constantBuffer(*engine(0), 4096, 0.5f));
    engine(0)->pushAndWait(constantBuffer(*engine(0), 4096, 0.5f));
    stop(task);
    EXPECT_EQ(failing->writes(), 2);
    EXPECT_EQ(deliveredBuffers().size(), 2u);
    EXPECT_EQ(failing->finalizes(), 1);
    EXPECT_EQ(fake.logger->messages(), (std::vector<std::string>{"Failed to write audio buffer: receiver gone",
                                                                 "Failed to write audio buffer: receiver gone"}));
}

TEST_F(MicrophoneCaptureTest, OverlappingStopsTearDownOnce) {
    auto capture = makeCapture();
    auto& task = startRecording(capture);
    // Cancelling stops through the handler; the stop line then stops again.
    task.cancel();
    ASSERT_TRUE(waitUntil([&] { return writer->finalizes() == 1; }));
    input.write("stop\n");
    // The task ends with the cancellation, not with the stop line's result.
    EXPECT_THROW(task.value(), platform::CancellationError);
    EXPECT_EQ(writer->finalizes(), 1);
    EXPECT_EQ(engine(0)->count(platform::fake::EngineCall::stop), 1);
    EXPECT_EQ(fake.audioObjects->listenerCount(), 0u);
}

TEST_F(MicrophoneCaptureTest, TimedCaptureStopsByItself) {
    // A duration of 0.2 seconds makes the capture end by itself, so value() returns without a stop
    // line.
    auto capture = makeCapture(false, nullptr, 0.2);
    auto& task = start(capture);
    task.value();
    EXPECT_EQ(writer->finalizes(), 1);
    EXPECT_FALSE(engine(0)->isRunning());
}

TEST_F(MicrophoneCaptureTest, SwitchToAnotherDeviceRebuildsOnIt) {
    // The first engine takes the queued 16 kHz mono settings, and the rebuilt one gets the 48 kHz
    // stereo default.
    fake.audioEngines->queueSettings({.sampleRate = 16000, .channels = 1});
    fake.audioEngines->setDefaultSettings({.sampleRate = 48000, .channels = 2});
    auto capture = makeCapture();
    auto& task = startRecording(capture);
    engine(0)->pushAndWait(constantBuffer(*engine(0), 3, 1000.0f / 32768.0f));

    switchDefaultInput(kDeviceB);
    ASSERT_TRUE(waitUntil([&] { return eventCount("restarted") == 1; }));
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"mic_started", "device_changed", "restarting", "restarted"}));
    for (const auto& event : events()) {
        // mic_started is the only event printed without a source field.
        if (event.at("event") != "mic_started") {
            EXPECT_EQ(event.at("source"), "microphone");
        }
    }
    EXPECT_FALSE(engine(0)->isRunning());
    // The old engine must be stopped and its tap on bus 0 removed before the new one runs.
    EXPECT_TRUE(engine(0)->removedTapBuses() == std::vector<std::uint32_t>{0});
    ASSERT_TRUE(engine(1)->isRunning());

    // The converter follows the new format: a 48 kHz block of 4800 frames
    // makes room for 1600 frames and one more.
    engine(1)->pushAndWait(constantBuffer(*engine(1), 4800, 1000.0f / 32768.0f));
    const auto buffers = deliveredBuffers();
    ASSERT_EQ(buffers.size(), 2u);
    // floor(4800 × 16000 / 48000) + 1 = 1601, which only a converter built for the new 48 kHz
    // format gives; the old 16 kHz one would size for 4801.
    EXPECT_EQ(buffers[1]->frameCapacity(), 1601u);
    stop(task);
    EXPECT_FALSE(engine(1)->isRunning());
}

TEST_F(MicrophoneCaptureTest, RebuildClearsTheFilterState) {
    fake.audioEngines->setDefaultSettings({.sampleRate = 16000, .channels = 1});
    auto capture = makeCapture();
    auto& task = startRecording(capture);
    engine(0)->pushAndWait(constantBuffer(*engine(0), 3, 1000.0f / 32768.0f));
    switchDefaultInput(kDeviceB);
    ASSERT_TRUE(waitUntil([&] { return eventCount("restarted") == 1; }));
    engine(1)->pushAndWait(constantBuffer(*engine(1), 3, 1000.0f / 32768.0f));
    stop(task);
    // Both engines yield 978, 935, 892, so the rebuild reset the filter instead of continuing at
    // 851.
    EXPECT_EQ(writer->samples(), (std::vector<std::int16_t>{978, 935, 892, 978, 935, 892}));
}

TEST_F(MicrophoneCaptureTest, NotificationsThatNameNoNewDeviceChangeNothing) {
    auto capture = makeCapture();
    auto& task = startRecording(capture);
    // Reporting the same device again, and then an unrelated property, must start no rebuild.
    switchDefaultInput(kDeviceA);
    fake.audioObjects->notify(platform::kAudioObjectSystemObject, kDefaultInput,
                              {{platform::kAudioDevicePropertyDeviceIsRunningSomewhere}});
    fake.drainQueues();
    // The handling runs on a task of its own; give it time to do wrong.
    std::this_thread::sleep_for(200ms);
    stop(task);
    EXPECT_EQ(eventNames(), std::vector<std::string>{"mic_started"});
    EXPECT_EQ(fake.audioEngines->makeCalls(), 1);
}

TEST_F(MicrophoneCaptureTest, LostDeviceThatComesBackRebuildsWithoutAChangeEvent) {
    auto capture = makeCapture();
    auto& task = startRecording(capture);
    // Device 0 stands for no default input. While it lasts, the capture must print nothing and not
    // rebuild.
    switchDefaultInput(0);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(eventNames(), std::vector<std::string>{"mic_started"});
    // Set without notify, so the capture has to notice the device's return by itself. The rebuild
    // then prints restarting and restarted but no device_changed.
    fake.audioObjects->setUInt32(platform::kAudioObjectSystemObject, kDefaultInput, kDeviceA);
    ASSERT_TRUE(waitUntil([&] { return eventCount("restarted") == 1; }));
    stop(task);
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"mic_started", "restarting", "restarted"}));
}

TEST_F(MicrophoneCaptureTest, WatchdogRebuildsOnlyAStoppedEngineSilentForMoreThanOneSecond) {
    auto capture = makeCapture();
    auto& task = startRecording(capture);

    clock->advance(5s);
    MicrophoneCaptureTestAccess::tickWatchdog(*capture);
    // Silence alone is not a stall while the engine still runs, even after 5 s.
    EXPECT_EQ(fake.audioEngines->makeCalls(), 1) << "a running engine without buffers is left alone";

    engine(0)->pushAndWait(constantBuffer(*engine(0), 4096, 0.5f));
    engine(0)->stopByItself();
    clock->advance(1s);
    MicrophoneCaptureTestAccess::tickWatchdog(*capture);
    // The engine stopped and its last buffer arrived 1 s ago, and exactly 1 s does not count.
    EXPECT_EQ(fake.audioEngines->makeCalls(), 1) << "exactly one second is not a stall";

    clock->advance(1ms);
    // At 1 s plus 1 ms it does, and one rebuild follows.
    MicrophoneCaptureTestAccess::tickWatchdog(*capture);
    ASSERT_TRUE(waitUntil([&] { return eventCount("restarted") == 1; }));
    // A tick after the rebuild must not rebuild again; makeCalls stays at 2.
    MicrophoneCaptureTestAccess::tickWatchdog(*capture);
    stop(task);
    EXPECT_EQ(fake.audioEngines->makeCalls(), 2);
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"mic_started", "restarting", "restarted"}));
}

TEST_F(MicrophoneCaptureTest, FailedRebuildsRetryWhileRecordingAndStopWithTheCapture) {
    auto capture = makeCapture();
    auto& task = startRecording(capture);
    // Only engines made after this line fail to start, so the first engine recorded normally and
    // every rebuild fails.
    fake.audioEngines->setDefaultSettings({.startError = platform::PlatformError{"test", 1, "device /dev/x busy"}});
    switchDefaultInput(kDeviceB);
    // At least two failures show the capture retries while recording.
    ASSERT_TRUE(waitUntil([&] { return eventCount("restart_failed") >= 2; }));
    stop(task);
    const auto attempts = eventCount("restarting");
    // 1200 ms leaves room for further retry attempts; none may begin after the stop.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(eventCount("restarting"), attempts) << "no attempt starts after the stop";

    for (const auto& event : events()) {
        if (event.at("event") == "restart_failed") {
            EXPECT_EQ(event.at("error"), "device /dev/x busy");
            EXPECT_EQ(event.at("source"), "microphone");
        }
    }
    for (const auto& made : fake.audioEngines->engines()) {
        // No engine from a failed attempt may be left running.
        EXPECT_FALSE(made->isRunning());
    }
    EXPECT_EQ(fake.logger->messages().front(), "Failed to restart audio engine: device /dev/x busy");
}

// Holds makeEngine() until released, so a stop can land inside a rebuild.
class GatedEngineFactory final : public platform::AudioEngineFactory {
public:
    explicit GatedEngineFactory(std::shared_ptr<platform::AudioEngineFactory> inner) : inner_(std::move(inner)) {}

    // The first call, the capture's initial start, goes straight through. Every later call blocks
    // until open(). inside_ counts calls in progress, and mostAtOnce_ keeps its peak.
    platform::AudioEnginePtr makeEngine() override {
        std::unique_lock lock(mutex_);
        mostAtOnce_ = std::max(mostAtOnce_, ++inside_);
        if (calls_++ > 0) {
            waiting_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
        }
        // The inner factory is called without the lock, so a held call does not block the counters
        // or open().
        lock.unlock();
        auto engine = inner_->makeEngine();
        lock.lock();
        --inside_;
        return engine;
    }

    // The most makeEngine() calls that were under way at one time.
    int mostAtOnce() {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }

    void waitUntilHeld() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return waiting_; });
    }

    // Stays open; every later call passes straight through.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::shared_ptr<platform::AudioEngineFactory> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    int inside_ = 0;
    int mostAtOnce_ = 0;
    bool waiting_ = false;
    bool open_ = false;
};

TEST_F(MicrophoneCaptureTest, NoEngineOutlivesAStopDuringARebuild) {
    auto gated = std::make_shared<GatedEngineFactory>(fake.audioEngines);
    auto gatedServices = services();
    gatedServices.audioEngines = gated;
    // No buffer callback is passed here, since these gated tests only look at engines and events.
    auto capture = MicrophoneCapture::make(0, fake.logger, false, writer, nullptr, gatedServices);
    auto& task = startRecording(capture);

    switchDefaultInput(kDeviceB);
    // The rebuild is now parked inside makeEngine, so the stop lands mid-rebuild.
    gated->waitUntilHeld();
    stop(task);
    gated->open();

    ASSERT_TRUE(waitUntil([&] { return fake.audioEngines->engines().size() == 2; }));
    // The engine the parked rebuild makes once released must be stopped. The rebuild must print no
    // restarted, and the writer is finalized only by the stop.
    ASSERT_TRUE(waitUntil([&] { return engine(1)->count(platform::fake::EngineCall::stop) == 1; }));
    EXPECT_FALSE(engine(1)->isRunning());
    EXPECT_EQ(eventCount("restarted"), 0);
    EXPECT_EQ(writer->finalizes(), 1);
}

TEST_F(MicrophoneCaptureTest, RebuildsRunOneAtATimeAndEndOnTheCurrentInputWithItsOwnConverter) {
    // Engines are made in order: 48 kHz for the start, 48 kHz for the watchdog rebuild, and the 16
    // kHz default for the device-change rebuild.
    fake.audioEngines->queueSettings({.sampleRate = 48000, .channels = 1});
    fake.audioEngines->queueSettings({.sampleRate = 48000, .channels = 1});
    fake.audioEngines->setDefaultSettings({.sampleRate = 16000, .channels = 1});
    auto gated = std::make_shared<GatedEngineFactory>(fake.audioEngines);
    auto gatedServices = services();
    gatedServices.audioEngines = gated;
    auto capture = MicrophoneCapture::make(0, fake.logger, false, writer, nullptr, gatedServices);
    auto& task = startRecording(capture);

    // The watchdog's rebuild is held inside makeEngine() when the default input changes.
    engine(0)->stopByItself();
    clock->advance(2s);
    MicrophoneCaptureTestAccess::tickWatchdog(*capture);
    gated->waitUntilHeld();
    switchDefaultInput(kDeviceB);
    fake.drainQueues();
    // If the device-change rebuild ran beside the held one, a second makeEngine call would be
    // under way here and mostAtOnce would reach 2.
    std::this_thread::sleep_for(300ms);  // room for a second rebuild to start beside it
    gated->open();

    ASSERT_TRUE(waitUntil([&] { return eventCount("restarted") == 2; }));
    EXPECT_EQ(gated->mostAtOnce(), 1);
    // The device-change rebuild runs only after the watchdog's has finished, so its events follow.
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"mic_started", "restarting", "restarted", "device_changed",
                                                      "restarting", "restarted"}));
    ASSERT_EQ(fake.audioEngines->engines().size(), 3u);
    EXPECT_FALSE(engine(1)->isRunning());
    ASSERT_TRUE(engine(2)->isRunning());

    // The 16 kHz engine's audio keeps its length: its converter was made for it.
    engine(2)->pushAndWait(constantBuffer(*engine(2), 4096, 0.25f));
    stop(task);
    // 4096 frames at 16 kHz give 4096 samples. A leftover 48 kHz converter would shrink them to
    // about a third.
    EXPECT_EQ(writer->samples().size(), 4096u);
}

TEST_F(MicrophoneCaptureTest, WatchdogStillRebuildsAfterTheClockStepsBack) {
    auto capture = makeCapture();
    auto& task = startRecording(capture);
    engine(0)->stopByItself();

    // The clock moves back an hour after the stall began. The tick here must not rebuild, and the
    // stall must still be detected 1001 ms later.
    clock->advance(-1h);
    MicrophoneCaptureTestAccess::tickWatchdog(*capture);
    EXPECT_EQ(fake.audioEngines->makeCalls(), 1);

    clock->advance(1001ms);
    MicrophoneCaptureTestAccess::tickWatchdog(*capture);
    ASSERT_TRUE(waitUntil([&] { return eventCount("restarted") == 1; }));
    stop(task);
    EXPECT_EQ(fake.audioEngines->makeCalls(), 2);
}

TEST_F(MicrophoneCaptureTest, ALateBufferOfTheOldEngineLeavesTheNewEngineItsOwnConverter) {
    fake.audioEngines->queueSettings({.sampleRate = 48000, .channels = 1});
    fake.audioEngines->setDefaultSettings({.sampleRate = 16000, .channels = 1});
    std::mutex tapThreadMutex;
    std::thread::id tapThread;
    auto capture = MicrophoneCapture::make(
        0, fake.logger, false, writer,
        [&](const platform::PcmBufferPtr&) {
            std::lock_guard lock(tapThreadMutex);
            tapThread = std::this_thread::get_id();
        },
        services());
    auto& task = startRecording(capture);
    engine(0)->pushAndWait(constantBuffer(*engine(0), 4800, 0.25f));

    // The old engine's next buffer is held on its way in while the default
    // input changes and the 16 kHz engine takes over.
    {
        std::lock_guard lock(tapThreadMutex);
        clock->holdCallsFrom(tapThread);
    }
    // The capture reads the clock while handling this buffer, and that call blocks in
    // TestClock::now until release().
    engine(0)->push(constantBuffer(*engine(0), 4800, 0.25f));
    clock->waitUntilACallIsHeld();
    switchDefaultInput(kDeviceB);
    ASSERT_TRUE(waitUntil([&] { return eventCount("restarted") == 1; }));
    clock->release();
    // The late buffer now finishes on the old engine's tap thread after the new engine took over.
    // It must not put a 48 kHz converter in place of the new engine's.
    engine(0)->drainTapThread();

    const auto before = writer->samples().size();
    engine(1)->pushAndWait(constantBuffer(*engine(1), 4096, 0.25f));
    stop(task);
    // 4096 frames at 16 kHz must come out as 4096 samples.
    EXPECT_EQ(writer->samples().size() - before, 4096u) << "the 16 kHz engine's audio changed speed";
}

}  // namespace
}  // namespace sonigrab
