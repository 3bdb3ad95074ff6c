/*
 * Tests SystemSonigrab against a fake platform. Each test builds a capture with makeCapture and
 * runs startCapture on a platform::Task. It then steers the capture by writing lines into an input
 * pipe that the capture reads as standard input, and by making fake streams deliver sample buffers
 * or stop with errors. Assertions read back the printed lines and JSON events, the fake logger's
 * messages, the RecordingWriter's counters and the buffers handed to the callback.
 * GatedScreenCapture holds a content query open so a test can stop the capture or fail a stream
 * while a rebuild is in progress.
 */
#include "sonigrab/SystemSonigrab.hpp"

#include "fake/FakePlatform.hpp"
#include "fake/ForwardingScreenCapture.hpp"
#include "platform/LineOutput.hpp"
#include "platform/Task.hpp"
#include "sonigrab/SonigrabError.hpp"
#include "support/CaptureEvents.hpp"
#include "support/InputPipe.hpp"
#include "support/RecordingWriter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sonigrab {
namespace {

using platform::fake::FakeCaptureStream;
using platform::fake::FakeScreenCapture;
using platform::fake::makeAudioSampleBuffer;
using platform::fake::waitUntil;
using test_support::RecordingWriter;
using namespace std::chrono_literals;

// Error the fake streams stop with to simulate a sound output going away. The tests show that a
// running capture answers it by rebuilding its stream, and its description reappears in
// stream_error events and in the could-not-follow message.
const platform::PlatformError kSinkRemoved{"platform.linux.soundserver", 5, "The sound output 'speakers' went away"};

// 1024 frames of 48 kHz stereo: what the stream delivers.
platform::SampleBuffer stereoBlock(float left = 0.25f, float right = 0.25f) {
    // One vector per channel, so the buffer holds two channels of 1024 equal samples. The defaults
    // give a constant, non-silent signal.
    return makeAudioSampleBuffer({std::vector<float>(1024, left), std::vector<float>(1024, right)});
}

// A screen-capture service whose content queries after the first `passing`
// wait until the test opens them; the answers come from the fake.
class GatedScreenCapture final : public platform::fake::ForwardingScreenCapture {
public:
    // `passing` is how many content queries go straight through. With 1, the query made while
    // starting passes and the first rebuild's query is held.
    GatedScreenCapture(std::shared_ptr<FakeScreenCapture> inner, int passing)
        : ForwardingScreenCapture(std::move(inner)), passing_(passing) {}

    void getShareableContent(platform::ShareableContentCompletion completion) override {
        {
            std::unique_lock lock(mutex_);
            // Post-decrement compares the old value: with passing_ at 1 the first call sees 1 and
            // passes, and the second sees 0 and blocks. Every later call also blocks until open()
            // has run.
            if (passing_-- <= 0) {
                // held_ is set and announced on the same condition variable that waitUntilHeld
                // waits on, so the test learns that a query is now parked.
                held_ = true;
                changed_.notify_all();
                // Waiting releases mutex_, so open() can take it. Once open_ is true it never goes
                // back, and every later held query passes at once.
                changed_.wait(lock, [&] { return open_; });
            }
        }
        // The lock's scope ends before forwarding, so the fake's answer and its completion run
        // without mutex_ held.
        ForwardingScreenCapture::getShareableContent(std::move(completion));
    }

    // Returns false after ten seconds, so a query that never arrives fails the ASSERT instead of
    // hanging the test.
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return held_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int passing_;
    bool held_ = false;
    bool open_ = false;
};

class SystemSonigrabTest : public ::testing::Test {
protected:
    // Closing the write end gives the capture's line reader end of input, which ends a running
    // recording (as the quiet-capture test relies on). Waiting for every task means no capture
    // thread outlives the fixture's members.
    void TearDown() override {
        input.closeWriteEnd();
        for (auto& task : tasks) {
            waitUntil([&] { return task.isFinished(); });
        }
    }

    // With no override the fake's own screen capture is used. Standard input is `lines`, which the
    // test feeds through `input`.
    SystemSonigrab::Services services(const std::shared_ptr<platform::ScreenCapture>& screenCapture = nullptr) {
        return {
            .screenCapture = screenCapture ? screenCapture : fake.screenCapture,
            .system = fake.system,
            .standardInput = &lines,
        };
    }

    // A null audioWriter falls back to the fixture's RecordingWriter, so a callback-only capture
    // cannot be made here and is built with SystemSonigrab::make directly. A duration of 0 is
    // reported as indefinite.
    std::shared_ptr<SystemSonigrab> makeCapture(
        bool verbose = false, const AudioWriterPtr& audioWriter = nullptr, double duration = 0,
        const std::shared_ptr<platform::ScreenCapture>& screenCapture = nullptr) {
        return SystemSonigrab::make(
            duration, fake.logger, verbose, audioWriter ? audioWriter : writer,
            [this](const platform::PcmBufferPtr& buffer) {
                // The callback may run while the test thread reads the vector in deliveredCount,
                // hence the shared mutex.
                std::lock_guard lock(deliveredMutex);
                delivered.push_back(buffer);
            },
            services(screenCapture));
    }

