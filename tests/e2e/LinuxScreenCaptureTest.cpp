/*
 * End-to-end tests of the PulseAudio-backed screen capture, where each sink of the test sound
 * server appears as a display whose audio a stream delivers. The fixture owns one connection, a
 * capture built on it, a serial queue, a Receiver that keeps each buffer with its arrival time,
 * and a StopRecorder delegate that logs stop errors and output switches. Helpers turn the
 * callback-based content query, start and stop into blocking calls with timeouts. Tests cover the
 * content list, format and cadence, latency against a reference recorder, following the default
 * sink, failure reporting, refused servers, and stopping around a blocked or throwing completion.
 */
#include "platform/SerialQueue.hpp"
#include "platform/linux/PulseCaptureStream.hpp"
#include "platform/linux/PulseConnection.hpp"
#include "platform/linux/PulseScreenCapture.hpp"
#include "support/BurstPlayer.hpp"
#include "support/PinnedTonePlayer.hpp"
#include "support/ReferenceRecorder.hpp"
#include "support/SoundServer.hpp"
#include "support/ToneCheck.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace platform::linux_audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::BurstPlayer;
using test_support::PinnedTonePlayer;
using test_support::ReferenceRecorder;
using test_support::SoundServer;

constexpr double kToneHz = 1000;
using test_support::kToneGainDb;
// RMS of the played sine at kToneGainDb; a received level within 3 dB of it counts as the tone
// arriving unchanged.
const double kToneRms = test_support::sineRms(kToneGainDb);

// Result of one content query; both members are empty when no answer came within the timeout.
struct ContentAnswer {
    std::optional<ShareableContent> content;
    std::optional<PlatformError> error;
};

ContentAnswer shareableContent(ScreenCapture& capture) {
    // The callback shares ownership of the promise, so it stays alive if the callback runs after
    // this function has already returned on timeout.
    auto answer = std::make_shared<std::promise<ContentAnswer>>();
    auto future = answer->get_future();
    capture.getShareableContent([answer](std::optional<ShareableContent> content, std::optional<PlatformError> error) {
        answer->set_value({std::move(content), std::move(error)});
    });
    if (future.wait_for(3s) != std::future_status::ready) {
        ADD_FAILURE() << "no answer to the content query";
        return {};
    }
    return future.get();
}

// Runs a start or stop and waits for its completion.
std::optional<PlatformError> await(const std::function<void(StreamCompletion)>& operation) {
    // Shared ownership as in shareableContent; a timeout returns an error with code -1, so callers
    // expecting success fail.
    auto answer = std::make_shared<std::promise<std::optional<PlatformError>>>();
    auto future = answer->get_future();
    operation([answer](std::optional<PlatformError> error) { answer->set_value(std::move(error)); });
    if (future.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "no completion";
        return PlatformError{"test", -1, "no completion"};
    }
    return future.get();
}

// An audio output that keeps what it received and checks where it ran.
class Receiver final : public StreamOutput {
public:
    explicit Receiver(SerialQueue& queue) : queue_(queue) {}

    // May run on any thread the stream uses; both flags start true and latch false on the first
    // buffer that arrives off queue_ or with a non-audio type, so one stray delivery fails the
    // checks.
    void streamDidOutputSampleBuffer(CaptureStream&, const SampleBuffer& buffer, StreamOutputType type) override {
        std::lock_guard lock(mutex_);
        buffers_.push_back(buffer);
        arrivals_.push_back(Clock::now());
        onQueue_ = onQueue_ && queue_.isCurrent();
        audioOnly_ = audioOnly_ && type == StreamOutputType::audio;
        changed_.notify_all();
    }

    // Returns false on timeout. Frames are summed from numSamples, so 48000 means one second at 48
    // kHz, counting silence as well as tone.
    bool waitForFrames(std::int64_t frames, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return framesLocked() >= frames; });
    }
    // Copies, so callers inspect them without holding the lock while deliveries continue.
    std::vector<SampleBuffer> buffers() const {
        std::lock_guard lock(mutex_);
        return buffers_;
    }
    std::vector<Clock::time_point> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return buffers_.size();
    }
    bool onQueue() const {
        std::lock_guard lock(mutex_);
        return onQueue_;
    }
    bool audioOnly() const {
        std::lock_guard lock(mutex_);
        return audioOnly_;
    }

