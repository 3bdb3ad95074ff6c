/*
 * Runs the dual capture mode (--source both) end to end against the fake platform. DualRun builds
 * the fakes, a Unix socket listener for the host, an input pipe and the command line, and then
 * runs runCommand on a task. Tests push tones into the fake microphone engine and the fake
 * screen-capture stream through TonePlayer. They then check the exit status, the printed events
 * and log lines, and the samples the host received, telling the two sides apart by each tone's
 * frequency. HeldScreenCapture lets a test choose when the system capture's content query is
 * answered. DualRun's destructor shuts things down in an order that lets every capture task end
 * before the fakes and the input go away.
 */
#include "sonigrab/Main.hpp"

#include "fake/FakePlatform.hpp"
#include "fake/ForwardingScreenCapture.hpp"
#include "platform/LineOutput.hpp"
#include "platform/Task.hpp"
#include "sonigrab/StopSignal.hpp"
#include "support/InputPipe.hpp"
#include "support/TempDirectory.hpp"
#include "support/ToneCheck.hpp"
#include "support/UnixSocketListener.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sonigrab {
namespace {

using Arguments = std::vector<std::string>;
using platform::fake::waitUntil;

// Two well-separated frequencies let amplitudeAt tell which capture reached the mixed stream.
constexpr double kMicrophoneHz = 440;
constexpr double kSystemHz = 1000;
constexpr float kAmplitude = 0.25f;

// The screen-capture fake, with content queries held until the test lets
// them through: a system capture that fails to start at a moment the test picks.
class HeldScreenCapture final : public platform::fake::ForwardingScreenCapture {
public:
    explicit HeldScreenCapture(std::shared_ptr<platform::ScreenCapture> inner)
        : ForwardingScreenCapture(std::move(inner)) {}

    // The flag and the queue are switched under the lock, but the held queries are forwarded after
    // it is released. A query coming back in through getShareableContent therefore never waits on
    // the non-recursive mutex_. A second call finds the queue empty.
    void release() {
        std::deque<platform::ShareableContentCompletion> held;
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            held.swap(held_);
        }
        for (auto& completion : held) {
            inner_->getShareableContent(std::move(completion));
        }
    }

    // Until release(), each query is parked and the system capture waits for its answer. After
    // that, queries go straight to the wrapped capture.
    void getShareableContent(platform::ShareableContentCompletion completion) override {
        {
            std::lock_guard lock(mutex_);
            if (!released_) {
                held_.push_back(std::move(completion));
                return;
            }
        }
        ForwardingScreenCapture::getShareableContent(std::move(completion));
    }

private:
    mutable std::mutex mutex_;
    bool released_ = false;
    std::deque<platform::ShareableContentCompletion> held_;
};

// Plays a tone into a capture in real-time steps of 0.1 s, its phase running
// on from buffer to buffer, until stopped.
class TonePlayer {
public:
    using Push = std::function<void(std::size_t firstFrame, std::size_t frames)>;

    // The frame counter grows by framesPerStep each step, so each buffer continues the phase of
    // the last. With a 100 ms sleep per step, framesPerStep must be a tenth of the rate to play in
    // real time: 1600 at 16000 Hz and 4800 at 48000 Hz.
    TonePlayer(std::size_t framesPerStep, Push push)
        : task_([framesPerStep, push = std::move(push)](std::stop_token token) {
              for (std::size_t frame = 0; !token.stop_requested(); frame += framesPerStep) {
                  push(frame, framesPerStep);
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          }) {}
    ~TonePlayer() { stop(); }
    // The token is checked only between steps, so a push in progress completes before the loop
    // ends.
    void stop() {
        task_.cancel();
        task_.value();
    }

private:
    platform::Task<void> task_;
};

// 0.25 * sin(2π·hz·frame/rate). For example, 440 Hz at 16000 Hz repeats about every 36.4 frames.
float toneSample(double hz, double rate, std::size_t frame) {
    return kAmplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / rate));
}

std::size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.starts_with(prefix); }));
}

// Returns lines.size() when no line matches, so a missing line sorts after every present one.
std::ptrdiff_t position(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return line.starts_with(prefix); }) -
           lines.begin();
}

// One dual run against the fake platform, a host listening on a socket and
// a pipe for standard input.
class DualRun {
public:
    // The microphone engine is set to 16000 Hz mono. The run's platform gets the held wrapper in
    // place of the fake screen capture. The reference counts taken here are what the destructor
    // waits to see again once every capture has let go of its services.
    DualRun() {
        fake.audioEngines->setDefaultSettings({.sampleRate = 16000, .channels = 1});
        platform = fake.platform();
        platform.screenCapture = heldScreenCapture;
        enginesHeldBefore = fake.audioEngines.use_count();
        screenCaptureHeldBefore = heldScreenCapture.use_count();
    }