    // `tasks` is a std::list, so the returned reference stays valid when later calls add more
    // tasks.
    platform::Task<void>& start(const std::shared_ptr<SystemSonigrab>& capture) {
        tasks.emplace_back([capture](std::stop_token token) { capture->startCapture(token); });
        return tasks.back();
    }

    platform::Task<void>& startRecording(const std::shared_ptr<SystemSonigrab>& capture) {
        auto& task = start(capture);
        // Exactly one sys_started event marks the capture as recording. EXPECT rather than ASSERT
        // lets the test go on and report later failures too.
        EXPECT_TRUE(waitUntil([&] { return eventCount("sys_started") == 1; }));
        return task;
    }

    // value() waits for the task to end and rethrows whatever startCapture threw.
    void stop(platform::Task<void>& task) {
        input.write("stop\n");
        task.value();
    }

    // The error the start of `capture` fails with; nothing when it records.
    template <typename Error>
    std::optional<Error> startFailure(const std::shared_ptr<SystemSonigrab>& capture) {
        // Only exceptions of type Error are caught; any other type escapes and fails the test. If
        // the start succeeds, value() returns only when the recording ends, and nullopt is
        // returned.
        try {
            start(capture).value();
        } catch (const Error& error) {
            return error;
        }
        return std::nullopt;
    }

    // Events are the JSON lines among everything printed. Each call re-reads the whole output, so
    // polling inside waitUntil sees lines as they arrive.
    std::vector<nlohmann::json> events() const { return test_support::eventsIn(output.lines()); }
    std::vector<std::string> eventNames() const { return test_support::namesOf(events()); }

    long eventCount(const std::string& name) const {
        const auto names = eventNames();
        return std::count(names.begin(), names.end(), name);
    }

    std::size_t deliveredCount() {
        std::lock_guard lock(deliveredMutex);
        return delivered.size();
    }

    // at() throws if the stream has not been created yet, so a premature index fails the test
    // instead of reading past the end.
    std::shared_ptr<FakeCaptureStream> stream(std::size_t index) const {
        return fake.screenCapture->streams().at(index);
    }

    // Counts streams still capturing. Tests use it to prove that no stream is left running after a
    // failure or a stop.
    std::size_t capturingStreams() const {
        const auto streams = fake.screenCapture->streams();
        return std::count_if(streams.begin(), streams.end(), [](const auto& s) { return s->isCapturing(); });
    }