private:
    // Caller must hold mutex_; recomputed on every wake, linear in the number of buffers.
    std::int64_t framesLocked() const {
        std::int64_t frames = 0;
        for (const auto& buffer : buffers_) {
            frames += buffer.numSamples;
        }
        return frames;
    }

    SerialQueue& queue_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SampleBuffer> buffers_;
    std::vector<Clock::time_point> arrivals_;
    bool onQueue_ = true;
    bool audioOnly_ = true;
};

// Keeps every stop error and output switch in arrival order, so a test can check for none, exactly
// one, or the last switch.
class StopRecorder final : public StreamDelegate {
public:
    void streamDidStopWithError(CaptureStream&, const PlatformError& error) override {
        std::lock_guard lock(mutex_);
        errors_.push_back(error);
        changed_.notify_all();
    }
    void streamDidSwitchOutput(CaptureStream&, const OutputSwitch& change) override {
        std::lock_guard lock(mutex_);
        switches_.push_back(change);
        changed_.notify_all();
    }
    std::vector<OutputSwitch> switches() const {
        std::lock_guard lock(mutex_);
        return switches_;
    }
    // Returns the earliest error if one arrived within the timeout; with a zero timeout it only
    // looks at what is already there.
    std::optional<PlatformError> waitForError(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return !errors_.empty(); })) {
            return std::nullopt;
        }
        return errors_.front();
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return errors_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PlatformError> errors_;
    std::vector<OutputSwitch> switches_;
};

StreamConfiguration audioConfiguration() {
    StreamConfiguration configuration;
    // A 1x1 frame at one per second keeps the video side minimal; the audio request of 48 kHz
    // stereo is what the format checks expect.
    configuration.width = 1;
    configuration.height = 1;
    configuration.minimumFrameInterval = {1, 1};
    configuration.pixelFormat = 0x42475241;
    configuration.capturesAudio = true;
    configuration.sampleRate = 48000;
    configuration.channelCount = 2;
    return configuration;
}

// One channel of a run of sample buffers (their blocks are planar float).
std::vector<float> channel(const std::vector<SampleBuffer>& buffers, std::uint32_t index) {
    std::vector<float> samples;
    for (const auto& buffer : buffers) {
        const auto* planes = reinterpret_cast<const float*>(buffer.dataBuffer->data());
        const auto frames = static_cast<std::size_t>(buffer.numSamples);
        // Planar layout: channel index occupies frames floats starting at index * frames; with 480
        // frames, channel 1 is floats 480 to 959.
        samples.insert(samples.end(), planes + index * frames, planes + (index + 1) * frames);
    }
    return samples;
}

float peak(const SampleBuffer& buffer) {
    // Scans every float in the block, all channels together.
    const auto* samples = reinterpret_cast<const float*>(buffer.dataBuffer->data());
    const std::size_t count = buffer.dataBuffer->size() / sizeof(float);
    float loudest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        loudest = std::max(loudest, std::fabs(samples[i]));
    }
    return loudest;
}

class LinuxScreenCaptureTest : public test_support::SoundServerTest {
protected:
    // A capture of `display` with its output on queue_; started.
    CaptureStreamPtr startStream(ScreenCapture& capture, const Display& display) {
        // The output is added before startCapture, so it is in place from the first buffer.
        auto stream = capture.makeStream({display, {}, {}}, audioConfiguration(), delegate_);
        stream->addStreamOutput(receiver_, StreamOutputType::audio, queue_);
        const auto error = await([&](StreamCompletion done) { stream->startCapture(std::move(done)); });
        // The message is only evaluated when the check fails, which is when error holds a value,
        // so the dereference is valid.
        EXPECT_FALSE(error) << error->localizedDescription;
        return stream;
    }

