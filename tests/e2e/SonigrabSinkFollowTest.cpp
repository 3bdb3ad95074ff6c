// The real sonigrab program recording system audio while the test sound
// server's default sink changes: the recording follows the sink that plays.
#include "platform/linux/PulseConnection.hpp"
#include "support/CaptureEvents.hpp"
#include "support/PinnedTonePlayer.hpp"
#include "support/ReferenceRecorder.hpp"
#include "support/RunningProcess.hpp"
#include "support/SonigrabStream.hpp"
#include "support/SonigrabTest.hpp"
#include "support/ToneCheck.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::eventsIn;
using test_support::isEvent;
using test_support::kStreamRate;
using test_support::namesOf;
using test_support::PinnedTonePlayer;
using test_support::ReferenceRecorder;
using test_support::RunningProcess;

constexpr const char* kSysStarted = R"({"event":"sys_started"})";
constexpr double kSpeakersHz = 1000;
constexpr double kOtherHz = 600;
constexpr auto kSecond = static_cast<std::size_t>(kStreamRate);

class SonigrabSinkFollowTest : public test_support::SonigrabTest {
protected:
    SonigrabSinkFollowTest() : SonigrabTest(kSysStarted) {}

    void SetUp() override {
        SonigrabTest::SetUp();
        // waitUntilReady signals trouble with a truthy value, so false means the connection works;
        // the tone players below play through it and need it ready first.
        ASSERT_FALSE(connection_->waitUntilReady());
    }

    // A verbose system capture that records; null, with a failure, when it does not.
    std::unique_ptr<RunningProcess> startRecording() {
        // The process is built before the wait, so it is destroyed, and the capture with it, when
        // the null is returned.
        auto sonigrab = std::make_unique<RunningProcess>(
            SONIGRAB_BINARY, std::vector<std::string>{"--source", "system", "--verbose", "--socket", socketPath()},
            serverEnvironment());
        if (!waitUntilRecording(*sonigrab)) {
            return nullptr;
        }
        return sonigrab;
    }

    // From sample `from` on (where the switch began), the tone at `toHz` takes
    // over from the one at `fromHz` within a second, and for good. `reference`
    // records the new sink from its sample `referenceFrom` on.
    void expectTakeover(std::size_t from, double fromHz, double toHz, const ReferenceRecorder& reference,
                        std::size_t referenceFrom) {
        // Two bytes a sample: the wait covers the one-second deadline plus one more second in
        // which a relapse to the old tone would show; with from at 32000 it waits for 2 × (32000 +
        // 32000) = 128000 bytes.
        ASSERT_TRUE(listener_->waitForBytes(2 * (from + 2 * kSecond), 5s)) << "the audio stopped";
        const auto samples = test_support::unitSamples(listener_->samples());
        const double amplitude = test_support::sineAmplitude(test_support::kToneGainDb);
        const auto takeover = test_support::toneTakeover(samples, kStreamRate, fromHz, toHz, amplitude, from);
        ASSERT_TRUE(takeover.heardAt) << "the " << toHz << " Hz tone never arrived";
        // At 16000 samples a second there are 16 samples a millisecond, so a takeover 8000 samples
        // after `from` prints 500 ms.
        std::cout << "new tone heard " << static_cast<double>(*takeover.heardAt - from) / 16.0
                  << " ms after the switch began\n";
        EXPECT_LE(*takeover.heardAt - from, kSecond) << "later than a second after the switch";
        // A relapse means the old tone was heard again after the new one took over; the message
        // sets the stream against what the reference heard of the new sink over the same span.
        EXPECT_FALSE(takeover.relapseAt) << test_support::compareRelapseWithReference(
            takeover, {samples, kStreamRate, from}, {reference.samples(), ReferenceRecorder::kRate, referenceFrom},
            toHz, amplitude);
    }

    void expectMovedLine(RunningProcess& sonigrab, const std::string& sink) {
        // Only a verbose run prints this line, which is why startRecording passes --verbose.
        const std::string moved = "[SystemSonigrab] Default output changed — now recording '" + sink + "'";
        // A missing line adds a failure but does not stop the test, and every printed line is
        // dumped to show what came instead.
        if (!sonigrab.waitForLine([&](const std::string& line) { return line == moved; }, 2s)) {
            ADD_FAILURE() << "no line " << moved << "; sonigrab printed:";
            for (const auto& line : sonigrab.lines()) {
                std::cout << "  " << line << '\n';
            }
        }
    }

    // One connection, shared by every tone player in a test.
    std::shared_ptr<platform::linux_audio::PulseConnection> connection_ =
        platform::linux_audio::PulseConnection::make();
};