    bool hasLogMessage(const std::string& message) const {
        const auto messages = fake.logger->messages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    // Every printed line, verbose text and JSON events alike, is read back through output.lines().
    platform::CapturedLines output;
    platform::fake::FakePlatform fake;
    test_support::InputPipe input;
    // Built from input's read end, which depends on `input` being declared, and so constructed,
    // before `lines`.
    LineSource lines{input.readEnd()};
    std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
    std::mutex deliveredMutex;
    std::vector<platform::PcmBufferPtr> delivered;
    std::list<platform::Task<void>> tasks;
};

TEST_F(SystemSonigrabTest, VerboseStartAndStopPrintTheirStepsInOrder) {
    // Two displays are offered; the expected lines show the first, 7, being used.
    fake.screenCapture->setContentAnswer(platform::ShareableContent{{{7, "speakers"}, {8, "headphones"}}});
    auto capture = makeCapture(true, nullptr, 0);
    auto& task = startRecording(capture);
    stop(task);

    const std::vector<std::string> expected{
        "[SystemSonigrab] Initialized",
        "[SystemSonigrab] Duration: indefinite",
        "[SystemSonigrab] Output mode: socket",
        "[SystemSonigrab] Starting capture",
        "[SystemSonigrab] Requesting shareable content (will prompt for permission if needed)",
        "[SystemSonigrab] Permission granted, content retrieved",
        "[SystemSonigrab] Available displays: 2",
        "[SystemSonigrab] Using display: 7",
        "[SystemSonigrab] Stream configuration:",
        "  - Captures Audio: true",
        "  - Sample Rate: 48000 Hz",
        "  - Channels: 2",
        "  - Video: 1x1 @ 1 FPS (minimal)",
        "[SystemSonigrab] Setting up audio writer",
        "[SystemSonigrab] Creating Whisper audio converter (16kHz mono Int16)",
        "[WhisperAudioConverter] Initialized",
        "[WhisperAudioConverter] Target format: 16kHz, Mono, Int16, Non-interleaved",
        "[WhisperAudioConverter] Bandwidth: 32000 bytes/s (32 KB/s)",
        "[SystemSonigrab] Whisper converter created successfully",
        "[SystemSonigrab] Creating SCStream",
        "[SystemSonigrab] Adding audio stream output",
        "[SystemSonigrab] Starting capture",
        R"({"event":"sys_started"})",
        "[SystemSonigrab] Capture started successfully",
        "[SystemSonigrab] Stopping capture",
        "[SystemSonigrab] Stream stopped successfully",
    };
    auto printed = output.lines();
    // One line more than `expected`: the final "Capture stopped after" line carries an elapsed
    // time that varies, so only its prefix and suffix are checked. Note that the sys_started event
    // is printed between the verbose lines.
    ASSERT_EQ(printed.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(printed.begin(), printed.end() - 1), expected);
    EXPECT_TRUE(printed.back().starts_with("[SystemSonigrab] Capture stopped after ")) << printed.back();
    EXPECT_TRUE(printed.back().ends_with("s"));
}

TEST_F(SystemSonigrabTest, QuietCapturePrintsOnlyItsStartEvent) {
    // Not verbose, with no callback and a 2.5 s duration. Closing the input at the next steps ends
    // the recording well before the duration runs out.
    auto capture = SystemSonigrab::make(2.5, fake.logger, false, writer, nullptr, services());
    auto& task = startRecording(capture);
    stream(0)->deliver(stereoBlock());
    input.closeWriteEnd();
    task.value();
    // Without verbose mode, neither the stream setup nor the stop prints anything; only the start
    // event appears.
    EXPECT_EQ(output.lines(), std::vector<std::string>{R"({"event":"sys_started"})"});
}

// Only the first display is used, and the stream carries a 1x1 video at one frame per second next
// to 48 kHz stereo audio. There is exactly one audio output on a queue with a fixed label, and the
// capture itself acts as the stream's delegate.
TEST_F(SystemSonigrabTest, RecordsTheFirstDisplayWithAnAudioOnlyStream) {
    fake.screenCapture->setContentAnswer(platform::ShareableContent{{{7, "speakers"}, {8, "headphones"}}});
    auto capture = makeCapture();
    auto& task = startRecording(capture);

    ASSERT_EQ(fake.screenCapture->streams().size(), 1u);
    const auto& filter = stream(0)->filter();
    EXPECT_EQ(filter.display.displayID, 7u);
    EXPECT_TRUE(filter.excludedApplications.empty());
    EXPECT_TRUE(filter.exceptingWindows.empty());
    const auto& configuration = stream(0)->configuration();
    EXPECT_EQ(configuration.width, 1u);
    EXPECT_EQ(configuration.height, 1u);
    EXPECT_EQ(configuration.minimumFrameInterval.value, 1);
    EXPECT_EQ(configuration.minimumFrameInterval.timescale, 1);
    EXPECT_EQ(configuration.pixelFormat, 0x42475241u);
    EXPECT_TRUE(configuration.capturesAudio);
    EXPECT_EQ(configuration.sampleRate, 48000);
    EXPECT_EQ(configuration.channelCount, 2);
    const auto outputs = stream(0)->outputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].type, platform::StreamOutputType::audio);
    EXPECT_EQ(outputs[0].queue->label(), "SystemSonigrab.AudioQueue");
    EXPECT_EQ(stream(0)->delegate().get(), static_cast<platform::StreamDelegate*>(capture.get()));
    stop(task);
}

// `arrange` configures the fake before the capture is made. `contentQueries` is the number of
// shareable-content queries expected before the failure.
struct StartFailureCase {
    std::string name;
    std::function<void(platform::fake::FakePlatform&)> arrange;
    SonigrabError::Case expected;
    int contentQueries;
};