    // The first display, which the content test expects to be the default sink; on failure a
    // default Display is returned after recording the failure.
    Display speakers() {
        const auto answer = shareableContent(capture_);
        if (!answer.content || answer.content->displays.empty()) {
            ADD_FAILURE() << "no content";
            return {};
        }
        return answer.content->displays.front();
    }

    // The wait for a burst played from now on: the arrival of its first
    // buffer, nothing after a second.
    std::function<std::optional<Clock::time_point>()> burstArrival() const {
        // Captures the receiver and its buffer count at the moment burstArrival is called, so
        // buffers already received are never taken for the burst; each poll resumes at checked. A
        // buffer counts once any sample exceeds 0.25 in magnitude.
        return [receiver = receiver_, checked = receiver_->count()]() mutable -> std::optional<Clock::time_point> {
            const auto deadline = Clock::now() + 1s;
            while (Clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
                const auto buffers = receiver->buffers();
                const auto arrivals = receiver->arrivals();
                for (; checked < buffers.size(); ++checked) {
                    if (peak(buffers[checked]) > 0.25F) {
                        return arrivals[checked];
                    }
                }
            }
            return std::nullopt;
        };
    }

    // Players are a client apart from the capture's, as a program that records
    // does not play: PipeWire stalls a client's recording started after its
    // playback.
    static std::shared_ptr<PulseConnection> playerConnection() {
        // A separate connection from connection_, and waited on so players can use it at once.
        auto connection = PulseConnection::make();
        EXPECT_FALSE(connection->waitUntilReady());
        return connection;
    }

    // capture_ is built from connection_ and receiver_ from queue_, so these members must stay
    // declared in this order.
    std::shared_ptr<PulseConnection> connection_ = PulseConnection::make();
    PulseScreenCapture capture_{connection_};
    SerialQueue queue_{"LinuxScreenCaptureTest.Audio"};
    std::shared_ptr<Receiver> receiver_ = std::make_shared<Receiver>(queue_);
    std::shared_ptr<StopRecorder> delegate_ = std::make_shared<StopRecorder>();
};

TEST_F(LinuxScreenCaptureTest, ContentListsTheSinksDefaultFirstWithStableIds) {
    const auto first = shareableContent(capture_);
    ASSERT_FALSE(first.error) << first.error->localizedDescription;
    ASSERT_TRUE(first.content);
    const auto& displays = first.content->displays;
    std::vector<std::string> names;
    for (const auto& display : displays) {
        names.push_back(display.name);
        EXPECT_NE(display.displayID, 0U) << display.name;
    }
    // The test server has exactly three sinks: the default first, the other two in any order.
    ASSERT_EQ(names.size(), 3U);
    EXPECT_EQ(names[0], "speakers");
    EXPECT_NE(std::find(names.begin(), names.end(), "micfeed"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "micfeed2"), names.end());
    EXPECT_NE(displays[0].displayID, displays[1].displayID);

    // The same sink keeps its id, even through a server restart.
    ASSERT_TRUE(server().restart());
    const auto second = shareableContent(capture_);
    ASSERT_TRUE(second.content);
    ASSERT_FALSE(second.content->displays.empty());
    EXPECT_EQ(second.content->displays[0].name, "speakers");
    EXPECT_EQ(second.content->displays[0].displayID, displays[0].displayID);
}