TEST_F(SonigrabSinkFollowTest, TheRecordingFollowsTheDefaultSinkThereAndBackWithoutAnEvent) {
    const PinnedTonePlayer speakersTone(connection_, "speakers", kSpeakersHz);
    const PinnedTonePlayer micfeedTone(connection_, "micfeed", kOtherHz);
    ASSERT_TRUE(speakersTone.ok() && micfeedTone.ok());
    const ReferenceRecorder speakersReference("speakers.monitor");
    const ReferenceRecorder micfeedReference("micfeed.monitor");
    ASSERT_TRUE(speakersReference.ok() && micfeedReference.ok());
    auto sonigrab = startRecording();
    ASSERT_TRUE(sonigrab);

    // The recorders are held by reference; they live in the test body for the whole loop.
    const struct {
        const char* sink;
        double fromHz;
        double toHz;
        const ReferenceRecorder& reference;
    } switches[] = {{"micfeed", kSpeakersHz, kOtherHz, micfeedReference},
                    {"speakers", kOtherHz, kSpeakersHz, speakersReference}};
    // The first switch moves to micfeed and the second back to speakers, so each tone takes over
    // in turn.
    for (const auto& change : switches) {
        SCOPED_TRACE(change.sink);
        // Both positions are taken before the switch command, so the takeover is timed from the
        // moment the default changed.
        const std::size_t from = samplesSoFar();
        const std::size_t referenceFrom = change.reference.size();
        ASSERT_TRUE(server().run("set-default-sink", {change.sink}));
        expectTakeover(from, change.fromHz, change.toHz, change.reference, referenceFrom);
        expectMovedLine(*sonigrab, change.sink);
    }
    stopAndExpectCleanEnd(*sonigrab);
    // Following the default sink is expected to need no restart, so sys_started stays the only
    // event.
    EXPECT_EQ(namesOf(eventsIn(sonigrab->lines())), std::vector<std::string>{"sys_started"});
}

// The restart after the removal records the sink that is the default then;
// once the removed sink is back as the default, the recording goes back to it.
TEST_F(SonigrabSinkFollowTest, ARemovedDefaultSinkMadeAgainAsTheDefaultIsRecordedAgain) {
    // Both remaining sinks play the same 600 Hz tone, so the check below holds whichever one the
    // server makes the default once the speakers are gone.
    const PinnedTonePlayer micfeedTone(connection_, "micfeed", kOtherHz);
    const PinnedTonePlayer micfeed2Tone(connection_, "micfeed2", kOtherHz);
    ASSERT_TRUE(micfeedTone.ok() && micfeed2Tone.ok());
    auto sonigrab = startRecording();
    ASSERT_TRUE(sonigrab);

    // Removing the recorded sink fails the stream, and sonigrab reports its restart with a
    // restarted event.
    ASSERT_TRUE(server().unload("speakers"));
    ASSERT_TRUE(sonigrab->waitForLine(isEvent("restarted"), 5s)) << "no restarted event";
    const std::size_t restarted = samplesSoFar();
    // Half a second past the restart, with two bytes a sample: with restarted at 48000 it waits
    // for 2 × (48000 + 8000) = 112000 bytes.
    ASSERT_TRUE(listener_->waitForBytes(2 * (restarted + kSecond / 2), 3s));
    const auto fallback =
        test_support::toneTakeover(test_support::unitSamples(listener_->samples()), kStreamRate, kSpeakersHz, kOtherHz,
                                   test_support::sineAmplitude(test_support::kToneGainDb), restarted);
    EXPECT_TRUE(fallback.heardAt) << "the restart records no sink that plays";

    ASSERT_TRUE(server().ensure());  // makes the speakers again, as the default
    // The reference is made only now, because the monitor it records belongs to the recreated
    // sink; its size at the takeover is where its record of the switch starts.
    const ReferenceRecorder reference("speakers.monitor");
    ASSERT_TRUE(reference.ok());
    // The speakers' tone can only start once the sink exists again.
    const PinnedTonePlayer speakersTone(connection_, "speakers", kSpeakersHz);
    ASSERT_TRUE(speakersTone.ok());
    expectTakeover(samplesSoFar(), kOtherHz, kSpeakersHz, reference, reference.size());
    expectMovedLine(*sonigrab, "speakers");
    stopAndExpectCleanEnd(*sonigrab);
    // Only the removal produced a failure and restart; the return to the speakers added no event.
    EXPECT_EQ(namesOf(eventsIn(sonigrab->lines())),
              (std::vector<std::string>{"sys_started", "stream_error", "restarting", "restarted"}));
}

}  // namespace