class SystemStartFailureTest : public SystemSonigrabTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(SystemStartFailureTest, FailsBeforeRecordingWithTheRightError) {
    GetParam().arrange(fake);
    // Verbose, so a converter built by mistake would print its "Initialized" line, which is
    // counted below.
    const auto error = startFailure<SonigrabError>(makeCapture(true));
    ASSERT_TRUE(error) << "the start did not fail";
    EXPECT_EQ(error->errorCase(), GetParam().expected) << error->what();
    EXPECT_EQ(fake.screenCapture->contentQueries(), GetParam().contentQueries);
    // Nothing was built: no converter, no stream, no event, writer untouched.
    EXPECT_TRUE(fake.screenCapture->streams().empty());
    const auto printed = output.lines();
    EXPECT_EQ(std::count(printed.begin(), printed.end(), "[WhisperAudioConverter] Initialized"), 0);
    EXPECT_TRUE(eventNames().empty());
    EXPECT_EQ(writer->finalizes(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemStartFailureTest,
    ::testing::Values(StartFailureCase{"UserDeclined",
                                       [](auto& fake) {
                                           fake.screenCapture->setContentAnswer(FakeScreenCapture::userDeclinedError());
                                       },
                                       SonigrabError::Case::permissionDenied, 1},
                      StartFailureCase{"DeclinedCodeInAnotherDomain",
                                       [](auto& fake) {
                                           fake.screenCapture->setContentAnswer(platform::PlatformError{
                                               "com.apple.ScreenCaptureKit", -3801, "declined elsewhere"});
                                       },
                                       SonigrabError::Case::screenCaptureError, 1},
                      StartFailureCase{"AnotherCodeInTheDomain",
                                       [](auto& fake) {
                                           fake.screenCapture->setContentAnswer(
                                               platform::PlatformError{"com.apple.screencapturekit", -3802, "failed"});
                                       },
                                       SonigrabError::Case::screenCaptureError, 1},
                      StartFailureCase{
                          "NoDisplay",
                          [](auto& fake) { fake.screenCapture->setContentAnswer(platform::ShareableContent{}); },
                          SonigrabError::Case::noDisplayFound, 1},
                      StartFailureCase{"OldSystem", [](auto& fake) { fake.system->setVersion(12, 6); },
                                       SonigrabError::Case::unsupportedSystem, 0}),
    [](const auto& info) { return info.param.name; });

// An error from an unrelated domain is kept as the SonigrabError's underlying error, and the
// verbose output names its code and domain.
TEST_F(SystemSonigrabTest, AnotherDomainKeepsTheServiceErrorAndPrintsIt) {
    fake.screenCapture->setContentAnswer(platform::PlatformError{"platform.linux.soundserver", -3801, "odd"});
    const auto error = startFailure<SonigrabError>(makeCapture(true));
    ASSERT_TRUE(error) << "the start did not fail";
    ASSERT_TRUE(error->underlyingError());
    EXPECT_EQ(error->underlyingError()->domain, "platform.linux.soundserver");
    const auto printed = output.lines();
    EXPECT_NE(std::find(printed.begin(), printed.end(),
                        "[SystemSonigrab] Screen capture error (code: -3801, domain: platform.linux.soundserver)"),
              printed.end());
}

// The test relies on queued settings being taken one per new stream, in order. The first capture's
// stream refuses its output and the second's fails to start. Both failures surface as
// PlatformException carrying the stream's own error, not as a SonigrabError.
TEST_F(SystemSonigrabTest, StreamThatCannotTakeItsOutputOrStartFailsTheStartWithItsError) {
    const platform::PlatformError refused{"platform.linux.soundserver", 9, "no output"};
    const platform::PlatformError notStarted{"platform.linux.soundserver", 10, "no start"};
    fake.screenCapture->queueStreamSettings({.addOutputError = refused});
    fake.screenCapture->queueStreamSettings({.startError = notStarted});
    for (const auto& expected : {refused, notStarted}) {
        const auto error = startFailure<platform::PlatformException>(makeCapture());
        ASSERT_TRUE(error) << "the start did not fail";
        EXPECT_EQ(error->error().code, expected.code);
    }
    EXPECT_TRUE(eventNames().empty());
    EXPECT_EQ(writer->finalizes(), 0);
}

// Left at 0.5 and right at 0 average to 0.25. As 16-bit samples that is 0.25 × 32768 = 8192,
// checked within 40 near the end, where the resampler has settled.
TEST_F(SystemSonigrabTest, ConvertsEverySampleBufferForTheWriterAndThenTheCallback) {
    auto capture = makeCapture();
    auto& task = startRecording(capture);
    for (int i = 0; i < 30; ++i) {
        stream(0)->deliver(stereoBlock(0.5f, 0.0f));
    }
    stop(task);
    // Every block yields at most a third of its frames plus the spare frame.
    ASSERT_EQ(deliveredCount(), 30u);
    std::size_t produced = 0;
    for (const auto& buffer : delivered) {
        EXPECT_EQ(buffer->format().sampleRate(), 16000.0);
        EXPECT_EQ(buffer->format().channelCount(), 1u);
        // 1024 frames at 48 kHz become 1024 / 3 ≈ 341.3 frames at 16 kHz, and the leftover
        // fraction can add one frame, so the cap is 342.
        EXPECT_LE(buffer->frameLength(), 342u);
        produced += buffer->frameLength();
    }
    const auto samples = writer->samples();
    // The writer receives exactly the frames handed to the callback, block for block.
    EXPECT_EQ(samples.size(), produced);
    EXPECT_GT(produced, 0u);
    // The two channels are averaged: 0.25 of full scale once the resampler has settled.
    ASSERT_GT(samples.size(), 1000u);
    EXPECT_NEAR(samples[samples.size() - 100], 8192, 40);

    // After the stop nothing reaches the writer or the callback.
    stream(0)->deliver(stereoBlock());
    EXPECT_EQ(deliveredCount(), 30u);
    EXPECT_EQ(writer->writes(), 30);
    EXPECT_EQ(writer->writesAfterFinalize(), 0);
}

TEST_F(SystemSonigrabTest, FailingWriteStillReachesTheCallbackAndTheNextBufferIsWrittenAgain) {
    // A RecordingWriter built with true fails every write with "receiver gone".
    auto failing = std::make_shared<RecordingWriter>(true);
    auto capture = makeCapture(true, failing);
    auto& task = startRecording(capture);
    stream(0)->deliver(stereoBlock());
    stream(0)->deliver(stereoBlock());
    stop(task);
    // Both writes are attempted and both buffers still reach the callback. Each failure produces
    // one log message and one verbose line.
    EXPECT_EQ(failing->writes(), 2);
    EXPECT_EQ(deliveredCount(), 2u);
    const auto messages = fake.logger->messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Failed to write audio buffer: receiver gone"), 2);
    const auto printed = output.lines();
    EXPECT_EQ(std::count(printed.begin(), printed.end(), "[SystemSonigrab] Write error: receiver gone"), 2);
}

TEST_F(SystemSonigrabTest, CallbackOnlyCaptureHasNoWriterToFinalize) {
    // The writer is null and passed straight to make, so the capture runs in callback mode with
    // nothing to finalize.
    auto capture = SystemSonigrab::make(
        0, fake.logger, true, nullptr,
        [this](const platform::PcmBufferPtr& buffer) {
            std::lock_guard lock(deliveredMutex);
            delivered.push_back(buffer);
        },
        services());
    auto& task = startRecording(capture);
    stream(0)->deliver(stereoBlock());
    stop(task);
    EXPECT_EQ(deliveredCount(), 1u);
    const auto printed = output.lines();
    EXPECT_NE(std::find(printed.begin(), printed.end(), "[SystemSonigrab] Output mode: callback"), printed.end());
}

TEST_F(SystemSonigrabTest, OverlappingStopsTearDownOnce) {
    auto capture = makeCapture(true);
    auto& task = startRecording(capture);
    const auto stoppedLines = [&] {
        return std::ranges::count_if(output.lines(), [](const std::string& line) {
            return line.starts_with("[SystemSonigrab] Capture stopped after");
        });
    };
    // Cancelling the task requests a stop through its stop_token.
    task.cancel();  // the handler's stop
    // The stop's last step.
    ASSERT_TRUE(waitUntil([&] { return stoppedLines() == 1; }));
    input.write("stop\n");  // the reader's stop finds nothing left to do
    // The task was cancelled, so value() throws CancellationError. The stream was still stopped
    // only once, and the writer finalized only once.
    EXPECT_THROW(task.value(), platform::CancellationError);
    EXPECT_EQ(stream(0)->stopCalls(), 1);
    EXPECT_EQ(writer->finalizes(), 1);
    EXPECT_EQ(stoppedLines(), 1);
}

TEST_F(SystemSonigrabTest, FailingStreamStopIsLoggedAndStillFinalizes) {
    // Unlike queued settings, these apply to the stream that gets created: its stop fails with
    // this error.
    fake.screenCapture->setStreamSettings({.stopError = platform::PlatformError{"x", 1, "cannot stop"}});
    auto capture = makeCapture(true);
    auto& task = startRecording(capture);
    stop(task);
    // A failing stream stop is logged but does not skip finalizing the writer, and the success
    // line is not printed.
    EXPECT_EQ(writer->finalizes(), 1);
    EXPECT_TRUE(hasLogMessage("Failed to stop stream: cannot stop"));
    const auto printed = output.lines();
    EXPECT_EQ(std::count(printed.begin(), printed.end(), "[SystemSonigrab] Stream stopped successfully"), 0);
}

TEST_F(SystemSonigrabTest, TimedCaptureStopsByItself) {
    // With a 0.2 s duration the task ends without any "stop" line, stopping the stream and
    // finalizing the writer once.
    auto capture = makeCapture(false, nullptr, 0.2);
    auto& task = startRecording(capture);
    task.value();
    EXPECT_EQ(writer->finalizes(), 1);
    EXPECT_EQ(stream(0)->stopCalls(), 1);
}

TEST_F(SystemSonigrabTest, DeclinedStreamEndsTheRecordingQuietly) {
    auto capture = makeCapture(true);
    auto& task = startRecording(capture);
    const auto printedBefore = output.lines().size();
    // A declined error ends the recording right away. The writer is finalized, a log line is
    // written, nothing is printed even in verbose mode, and later buffers are dropped.
    EXPECT_TRUE(stream(0)->stopWithError(FakeScreenCapture::userDeclinedError()));
    EXPECT_EQ(writer->finalizes(), 1);
    EXPECT_TRUE(hasLogMessage("Stream stopped with error: The user declined screen recording"));
    EXPECT_EQ(output.lines().size(), printedBefore);
    stream(0)->deliver(stereoBlock());
    EXPECT_EQ(deliveredCount(), 0u);

    // The stream has already stopped, so the stop makes no stopCalls and does not finalize again.
    // No stream_error event is emitted for a decline.
    stop(task);  // finds the recording over
    EXPECT_EQ(writer->finalizes(), 1);
    EXPECT_EQ(stream(0)->stopCalls(), 0);
    EXPECT_EQ(eventNames(), std::vector<std::string>{"sys_started"});
}

TEST_F(SystemSonigrabTest, FailureAfterTheStopIsOnlyLogged) {
    auto capture = makeCapture();
    auto& task = startRecording(capture);
    stop(task);
    // A stream error that arrives after the stop is only logged; no event follows.
    stream(0)->stopWithError(kSinkRemoved);
    EXPECT_TRUE(hasLogMessage("Stream stopped with error: " + kSinkRemoved.localizedDescription));
    EXPECT_EQ(eventNames(), std::vector<std::string>{"sys_started"});
}

// A stream that follows the default output says where it went: one verbose
// line and one log line, no event, and the recording goes on unchanged.
TEST_F(SystemSonigrabTest, AnOutputSwitchIsPrintedAndLoggedWithoutAnEventWhileRecordingOnly) {
    // Each case calls the delegate method directly and expects one printed line and one log line,
    // both naming the new output. The second case adds the error that kept the stream from moving.
    const platform::Display headphones{9, "headphones"};
    const struct {
        const char* name;
        platform::OutputSwitch change;
        const char* expected;
    } cases[] = {
        {"moved", {headphones, std::nullopt}, "Default output changed — now recording 'headphones'"},
        {"could not move",
         {headphones, kSinkRemoved},
         "Could not follow the default output to 'headphones': The sound output 'speakers' went away — still "
         "recording the previous output"},
    };
    auto capture = makeCapture(true);
    auto& task = startRecording(capture);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto printedBefore = output.lines().size();
        const auto loggedBefore = fake.logger->messages().size();
        capture->streamDidSwitchOutput(*stream(0), c.change);
        const auto printed = output.lines();
        ASSERT_EQ(printed.size(), printedBefore + 1);
        EXPECT_EQ(printed.back(), std::string("[SystemSonigrab] ") + c.expected);
        const auto logged = fake.logger->messages();
        ASSERT_EQ(logged.size(), loggedBefore + 1);
        EXPECT_NE(logged.back().find("'headphones'"), std::string::npos) << logged.back();
    }
    // The first log message of the run is the "moved" case's, so nothing earlier in this recording
    // wrote to the logger.
    EXPECT_EQ(fake.logger->messages().front(), "System audio now records the default output 'headphones'");
    stream(0)->deliver(stereoBlock());
    EXPECT_EQ(deliveredCount(), 1u);
    EXPECT_EQ(writer->finalizes(), 0);

    stop(task);
    const auto printedAfterStop = output.lines().size();
    const auto loggedAfterStop = fake.logger->messages().size();
    // After the stop an output switch is ignored: no printed line, no log line.
    capture->streamDidSwitchOutput(*stream(0), cases[0].change);
    EXPECT_EQ(output.lines().size(), printedAfterStop);
    EXPECT_EQ(fake.logger->messages().size(), loggedAfterStop);
    EXPECT_EQ(eventNames(), std::vector<std::string>{"sys_started"});
}

TEST_F(SystemSonigrabTest, TransientFailureRebuildsTheStreamAfterHalfASecond) {
    fake.screenCapture->setContentAnswer(platform::ShareableContent{{{7, "speakers"}}});
    auto capture = makeCapture(true);
    auto& task = startRecording(capture);
    // The content answer changes before the failure, so the rebuilt stream records display 9
    // instead of 7.
    fake.screenCapture->setContentAnswer(platform::ShareableContent{{{9, "headphones"}}});

    const auto failedAt = std::chrono::steady_clock::now();
    stream(0)->stopWithError(kSinkRemoved);
    ASSERT_TRUE(waitUntil([&] { return eventCount("restarting") == 1; }));
    const auto waited = std::chrono::steady_clock::now() - failedAt;
    ASSERT_TRUE(waitUntil([&] { return eventCount("restarted") == 1; }));

    // The rebuild waits about half a second; 450 ms leaves room for timer slack.
    EXPECT_GE(waited, 450ms);
    const auto all = events();
    // The events are sys_started, stream_error, restarting and restarted, with the last three
    // tagged with source "system". The failed stream is stopped once, and the new one is capturing
    // on display 9.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1],
              (nlohmann::json{
                  {"event", "stream_error"}, {"source", "system"}, {"error", kSinkRemoved.localizedDescription}}));
    EXPECT_EQ(all[2], (nlohmann::json{{"event", "restarting"}, {"source", "system"}}));
    EXPECT_EQ(all[3], (nlohmann::json{{"event", "restarted"}, {"source", "system"}}));
    ASSERT_EQ(fake.screenCapture->streams().size(), 2u);
    EXPECT_EQ(stream(0)->stopCalls(), 1);
    EXPECT_EQ(stream(1)->filter().display.displayID, 9u);
    EXPECT_TRUE(stream(1)->isCapturing());