TEST_F(LinuxScreenCaptureTest, StreamDeliversWhatTheSinkPlaysAs48kStereoOnTheGivenQueueEvery25Milliseconds) {
    auto stream = startStream(capture_, speakers());
    // Asked of the server: fragments of about 10 ms, not the library's ~2 s.
    const auto granted = std::dynamic_pointer_cast<PulseCaptureStream>(stream)->grantedFragmentFrames();
    // 400 and 560 frames at 48 kHz are about 8.3 and 11.7 ms.
    EXPECT_GE(granted, 400U);
    EXPECT_LE(granted, 560U);
    auto player = server().playTone("speakers", kToneHz, 1.0, kToneGainDb);
    ASSERT_TRUE(player.wait());
    // 48000 frames is one second, as long as the tone.
    ASSERT_TRUE(receiver_->waitForFrames(48000, 2s));
    EXPECT_FALSE(await([&](StreamCompletion done) { stream->stopCapture(std::move(done)); }));
    // Counted after the stop's completion, as the baseline for the check at the end.
    const std::size_t delivered = receiver_->count();

    const auto buffers = receiver_->buffers();
    ASSERT_FALSE(buffers.empty());
    EXPECT_TRUE(receiver_->onQueue());
    EXPECT_TRUE(receiver_->audioOnly());
    for (const auto& buffer : buffers) {
        ASSERT_TRUE(buffer.formatDescription);
        EXPECT_EQ(buffer.formatDescription->mSampleRate, 48000);
        EXPECT_EQ(buffer.formatDescription->mChannelsPerFrame, 2U);
        EXPECT_GT(buffer.numSamples, 0);
        ASSERT_TRUE(buffer.dataBuffer);
        // Two channels of 4-byte floats: 480 frames make 3840 bytes.
        ASSERT_EQ(buffer.dataBuffer->size(), static_cast<std::size_t>(buffer.numSamples) * 2 * sizeof(float));
    }
    for (std::uint32_t c = 0; c < 2; ++c) {
        // Edges of 2400 samples are 50 ms at 48 kHz; at least 24000 samples, half a second, must
        // remain.
        const auto samples = test_support::toneSpan(channel(buffers, c), 0.2F, 2400);
        ASSERT_GE(samples.size(), 24000U) << "the tone did not arrive";
        // Each channel must carry the 1000 Hz tone within 5 Hz, at its played level within 3 dB.
        EXPECT_NEAR(test_support::dominantFrequency(samples, 48000), kToneHz, 5) << "channel " << c;
        EXPECT_NEAR(test_support::decibels(test_support::rms(samples) / kToneRms), 0, 3) << "channel " << c;
    }

    // This machine may stall any thread for a while (a sleeping thread of
    // real-time priority wakes up to ~100 ms late under load), so the bound holds
    // for nearly every interval and a looser one for the rest; fragments of
    // 30 ms, let alone the library's default of about 2 s, fail both.
    auto gaps = test_support::intervals(receiver_->arrivals());
    // One second of roughly 10 ms fragments gives about 100 intervals, so 40 leaves room.
    ASSERT_GE(gaps.size(), 40U);
    std::sort(gaps.begin(), gaps.end());
    // With 100 sorted gaps, index 95 is the sixth largest, so up to five gaps may exceed 25 ms.
    EXPECT_LE(gaps[gaps.size() * 95 / 100], 25ms);
    EXPECT_LE(gaps.back(), 250ms);

    // After the stop's completion nothing more arrives.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(receiver_->count(), delivered);
}

// The bound is what this layer adds to what the server takes, which the
// reference recorder beside it measures: the server's cycle depends on its
// configuration.
TEST_F(LinuxScreenCaptureTest, ABurstPlayedIntoTheSinkReachesTheOutputWithin40MillisecondsOfAReferenceRecorder) {
    auto stream = startStream(capture_, speakers());
    BurstPlayer player(playerConnection(), "speakers");
    ASSERT_TRUE(player.ok());
    const ReferenceRecorder reference("speakers.monitor");
    ASSERT_TRUE(reference.ok());
    std::this_thread::sleep_for(300ms);

    // timeBursts gets a factory rather than one wait: each call snapshots the receiver's count, so
    // a burst is only looked for in buffers arriving after its own wait was made.
    const auto delays = test_support::timeBursts(
        player, [this] { return burstArrival(); }, &reference);
    ASSERT_TRUE(delays);
    test_support::expectBurstDelaysWithin(*delays, 40ms, "burst to output");
    EXPECT_FALSE(await([&](StreamCompletion done) { stream->stopCapture(std::move(done)); }));
}