    // The input and the fakes go with this object: the capture threads, also
    // those of cancelled captures, must be done with them first.
    ~DualRun() {
        // Tones stop first so no more buffers arrive. Releasing the held queries lets a system
        // capture still waiting for content go on. Closing the pipe ends every capture waiting on
        // input. Only then can the run and its capture tasks finish.
        microphoneTone.reset();
        systemTone.reset();
        heldScreenCapture->release();
        pipe.closeWriteEnd();
        if (run) {
            EXPECT_TRUE(waitUntil([&] { return run->isFinished(); }));
        }
        // Each capture holds the services it was given until its task ends.
        EXPECT_TRUE(waitUntil([&] {
            return fake.audioEngines.use_count() == enginesHeldBefore &&
                   heldScreenCapture.use_count() == screenCaptureHeldBefore;
        })) << "a capture task is still running";
        // Under the input's lock: the readers' last read comes before the pipe closes.
        EXPECT_FALSE(input.readLine());
    }

    // The run lambda captures this, so the DualRun must outlive it, which the destructor ensures
    // by waiting. parseCommandLine must give a SonigrabKit, which then reads its stop lines from
    // the pipe through input.
    void start(const Arguments& extra) {
        Arguments arguments{"--socket", listener.path(), "--source", "both"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto parsed = parseCommandLine(arguments);
        ASSERT_TRUE(std::holds_alternative<SonigrabKit>(parsed));
        auto command = std::get<SonigrabKit>(parsed);
        command.standardInput = &input;
        run.emplace([this, command](std::stop_token) mutable { return runCommand(command, platform); });
    }

    // On a timeout, closing the pipe gives the run a way to end so that run->value() can return.
    CommandLineOutcome outcome() {
        if (!waitUntil([&] { return run->isFinished(); })) {
            ADD_FAILURE() << "the run did not end";
            pipe.closeWriteEnd();  // ends every capture that waits for its input
        }
        return run->value();
    }

    // Polls until the latest engine is running. After a timeout the result may be null or idle,
    // hence the callers' ASSERT_TRUE.
    std::shared_ptr<platform::fake::FakeAudioEngine> recordingEngine() {
        std::shared_ptr<platform::fake::FakeAudioEngine> engine;
        EXPECT_TRUE(waitUntil([&] {
            engine = fake.audioEngines->lastEngine();
            return engine && engine->isRunning();
        }));
        return engine;
    }

    std::shared_ptr<platform::fake::FakeCaptureStream> capturingStream() {
        std::shared_ptr<platform::fake::FakeCaptureStream> stream;
        EXPECT_TRUE(waitUntil([&] {
            stream = fake.screenCapture->lastStream();
            return stream && stream->isCapturing();
        }));
        return stream;
    }

    void playMicrophone() {
        auto engine = recordingEngine();
        ASSERT_TRUE(engine);
        // 1600 frames every 0.1 s matches the engine's 16000 Hz.
        microphoneTone.emplace(1600, [engine](std::size_t first, std::size_t frames) {
            engine->pushAndWait(engine->makeInputBuffer(static_cast<std::uint32_t>(frames), [first](auto, auto frame) {
                return toneSample(kMicrophoneHz, 16000, first + frame);
            }));
        });
    }

    void playSystem() {
        auto stream = capturingStream();
        ASSERT_TRUE(stream);
        // 4800 frames every 0.1 s at 48000 Hz, with the same samples in both stereo channels.
        systemTone.emplace(4800, [stream](std::size_t first, std::size_t frames) {
            std::vector<float> channel(frames);
            for (std::size_t i = 0; i < frames; ++i) {
                channel[i] = toneSample(kSystemHz, 48000, first + i);
            }
            stream->deliver(platform::fake::makeAudioSampleBuffer({channel, channel}));
        });
    }

    // How many frames the mixer says it sent, from its verbose summary.
    static std::size_t totalMixedFrames(const std::vector<std::string>& lines) {
        // The number after the prefix is parsed by stoul. A missing summary fails the test and
        // counts as 0 frames.
        const std::string prefix = "[StereoMixer] Finalized - Total mixed frames: ";
        const auto at = position(lines, prefix);
        if (at == static_cast<std::ptrdiff_t>(lines.size())) {
            ADD_FAILURE() << "no mixer summary";
            return 0;
        }
        return std::stoul(lines[static_cast<std::size_t>(at)].substr(prefix.size()));
    }

    platform::fake::FakePlatform fake;
    // Declared after fake, so it is constructed after fake and wraps fake's own screen capture.
    std::shared_ptr<HeldScreenCapture> heldScreenCapture = std::make_shared<HeldScreenCapture>(fake.screenCapture);
    platform::Platform platform;
    test_support::TempDirectory directory;
    // Both listener and input depend on earlier members (directory and pipe), so these
    // declarations must keep their order.
    test_support::UnixSocketListener listener{directory.file("host.sock")};
    test_support::InputPipe pipe;
    LineSource input{pipe.readEnd()};
    platform::CapturedLines printed;
    std::optional<platform::Task<CommandLineOutcome>> run;
    std::optional<TonePlayer> microphoneTone;
    std::optional<TonePlayer> systemTone;
    long enginesHeldBefore = 0;
    long screenCaptureHeldBefore = 0;
};

TEST(DualCaptureRunTest, BothCapturesRecordForTheDurationThenTheStreamEndsAfterTheLastMixedFrames) {
    DualRun r;
    r.heldScreenCapture->release();
    // The queries are released before the start, so the system side starts at once, and each side
    // then gets its tone for the one-second duration.
    r.start({"--duration", "1", "--verbose"});
    r.playMicrophone();
    r.playSystem();
    const auto result = r.outcome();

    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    const auto lines = r.printed.lines();
    EXPECT_EQ(count(lines, R"({"event":"mic_started"})"), 1u);
    EXPECT_EQ(count(lines, R"({"event":"sys_started"})"), 1u);
    // In this order, each once: the run's closing lines, the mixer's final
    // flush, the writer closing the stream.
    const std::vector<std::string> closing = {
        "[SonigrabKit] Both captures completed successfully",
        "[SonigrabKit] Finalizing",
        "[StereoMixer] Finalizing - ",
        "[StereoMixer] Finalized - Total mixed frames: ",
        "[SocketWriter] Finalized: ",
    };
    for (std::size_t i = 0; i < closing.size(); ++i) {
        EXPECT_EQ(count(lines, closing[i]), 1u) << closing[i];
        if (i > 0) {
            EXPECT_LT(position(lines, closing[i - 1]), position(lines, closing[i])) << closing[i];
        }
    }
    // The mono writer is created on the line right after dual mode starts.
    EXPECT_EQ(position(lines, "[SonigrabKit] Starting dual capture mode (microphone + system)") + 1,
              position(lines, "[SonigrabKit] Creating mono socket writer (1 channel, mic+sys summed)"));

    ASSERT_TRUE(r.listener.waitForEndOfStream());
    const auto samples = r.listener.samples();
    // Every frame the mixer counted reached the host. More than 8000 samples means more than half
    // a second at 16000 Hz, and both tones must be audible in the mix.
    EXPECT_EQ(samples.size(), DualRun::totalMixedFrames(lines)) << "mixed frames missing from the stream";
    ASSERT_GT(samples.size(), 8000u);
    const auto unit = test_support::unitSamples(samples);
    EXPECT_GT(test_support::amplitudeAt(unit, 16000, kMicrophoneHz), 0.15);
    EXPECT_GT(test_support::amplitudeAt(unit, 16000, kSystemHz), 0.05);
}

// A capture that fails to start ends the run at once, however long the other
// would record: here until the end of the input, which stays open.
TEST(DualCaptureRunTest, MicrophoneRefusedEndsTheRunAtOnceAndStopsTheSystemCapture) {
    for (const bool systemFailsToo : {false, true}) {
        SCOPED_TRACE(systemFailsToo ? "the system fails after the microphone" : "the system records");
        DualRun r;
        r.fake.captureDevices->setAuthorizationStatus(platform::authorization::denied);
        if (systemFailsToo) {
            // An empty content answer makes the system start fail. In this variant the queries
            // stay held, so that failure cannot have happened before the microphone's denial ends
            // the run.
            r.fake.screenCapture->setContentAnswer(platform::ShareableContent{});
        } else {
            r.heldScreenCapture->release();
        }
        r.start({});
        const auto result = r.outcome();
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardError, "Error: Audio recording permission denied\n");
        EXPECT_EQ(count(r.printed.lines(), R"({"event":"mic_started"})"), 0u);
        EXPECT_TRUE(r.listener.waitForEndOfStream());
        if (systemFailsToo) {
            // The wrapped capture saw no query, so the run ended while the system side was still
            // waiting for content.
            EXPECT_EQ(r.fake.screenCapture->contentQueries(), 0) << "the run waited for the system capture";
        } else {
            EXPECT_TRUE(waitUntil([&] {
                auto stream = r.fake.screenCapture->lastStream();
                return stream && stream->stopCalls() == 1;
            })) << "the system capture was left recording";
        }
    }
}