    stream(1)->deliver(stereoBlock());
    EXPECT_EQ(deliveredCount(), 1u);
    stop(task);
    EXPECT_EQ(stream(1)->stopCalls(), 1);
    EXPECT_EQ(writer->finalizes(), 1);
    const auto printed = output.lines();
    for (const char* line :
         {"[SystemSonigrab] Transient stream error — attempting restart (Bluetooth/device change?)",
          "[SystemSonigrab] Restarting SCStream...", "[SystemSonigrab] SCStream restarted successfully"}) {
        EXPECT_NE(std::find(printed.begin(), printed.end(), line), printed.end()) << line;
    }
}

TEST_F(SystemSonigrabTest, StopWithinTheWaitEndsTheRestartBeforeItDoesAnything) {
    auto capture = makeCapture();
    auto& task = startRecording(capture);
    stream(0)->stopWithError(kSinkRemoved);
    stop(task);
    // 900 ms is well past the half-second wait. The stop ended the pending rebuild: there is no
    // restarting event and no second content query, and the writer is finalized only once by the
    // stop.
    std::this_thread::sleep_for(900ms);  // past the restart's wait
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"sys_started", "stream_error"}));
    EXPECT_EQ(fake.screenCapture->streams().size(), 1u);
    EXPECT_EQ(fake.screenCapture->contentQueries(), 1);
    EXPECT_EQ(writer->finalizes(), 1);
}