// A stream on the default sink follows the default there and back: each time
// the new sink's tone arrives within a second of the switch, the old one's
// stops for good, and the stream neither fails nor pauses.
TEST_F(LinuxScreenCaptureTest, AStreamOnTheDefaultSinkFollowsTheDefaultThereAndBack) {
    constexpr double kSpeakersHz = 1000;
    constexpr double kMicfeedHz = 600;
    auto stream = startStream(capture_, speakers());
    const auto players = playerConnection();
    const PinnedTonePlayer speakersTone(players, "speakers", kSpeakersHz);
    const PinnedTonePlayer micfeedTone(players, "micfeed", kMicfeedHz);
    ASSERT_TRUE(speakersTone.ok() && micfeedTone.ok());
    const ReferenceRecorder speakersReference("speakers.monitor");
    const ReferenceRecorder micfeedReference("micfeed.monitor");
    ASSERT_TRUE(speakersReference.ok() && micfeedReference.ok());
    // One second of audio first, so the stream is running before the default moves.
    ASSERT_TRUE(receiver_->waitForFrames(48000, 3s));
    // Each entry names the new default sink, the tone that should stop, the tone that should take
    // over, and the reference recorder on the new sink's monitor.
    const struct {
        const char* sink;
        double fromHz;
        double toHz;
        const ReferenceRecorder& reference;
    } switches[] = {{"micfeed", kSpeakersHz, kMicfeedHz, micfeedReference},
                    {"speakers", kMicfeedHz, kSpeakersHz, speakersReference}};
    const double amplitude = test_support::sineAmplitude(kToneGainDb);
    for (const auto& change : switches) {
        SCOPED_TRACE(change.sink);
        // Sample position in channel 0 at which this switch begins; takeover times are measured
        // from it.
        const auto before = channel(receiver_->buffers(), 0).size();
        const auto referenceBefore = change.reference.size();
        ASSERT_TRUE(server().run("set-default-sink", {change.sink}));
        // 96000 more frames is two seconds past the switch at 48 kHz.
        ASSERT_TRUE(receiver_->waitForFrames(static_cast<std::int64_t>(before) + 96000, 4s));
        const auto samples = channel(receiver_->buffers(), 0);
        const auto takeover = test_support::toneTakeover(samples, 48000, change.fromHz, change.toHz, amplitude, before);
        ASSERT_TRUE(takeover.heardAt) << "the new default's tone never arrived";
        // Samples divided by 48 give milliseconds at 48 kHz: 9600 samples print as 200 ms.
        std::cout << "new tone heard " << static_cast<double>(*takeover.heardAt - before) / 48.0
                  << " ms after the switch began\n";
        // 48000 samples is one second.
        EXPECT_LE(*takeover.heardAt - before, 48000U) << "later than a second after the switch";
        // A relapse is the old tone coming back; the failure message sets the capture's samples
        // beside the new sink's reference recording from the same moment.
        EXPECT_FALSE(takeover.relapseAt) << test_support::compareRelapseWithReference(
            takeover, {samples, 48000, before}, {change.reference.samples(), ReferenceRecorder::kRate, referenceBefore},
            change.toHz, amplitude);
        const auto switched = delegate_->switches();
        ASSERT_FALSE(switched.empty());
        EXPECT_EQ(switched.back().display.name, change.sink);
        // The switch reports the id displayIdFor computes from the sink name.
        EXPECT_EQ(switched.back().display.displayID, PulseScreenCapture::displayIdFor(change.sink));
        EXPECT_FALSE(switched.back().error);
    }
    // Exactly one switch per default change, and none besides.
    EXPECT_EQ(delegate_->switches().size(), 2U);
    // The message is only built on failure, when an error exists, so waitForError(0ms) returns it
    // without waiting.
    EXPECT_EQ(delegate_->count(), 0U) << delegate_->waitForError(0ms)->localizedDescription;
    EXPECT_FALSE(await([&](StreamCompletion done) { stream->stopCapture(std::move(done)); }));
}