TEST(DualCaptureRunTest, SystemStartFailureEndsTheRunAtOnceAndStopsTheRecordingMicrophone) {
    DualRun r;
    // The failing answer stays held until release() below, so the microphone records five buffers,
    // 8000 frames, before the system side fails.
    r.fake.screenCapture->setContentAnswer(platform::ShareableContent{});
    r.start({"--verbose"});
    auto engine = r.recordingEngine();
    ASSERT_TRUE(engine);
    std::size_t pushed = 0;
    for (int i = 0; i < 5; ++i, pushed += 1600) {
        engine->pushAndWait(engine->makeInputBuffer(
            1600, [pushed](auto, auto frame) { return toneSample(kMicrophoneHz, 16000, pushed + frame); }));
    }
    r.heldScreenCapture->release();
    const auto result = r.outcome();

    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "Error: No display found for content filtering\n");
    const auto lines = r.printed.lines();
    EXPECT_EQ(count(lines, "[SonigrabKit] Error in capture, cancelling remaining tasks: No display found"), 1u);
    EXPECT_EQ(count(lines, "[SonigrabKit] Both captures completed successfully"), 0u);
    EXPECT_TRUE(waitUntil([&] { return engine->count(platform::fake::EngineCall::stop) == 1; }))
        << "the microphone was left recording";
    // What the microphone recorded went out alone before the stream closed.
    ASSERT_TRUE(r.listener.waitForEndOfStream());
    EXPECT_EQ(r.listener.samples().size(), DualRun::totalMixedFrames(lines));
    // pushed is 8000 after the loop. At least 6400 samples, one buffer less, must have gone out
    // before the stream closed.
    EXPECT_GE(r.listener.samples().size(), pushed - 1600);
}