TEST_F(SystemSonigrabTest, NoStreamOutlivesAStopDuringTheRebuild) {
    // With one passing query, the start's query goes through and the rebuild's query is held until
    // open().
    auto gated = std::make_shared<GatedScreenCapture>(fake.screenCapture, 1);
    auto capture = makeCapture(false, nullptr, 0, gated);
    auto& task = startRecording(capture);
    stream(0)->stopWithError(kSinkRemoved);
    ASSERT_TRUE(gated->waitUntilHeld());
    // The stop arrives while the rebuild is parked in its content query.
    stop(task);
    gated->open();

    // The rebuild still builds stream 1 once released, but stops it again. Nothing keeps
    // capturing, nothing reaches the callback or the writer after finalize, and no restarted event
    // is emitted.
    ASSERT_TRUE(waitUntil([&] { return fake.screenCapture->streams().size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return stream(1)->stopCalls() == 1; }));
    EXPECT_EQ(capturingStreams(), 0u);
    stream(1)->deliver(stereoBlock());
    EXPECT_EQ(deliveredCount(), 0u);
    EXPECT_EQ(eventCount("restarted"), 0);
    EXPECT_EQ(writer->finalizes(), 1);
    EXPECT_EQ(writer->writesAfterFinalize(), 0);
}

TEST_F(SystemSonigrabTest, NoDisplayAtRestartEndsTheRecordingWithOnlyALogLine) {
    auto capture = makeCapture();
    auto& task = startRecording(capture);
    // Displays vanish before the failure, so the rebuild finds none.
    fake.screenCapture->setContentAnswer(platform::ShareableContent{});
    stream(0)->stopWithError(kSinkRemoved);
    // The recording ends with a log line only: events stop at restarting, no new stream is built,
    // and the later stop does not finalize again.
    ASSERT_TRUE(waitUntil([&] { return writer->finalizes() == 1; }));
    EXPECT_TRUE(hasLogMessage("No display found during stream restart"));
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"sys_started", "stream_error", "restarting"}));
    EXPECT_EQ(fake.screenCapture->streams().size(), 1u);
    stop(task);
    EXPECT_EQ(writer->finalizes(), 1);
}