// A stream made for a sink that is not the default records that sink, whatever the default does.
TEST_F(LinuxScreenCaptureTest, AStreamOnAnotherSinkStaysThereWhenTheDefaultChanges) {
    // The display is built from the sink name, without a content query.
    auto stream = startStream(capture_, {PulseScreenCapture::displayIdFor("micfeed"), "micfeed"});
    // 4800 frames is 100 ms at 48 kHz.
    ASSERT_TRUE(receiver_->waitForFrames(4800, 3s));
    // The default moves away before the tone plays on micfeed, so hearing it proves the stream
    // stayed on micfeed.
    ASSERT_TRUE(server().run("set-default-sink", {"micfeed2"}));
    const auto before = channel(receiver_->buffers(), 0).size();
    auto tone = server().playTone("micfeed", kToneHz, 1.5, kToneGainDb);
    ASSERT_TRUE(tone.wait());
    const auto samples = channel(receiver_->buffers(), 0);
    // A fromHz of 0: no earlier tone is expected to stop.
    const auto heard =
        test_support::toneTakeover(samples, 48000, 0, kToneHz, test_support::sineAmplitude(kToneGainDb), before);
    EXPECT_TRUE(heard.heardAt) << "the stream left its sink";
    // A stream on a named sink reports no output switch.
    EXPECT_TRUE(delegate_->switches().empty());
    EXPECT_FALSE(await([&](StreamCompletion done) { stream->stopCapture(std::move(done)); }));
}

// The delegate hears of a stream that stops by itself, with this layer's error.
struct Failure {
    // Used for the instance name and printing.
    const char* name;
    // Causes the failure on the test server; returns false if it could not.
    bool (*cause)(const SoundServer&);
    // The error code the delegate must report.
    int code;
};

// gtest prints the parameter through this overload, by name.
void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class StreamFailureTest : public LinuxScreenCaptureTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(StreamFailureTest, TheDelegateGetsTheServersErrorWithinTwoSeconds) {
    auto stream = startStream(capture_, speakers());
    // 100 ms of audio first, so the stream was running when the failure hit.
    ASSERT_TRUE(receiver_->waitForFrames(4800, 2s));
    ASSERT_TRUE(GetParam().cause(server()));

    const auto error = delegate_->waitForError(2s);
    ASSERT_TRUE(error) << "no call of the delegate";
    EXPECT_EQ(error->domain, kSoundServerErrorDomain);
    EXPECT_EQ(error->code, GetParam().code);
    EXPECT_FALSE(error->localizedDescription.empty());
    // Stopping the failed stream still completes.
    EXPECT_FALSE(await([&](StreamCompletion done) { stream->stopCapture(std::move(done)); }));
    // Stopping a failed stream adds no second error.
    EXPECT_EQ(delegate_->count(), 1U);
}