// Each capture reads its own "stop" line from the one input.
TEST(DualCaptureRunTest, OneStopLineStopsOneCaptureTheSecondOrTheEndOfInputEndsTheRun) {
    for (const bool secondLine : {true, false}) {
        SCOPED_TRACE(secondLine ? "a second stop line" : "the end of input");
        DualRun r;
        r.heldScreenCapture->release();
        r.start({});
        auto engine = r.recordingEngine();
        auto stream = r.capturingStream();
        ASSERT_TRUE(engine && stream);

        // A single stop line stops exactly one of the two captures, and an unrelated line stops
        // nothing.
        r.pipe.write("stop\n");
        auto stopped = [&] {
            return (engine->count(platform::fake::EngineCall::stop) > 0 ? 1 : 0) + (stream->stopCalls() > 0 ? 1 : 0);
        };
        EXPECT_TRUE(waitUntil([&] { return stopped() == 1; }));
        r.pipe.write("something else\n");
        EXPECT_FALSE(r.run->isFinished());
        EXPECT_EQ(stopped(), 1);

        if (secondLine) {
            // Surrounding blanks and letter case are ignored, so "  STOP " counts as a second
            // stop.
            r.pipe.write("  STOP \n");
        } else {
            r.pipe.closeWriteEnd();
        }
        const auto result = r.outcome();
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(stopped(), 2);
        EXPECT_TRUE(r.listener.waitForEndOfStream());
    }
}

// The system capture records but never delivers: after a short wait the
// microphone goes on to the host alone; once the system delivers, both are mixed.
TEST(DualCaptureRunTest, SilentSystemSideDoesNotHoldUpTheMicrophone) {
    DualRun r;
    r.heldScreenCapture->release();
    r.start({});
    ASSERT_TRUE(r.capturingStream());
    r.playMicrophone();
    ASSERT_TRUE(r.listener.waitForBytes(16000)) << "the microphone was held up";
    EXPECT_FALSE(r.run->isFinished());

    const std::size_t beforeSystem = r.listener.samples().size();
    r.playSystem();
    // Waits for 24000 samples, 1.5 s, beyond what had arrived before the system tone started.
    ASSERT_TRUE(r.listener.waitForBytes(2 * (beforeSystem + 24000)));
    r.pipe.closeWriteEnd();
    const auto result = r.outcome();
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    ASSERT_TRUE(r.listener.waitForEndOfStream());

    const auto samples = test_support::unitSamples(r.listener.samples());
    const auto from = [&](std::size_t index) { return samples.begin() + static_cast<std::ptrdiff_t>(index); };
    // The first 1600 samples are skipped. The rest up to beforeSystem must hold the microphone
    // tone and none of the system tone.
    const std::vector<float> alone(from(1600), from(beforeSystem));
    EXPECT_GT(test_support::amplitudeAt(alone, 16000, kMicrophoneHz), 0.15);
    EXPECT_LT(test_support::amplitudeAt(alone, 16000, kSystemHz), 0.01);
    // This window starts 8000 samples (0.5 s) after the system tone began and spans one second, in
    // which both tones must be present.
    const std::vector<float> mixed(from(beforeSystem + 8000), from(beforeSystem + 24000));
    EXPECT_GT(test_support::amplitudeAt(mixed, 16000, kMicrophoneHz), 0.15);
    EXPECT_GT(test_support::amplitudeAt(mixed, 16000, kSystemHz), 0.05);
}

}  // namespace
}  // namespace sonigrab