// `streams` is the total number of streams expected afterwards. It is 1 when the content query
// fails before a stream is built, and 2 when a new stream is built but fails at adding its output
// or at starting.
struct RestartFailureCase {
    std::string name;
    std::function<void(FakeScreenCapture&)> arrange;
    std::string error;
    std::size_t streams;
};

class SystemRestartFailureTest : public SystemSonigrabTest, public ::testing::WithParamInterface<RestartFailureCase> {};

TEST_P(SystemRestartFailureTest, ReportsTheFailingStepAndKeepsRecordingSilently) {
    auto capture = makeCapture(true);
    auto& task = startRecording(capture);
    // Arranged after the start, so only the rebuilt stream meets the failure.
    GetParam().arrange(*fake.screenCapture);
    stream(0)->stopWithError(kSinkRemoved);
    // The verbose line is the last of the failure's three reports.
    const auto verboseLine = "[SystemSonigrab] Restart failed: " + GetParam().error +
                             " — system audio channel will be silent for rest of recording";
    // The verbose line comes after the event and the log line, so seeing it means all three
    // reports are in place.
    ASSERT_TRUE(waitUntil([&] { return std::ranges::count(output.lines(), verboseLine) == 1; }));

    EXPECT_EQ(events().back(),
              (nlohmann::json{{"event", "restart_failed"}, {"source", "system"}, {"error", GetParam().error}}));
    EXPECT_EQ(eventCount("restart_failed"), 1);
    EXPECT_TRUE(hasLogMessage("Failed to restart SCStream: " + GetParam().error));
    EXPECT_EQ(fake.screenCapture->streams().size(), GetParam().streams);
    EXPECT_EQ(capturingStreams(), 0u);
    // Not retried; the capture still records until it is stopped.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(eventCount("restarting"), 1);
    // The writer is not finalized; the capture keeps recording with a silent channel until it is
    // stopped.
    EXPECT_EQ(writer->finalizes(), 0);
    stop(task);
    EXPECT_EQ(writer->finalizes(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SystemRestartFailureTest,
    ::testing::Values(
        RestartFailureCase{
            "ContentQuery",
            [](FakeScreenCapture& capture) { capture.setContentAnswer(FakeScreenCapture::userDeclinedError()); },
            "The user declined screen recording", 1},
        RestartFailureCase{
            "AddOutput",
            [](FakeScreenCapture& capture) {
                capture.queueStreamSettings({.addOutputError = platform::PlatformError{"x", 3, "output refused"}});
            },
            "output refused", 2},
        RestartFailureCase{
            "Start",
            [](FakeScreenCapture& capture) {
                capture.queueStreamSettings({.startError = platform::PlatformError{"x", 4, "start refused"}});
            },
            "start refused", 2}),
    [](const auto& info) { return info.param.name; });

TEST_F(SystemSonigrabTest, NewStreamThatFailsLaterIsRestartedAgain) {
    auto capture = makeCapture();
    auto& task = startRecording(capture);
    stream(0)->stopWithError(kSinkRemoved);
    ASSERT_TRUE(waitUntil([&] { return eventCount("restarted") == 1; }));
    // The rebuilt stream gets the same handling, so a second failure leads to a third stream. Only
    // the newest one is capturing.
    stream(1)->stopWithError(kSinkRemoved);
    ASSERT_TRUE(waitUntil([&] { return eventCount("restarted") == 2; }));
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"sys_started", "stream_error", "restarting", "restarted",
                                                      "stream_error", "restarting", "restarted"}));
    EXPECT_EQ(fake.screenCapture->streams().size(), 3u);
    EXPECT_EQ(capturingStreams(), 1u);
    EXPECT_TRUE(stream(2)->isCapturing());
    stop(task);
}

