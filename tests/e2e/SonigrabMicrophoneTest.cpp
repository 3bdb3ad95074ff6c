// The real sonigrab program recording the test sound server's microphone, driven
// the way the host application drives it: a listening Unix socket for the audio,
// pipes for its standard input and output.
#include "platform/linux/PulseConnection.hpp"
#include "support/CaptureEvents.hpp"
#include "support/RunningProcess.hpp"
#include "support/SonigrabStream.hpp"
#include "support/SonigrabTest.hpp"
#include "support/SoundServer.hpp"
#include "support/ToneCheck.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using test_support::eventsIn;
using test_support::isEvent;
using test_support::namesOf;
using test_support::RunningProcess;
using test_support::StopCase;

using test_support::kStreamRate;
using test_support::kToneGainDb;
using test_support::kToneThreshold;
const double kToneAmplitude = test_support::sineAmplitude(kToneGainDb);

constexpr const char* kMicStarted = R"({"event":"mic_started"})";

class SonigrabMicrophoneTest : public test_support::SonigrabTest {
protected:
    SonigrabMicrophoneTest() : SonigrabTest(kMicStarted) {}

    // sonigrab recording the microphone into the listener, pointed at the test
    // server through the environment as any client of the sound server is.
    // With a shell `redirection` ("<&-" say) sonigrab starts through a shell
    // that applies it first.
    std::unique_ptr<RunningProcess> startSonigrab(const std::vector<std::string>& extra = {},
                                                  const std::string& redirection = {}) {
        std::vector<std::string> arguments{"--source", "microphone", "--socket", socketPath()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        std::string program = SONIGRAB_BINARY;
        if (!redirection.empty()) {
            arguments.insert(arguments.begin(), {"-c", R"(exec "$0" "$@" )" + redirection, program});
            program = "/bin/sh";
        }
        return std::make_unique<RunningProcess>(program, arguments, serverEnvironment());
    }

    // After a recovery: a tone played now reaches the socket after its first
    // `fromSample` samples, and the run still ends cleanly.
    void expectRecordingAgain(RunningProcess& sonigrab, std::size_t fromSample) {
        auto tone = server().playTone("micfeed", 700, 1.5, kToneGainDb);
        ASSERT_TRUE(tone.wait());
        std::this_thread::sleep_for(300ms);
        stopAndExpectCleanEnd(sonigrab);
        test_support::expectTone(receivedSince(fromSample), 700, 3);
    }

    // Waits until a rebuilt engine delivers again and the events have been
    // quiet for `quiet`: the capture has settled on its device.
    bool waitForSettledEvents(RunningProcess& sonigrab, std::chrono::milliseconds quiet,
                              std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        std::size_t count = eventsIn(sonigrab.lines()).size();
        auto changedAt = Clock::now();
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            const auto events = eventsIn(sonigrab.lines());
            if (events.size() != count) {
                count = events.size();
                changedAt = Clock::now();
            } else if (Clock::now() - changedAt >= quiet && !events.empty() &&
                       events.back().value("event", "") == "restarted") {
                return true;
            }
        }
        return false;
    }
};

TEST_F(SonigrabMicrophoneTest, ATonePlayedIntoTheMicrophoneArrivesWithItsPitchLevelAndLength) {
    constexpr double kHz = 1000;
    auto sonigrab = startSonigrab();
    const auto started = waitUntilRecording(*sonigrab);
    ASSERT_TRUE(started);
    auto tone = server().playTone("micfeed", kHz, 1.5, kToneGainDb);
    ASSERT_TRUE(tone.wait());
    std::this_thread::sleep_for(500ms);
    const auto stopped = Clock::now();
    stopAndExpectCleanEnd(*sonigrab);

    const auto samples = receivedSince(0);
    test_support::expectTone(samples, kHz, 3);
    // Samples at 16000 a second for as long as it recorded: nothing dropped,
    // nothing doubled, the rate right.
    const double recorded = std::chrono::duration<double>(stopped - *started).count();
    const double received = static_cast<double>(samples.size()) / kStreamRate;
    EXPECT_NEAR(received, recorded, 0.1 * recorded) << "received " << received << " s";
}