// The last argument names each instance after its Failure.
INSTANTIATE_TEST_SUITE_P(
    Causes, StreamFailureTest,
    ::testing::Values(Failure{"SinkUnloaded", [](const SoundServer& s) { return s.unload("speakers"); }, PA_ERR_KILLED},
                      Failure{"ServerKilled", [](const SoundServer& s) { return s.kill(); },
                              PA_ERR_CONNECTIONTERMINATED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinuxScreenCaptureTest, AServerThatRefusesThisClientMeansDeclinedAndNoServerMeansAnotherError) {
    // The first case connects to a server that refuses this client; the second names a socket path
    // that does not exist.
    const std::string refusing = server().refusingServer();
    server().useWrongCookie();
    const Display display = {PulseScreenCapture::displayIdFor("speakers"), "speakers"};
    const struct {
        const char* name;
        std::string server;
        bool declined;
    } cases[] = {
        {"refusing server", refusing, true},
        {"no server", "unix:/nonexistent/pulse/native", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own connection and capture; the fixture's stay untouched.
        PulseScreenCapture capture(PulseConnection::make(c.server));
        const auto began = Clock::now();
        // Only a refusal fails the preflight; with no server nothing refused this client.
        EXPECT_EQ(capture.preflightScreenCaptureAccess(), !c.declined);
        const auto answer = shareableContent(capture);
        EXPECT_FALSE(answer.content);
        ASSERT_TRUE(answer.error);
        auto stream = capture.makeStream({display, {}, {}}, audioConfiguration(), delegate_);
        const auto started = await([&](StreamCompletion done) { stream->startCapture(std::move(done)); });
        ASSERT_TRUE(started);
        for (const PlatformError& error : {*answer.error, *started}) {
            // Declined means this domain with the user-declined code; both the query's and the
            // start's errors must match the case.
            const bool declined = error.domain == kScreenCaptureErrorDomain && error.code == kUserDeclinedErrorCode;
            EXPECT_EQ(declined, c.declined) << error.domain << " " << error.code << " " << error.localizedDescription;
            EXPECT_FALSE(error.localizedDescription.empty());
        }
        // Both failures must come within 2 s of the case's start, not after a long timeout.
        EXPECT_LT(Clock::now() - began, 2s);
    }
    // The fixture's capture on the working server still passes the preflight.
    EXPECT_TRUE(capture_.preflightScreenCaptureAccess());
}

// An output whose first delivery blocks for a while, as a socket write to a
// host that does not read can.
class SlowReceiver final : public StreamOutput {
public:
    explicit SlowReceiver(std::chrono::milliseconds block) : block_(block) {}

    // Only the first call sleeps; running_ is true from entry to return, so a reader can tell
    // whether a delivery is in progress.
    void streamDidOutputSampleBuffer(CaptureStream&, const SampleBuffer&, StreamOutputType) override {
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            ++calls_;
            running_ = true;
            first = calls_ == 1;
            changed_.notify_all();
        }
        if (first) {
            std::this_thread::sleep_for(block_);
        }
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    bool waitUntilRunning(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return running_; });
    }
    bool running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    const std::chrono::milliseconds block_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    bool running_ = false;
};

TEST_F(LinuxScreenCaptureTest, TheStopCompletesOnlyOnceARunningDeliveryHasReturnedHoweverLongItBlocks) {
    auto slow = std::make_shared<SlowReceiver>(3s);
    auto stream = capture_.makeStream({speakers(), {}, {}}, audioConfiguration(), delegate_);
    stream->addStreamOutput(slow, StreamOutputType::audio, queue_);
    ASSERT_FALSE(await([&](StreamCompletion done) { stream->startCapture(std::move(done)); }));
    // The first delivery is now blocked for 3 s.
    ASSERT_TRUE(slow->waitUntilRunning(2s));

    auto stopped = std::make_shared<std::promise<bool>>();
    auto runningAtCompletion = stopped->get_future();
    // The completion records whether a delivery is still running at the moment it runs; it must
    // not be.
    stream->stopCapture([stopped, slow](const std::optional<PlatformError>& error) {
        EXPECT_FALSE(error);
        stopped->set_value(slow->running());
    });
    // 10 s leaves room for the 3 s block.
    ASSERT_EQ(runningAtCompletion.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(runningAtCompletion.get());
    const int calls = slow->calls();
    std::this_thread::sleep_for(200ms);
    // 200 ms later no further delivery has run.
    EXPECT_EQ(slow->calls(), calls) << "an output call ran after the stop's completion";
}

TEST_F(LinuxScreenCaptureTest, ACompletionThatThrowsEndsNeitherTheProcessNorTheStreamsLaterOperations) {
    auto stream = capture_.makeStream({speakers(), {}, {}}, audioConfiguration(), delegate_);
    stream->addStreamOutput(receiver_, StreamOutputType::audio, queue_);
    auto started = std::make_shared<std::promise<void>>();
    auto startDone = started->get_future();
    // The completion throws after fulfilling its promise; the stream must still deliver and stop
    // afterwards.
    stream->startCapture([started](const std::optional<PlatformError>& /*error*/) {
        started->set_value();
        throw std::runtime_error("the caller's own failure");
    });
    ASSERT_EQ(startDone.wait_for(5s), std::future_status::ready);
    // Audio still arrives after the throwing completion, so the stream kept running.
    ASSERT_TRUE(receiver_->waitForFrames(4800, 2s));
    EXPECT_FALSE(await([&](StreamCompletion done) { stream->stopCapture(std::move(done)); }));
}

}  // namespace
}  // namespace platform::linux_audio