TEST_F(SystemSonigrabTest, FailureDuringARestartIsHandledAfterItSoStreamsAreNeverBuiltSideBySide) {
    auto gated = std::make_shared<GatedScreenCapture>(fake.screenCapture, 1);
    auto capture = makeCapture(false, nullptr, 0, gated);
    auto& task = startRecording(capture);
    stream(0)->stopWithError(kSinkRemoved);
    ASSERT_TRUE(gated->waitUntilHeld());
    // The second report emits its stream_error event at once but makes no content query while the
    // first rebuild is held.
    stream(0)->stopWithError(kSinkRemoved);  // a second report while the first restart runs
    EXPECT_EQ(eventCount("stream_error"), 2);
    EXPECT_EQ(fake.screenCapture->contentQueries(), 1);
    gated->open();

    ASSERT_TRUE(waitUntil([&] { return eventCount("restarted") == 2; }));
    // The second restarting event follows the first restarted event, so the rebuilds ran one after
    // the other. The second rebuild stops stream 1 and leaves only stream 2 capturing.
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"sys_started", "stream_error", "restarting", "stream_error",
                                                      "restarted", "restarting", "restarted"}));
    ASSERT_EQ(fake.screenCapture->streams().size(), 3u);
    EXPECT_EQ(stream(1)->stopCalls(), 1);
    EXPECT_EQ(capturingStreams(), 1u);
    EXPECT_TRUE(stream(2)->isCapturing());
    stop(task);
}

}  // namespace
}  // namespace sonigrab