TEST_F(SonigrabMicrophoneTest, TheHighPassFilterAttenuatesA40HzToneAgainstA1kHzToneOfTheSameLevel) {
    auto sonigrab = startSonigrab();
    ASSERT_TRUE(waitUntilRecording(*sonigrab));
    // Both at once, so one stretch of the stream holds both at the level played.
    auto low = server().playTone("micfeed", 40, 2.5, kToneGainDb);
    auto high = server().playTone("micfeed", 1000, 2.5, kToneGainDb);
    ASSERT_TRUE(low.wait());
    ASSERT_TRUE(high.wait());
    std::this_thread::sleep_for(300ms);
    stopAndExpectCleanEnd(*sonigrab);

    // Wide edges: the two players start a little apart.
    const auto span = test_support::toneSpan(receivedSince(0), kToneThreshold, 4000);
    ASSERT_GE(span.size(), kStreamRate) << "the tones did not arrive";
    const double atHigh = test_support::amplitudeAt(span, kStreamRate, 1000);
    const double atLow = test_support::amplitudeAt(span, kStreamRate, 40);
    EXPECT_NEAR(test_support::decibels(atHigh / kToneAmplitude), 0, 3);
    const double attenuation = test_support::decibels(atHigh / atLow);
    EXPECT_GE(attenuation, 6) << "40 Hz is only " << attenuation << " dB below 1 kHz";
    // Still there: a filter that lets nothing through at 40 Hz, or a tone that
    // never played, is not what this measures.
    EXPECT_LE(attenuation, 30) << "no 40 Hz tone at all";
}

// Every way the host can end a recording ends it cleanly: status 0, the
// stream closed, and nothing on standard output besides the start event.
class SonigrabStopTest : public SonigrabMicrophoneTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SonigrabStopTest, EndsWithStatusZeroAndClosesTheStream) {
    auto sonigrab = startSonigrab(GetParam().arguments);
    ASSERT_TRUE(waitUntilRecording(*sonigrab));
    GetParam().stop(*sonigrab);
    test_support::expectEndedCleanly(*sonigrab, *listener_, kMicStarted);
}

void expectStillRecording(RunningProcess& sonigrab, std::chrono::milliseconds forAtLeast) {
    EXPECT_EQ(sonigrab.waitForExit(forAtLeast), std::nullopt) << "ended before it was told to";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SonigrabStopTest,
    ::testing::Values(StopCase{"StopLine",
                               {},
                               [](RunningProcess& sonigrab) {
                                   // Only a line that is "stop" counts.
                                   for (const char* other : {"", "stopp", "stop now", "sto p"}) {
                                       ASSERT_TRUE(sonigrab.writeLine(other));
                                   }
                                   expectStillRecording(sonigrab, 300ms);
                                   ASSERT_TRUE(sonigrab.write("stop\n"));
                               }},
                      StopCase{"CapitalsBlanksAndCarriageReturn",
                               {},
                               [](RunningProcess& sonigrab) { ASSERT_TRUE(sonigrab.write("  STOP\r\n")); }},
                      StopCase{"EndOfInput", {}, [](RunningProcess& sonigrab) { sonigrab.closeStandardInput(); }},
                      StopCase{"Duration",
                               {"--duration", "2"},
                               [](RunningProcess& sonigrab) {
                                   // Recording began with mic_started and the first audio a
                                   // moment ago; a timed capture ignores its input.
                                   const auto began = Clock::now();
                                   ASSERT_TRUE(sonigrab.write("stop\n"));
                                   expectStillRecording(sonigrab, 1200ms);
                                   EXPECT_EQ(sonigrab.unreadInputBytes(), 5U) << "standard input was read";
                                   const auto status = sonigrab.waitForExit(4s);
                                   EXPECT_EQ(status, 0);
                                   const auto ran = Clock::now() - began;
                                   EXPECT_GT(ran, 1500ms);
                                   EXPECT_LT(ran, 3500ms);
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

bool containsText(const std::vector<std::uint8_t>& bytes, std::string_view text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// A host may start sonigrab with a standard descriptor closed; the audio socket
// must not take its number (and with it the event lines or the stop line).
TEST_F(SonigrabMicrophoneTest, WithStandardOutputClosedTheAudioStaysCleanAndTheStopLineEndsTheRun) {
    auto sonigrab = startSonigrab({"--verbose"}, ">&-");
    ASSERT_TRUE(listener_->waitForConnection(10s)) << sonigrab->standardError();
    ASSERT_TRUE(listener_->waitForBytes(16000, 5s)) << "half a second of audio";
    ASSERT_TRUE(sonigrab->writeLine("stop"));
    EXPECT_EQ(sonigrab->waitForExit(5s), 0) << sonigrab->standardError();
    EXPECT_TRUE(listener_->waitForEndOfStream(1s));
    const auto bytes = listener_->bytes();
    EXPECT_FALSE(containsText(bytes, "mic_started")) << "an event line went into the audio";
    EXPECT_FALSE(containsText(bytes, "[MicrophoneCapture]")) << "a diagnostic line went into the audio";
}

TEST_F(SonigrabMicrophoneTest, WithStandardInputClosedTheRunEndsAtTheEndOfInput) {
    auto sonigrab = startSonigrab({}, "<&-");
    // Closed input reads as its end: the run stops by itself instead of
    // waiting for a stop line from the socket.
    EXPECT_EQ(sonigrab->waitForExit(10s), 0) << sonigrab->standardError();
    EXPECT_EQ(sonigrab->lines(), std::vector<std::string>{kMicStarted});
    EXPECT_TRUE(listener_->waitForEndOfStream(1s));
    EXPECT_EQ(sonigrab->standardError(), "");
}

TEST_F(SonigrabMicrophoneTest, KeepsRecordingWhenTheHostClosesItsEndAndStillStopsCleanly) {
    auto sonigrab = startSonigrab();
    ASSERT_TRUE(waitUntilRecording(*sonigrab));
    listener_->closeConnection();
    // Writes fail from here on (a broken pipe must not end the process).
    expectStillRecording(*sonigrab, 1s);
    ASSERT_TRUE(sonigrab->writeLine("stop"));
    EXPECT_EQ(sonigrab->waitForExit(5s), 0) << sonigrab->standardError();
    EXPECT_EQ(sonigrab->lines(), std::vector<std::string>{kMicStarted});
}

// Standard output of a recovery: event lines only; each rebuild attempt
// ("restarting") is followed by its outcome, every event after the start names
// the microphone, and the last one is a success.
void expectRecoveryEvents(const std::vector<std::string>& lines) {
    const auto events = eventsIn(lines);
    EXPECT_EQ(events.size(), lines.size()) << "lines besides the events: " << ::testing::PrintToString(lines);
    const auto names = namesOf(events);
    ASSERT_GE(names.size(), 3U) << ::testing::PrintToString(names);
    EXPECT_EQ(names.front(), "mic_started");
    EXPECT_EQ(names.back(), "restarted");
    for (std::size_t i = 1; i < events.size(); ++i) {
        SCOPED_TRACE(events[i].dump());
        EXPECT_EQ(events[i].value("source", ""), "microphone");
        if (names[i] == "restart_failed") {
            EXPECT_FALSE(events[i].value("error", "").empty());
        } else {
            EXPECT_EQ(events[i].size(), 2U) << "only event and source";
        }
        if (names[i] == "restarting") {
            ASSERT_LT(i + 1, names.size());
            EXPECT_TRUE(names[i + 1] == "restarted" || names[i + 1] == "restart_failed") << names[i + 1];
        } else {
            EXPECT_TRUE(names[i] == "device_changed" || names[i - 1] == "restarting") << names[i];
        }
    }
}

TEST_F(SonigrabMicrophoneTest, FollowsASwitchOfTheDefaultInputToTheNewDevice) {
    auto sonigrab = startSonigrab();
    ASSERT_TRUE(waitUntilRecording(*sonigrab));
    ASSERT_TRUE(server().setDefaultSource("builtin_mic2"));

    const auto restarted = sonigrab->waitForLine(isEvent("restarted"), 5s);
    ASSERT_TRUE(restarted) << "no restarted event";
    const std::size_t fromSample = samplesSoFar();
    EXPECT_EQ(namesOf(eventsIn(sonigrab->lines())),
              (std::vector<std::string>{"mic_started", "device_changed", "restarting", "restarted"}));
    expectRecoveryEvents(sonigrab->lines());

    // The new device's tone arrives; what still plays into the old one does not
    // (the server would move a forgotten stream along with the default, so
    // only the events show that the capture rebuilt itself).
    constexpr double kNewHz = 1500;
    constexpr double kOldHz = 440;
    auto onNew = server().playTone("micfeed2", kNewHz, 1.5, kToneGainDb);
    auto onOld = server().playTone("micfeed", kOldHz, 1.5, kToneGainDb);
    ASSERT_TRUE(onNew.wait());
    ASSERT_TRUE(onOld.wait());
    std::this_thread::sleep_for(300ms);
    stopAndExpectCleanEnd(*sonigrab);

    const auto span = test_support::expectTone(receivedSince(fromSample), kNewHz, 3);
    ASSERT_FALSE(span.empty());
    EXPECT_LT(test_support::amplitudeAt(span, kStreamRate, kOldHz),
              test_support::amplitudeAt(span, kStreamRate, kNewHz) / 100);
}

void killRecordStream(platform::linux_audio::PulseConnection& connection, std::uint32_t index) {
    using platform::linux_audio::OperationDone;
    connection.runOperation([&](pa_context* context, OperationDone& done) {
        return pa_context_kill_source_output(
            context, index,
            [](pa_context* c, int success, void* userdata) {
                auto& completion = *static_cast<OperationDone*>(userdata);
                success ? completion.finish() : completion.fail(pa_context_errno(c));
            },
            &done);
    });
}

// Has the sound server end the record streams of process `pid`, as it does
// when a stream misbehaves; true once they are gone. The connection that asked
// stays until then: PipeWire (pipewire-pulse 0.3.65) acknowledges a kill at
// once and now and then never carries it out when that client leaves at once.
bool endRecordStreamsOf(pid_t pid) {
    auto connection = platform::linux_audio::PulseConnection::make();
    const auto doomed = test_support::recordStreamsOf(*connection, pid);
    if (!doomed || doomed->empty()) {
        return false;
    }
    for (const auto& stream : *doomed) {
        killRecordStream(*connection, stream.index);
    }
    for (const auto deadline = Clock::now() + 3s; Clock::now() < deadline;) {
        std::this_thread::sleep_for(100ms);
        const auto listed = test_support::recordStreamsOf(*connection, pid);
        if (listed && std::none_of(doomed->begin(), doomed->end(), [&](const auto& stream) {
                return std::any_of(listed->begin(), listed->end(),
                                   [&](const auto& each) { return each.index == stream.index; });
            })) {
            return true;
        }
    }
    return false;
}

// The server ends the engine's stream while the default input stays: only the
// stall watchdog can tell, from an engine that no longer runs or delivers.
TEST_F(SonigrabMicrophoneTest, TheWatchdogRebuildsAnEngineWhoseStreamTheServerEnded) {
    auto sonigrab = startSonigrab();
    ASSERT_TRUE(waitUntilRecording(*sonigrab));
    ASSERT_TRUE(endRecordStreamsOf(sonigrab->pid()));

    ASSERT_TRUE(sonigrab->waitForLine(isEvent("restarted"), 5s)) << "the dead engine was not rebuilt";
    const std::size_t fromSample = samplesSoFar();
    EXPECT_EQ(namesOf(eventsIn(sonigrab->lines())),
              (std::vector<std::string>{"mic_started", "restarting", "restarted"}));
    expectRecoveryEvents(sonigrab->lines());

    expectRecordingAgain(*sonigrab, fromSample);
}

// With the server gone the default input is gone too: the capture waits for
// one to appear and rebuilds on it once the server is back.
TEST_F(SonigrabMicrophoneTest, RecordsAgainOnceAKilledServerIsRestarted) {
    auto sonigrab = startSonigrab();
    ASSERT_TRUE(waitUntilRecording(*sonigrab));
    ASSERT_TRUE(server().kill());
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(server().ensure());
    ASSERT_TRUE(waitForSettledEvents(*sonigrab, 1s, 15s)) << "the capture did not settle on a new engine";
    const std::size_t fromSample = samplesSoFar();
    expectRecoveryEvents(sonigrab->lines());

    expectRecordingAgain(*sonigrab, fromSample);
}

TEST_F(SonigrabMicrophoneTest, AStopWhileTheServerIsGoneEndsTheRunAtOnce) {
    auto sonigrab = startSonigrab();
    ASSERT_TRUE(waitUntilRecording(*sonigrab));
    ASSERT_TRUE(server().kill());
    // Recovery is under way (waiting for an input device); the host's stop
    // must not wait for it.
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(sonigrab->writeLine("stop"));
    EXPECT_EQ(sonigrab->waitForExit(2s), 0) << sonigrab->standardError();
    EXPECT_TRUE(listener_->waitForEndOfStream(1s));
    EXPECT_EQ(sonigrab->standardError(), "");
    const auto names = namesOf(eventsIn(sonigrab->lines()));
    EXPECT_EQ(std::count(names.begin(), names.end(), "restarted"), 0) << "no engine could start without a server";
}

// A Unix socket file that nobody listens on: a host that has gone away.
void bindWithoutListening(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
}

TEST_F(SonigrabMicrophoneTest, WithoutAListenerEndsWithStatusOneAndTheConnectionError) {
    const struct {
        const char* name;
        std::string path;
        const char* reason;
    } cases[] = {
        {"no file", directory_.file("missing.sock"), "No such file or directory"},
        {"nobody listening", directory_.file("stale.sock"), "Connection refused"},
    };
    bindWithoutListening(cases[1].path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningProcess sonigrab(SONIGRAB_BINARY, {"--source", "microphone", "--socket", c.path});
        EXPECT_EQ(sonigrab.waitForExit(5s), 1);
        EXPECT_EQ(sonigrab.standardError(), "Error: Failed to connect to " + c.path + ": " + c.reason + "\n");
        EXPECT_EQ(sonigrab.lines(), std::vector<std::string>{}) << "no capture may start";
    }
}

}  // namespace
