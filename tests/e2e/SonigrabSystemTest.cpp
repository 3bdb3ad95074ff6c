// The real sonigrab program recording what the test sound server plays into
// its default sink, driven the way the host application drives it.
#include "platform/linux/PulseConnection.hpp"
#include "support/BurstPlayer.hpp"
#include "support/CaptureEvents.hpp"
#include "support/ReferenceRecorder.hpp"
#include "support/RunningProcess.hpp"
#include "support/SignalAnalysis.hpp"
#include "support/SonigrabStream.hpp"
#include "support/SonigrabTest.hpp"
#include "support/SoundServer.hpp"
#include "support/ToneCheck.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::BurstPlayer;
using test_support::eventsIn;
using test_support::isEvent;
using test_support::namesOf;
using test_support::ReferenceRecorder;
using test_support::RunningProcess;
using test_support::StopCase;

using test_support::kStreamRate;
using test_support::kToneGainDb;
const double kToneAmplitude = test_support::sineAmplitude(kToneGainDb);

constexpr const char* kSysStarted = R"({"event":"sys_started"})";
// The stream's tone edge, in the reference's samples: both spans start as long
// after the tone's onset.
constexpr std::size_t kReferenceToneEdge =
    test_support::kToneEdge * static_cast<std::size_t>(ReferenceRecorder::kRate / kStreamRate);

// A tone at `hz` arrived whole in `received`: its pitch, its level, and no
// sample missing or repeated in it. A discontinuity is compared with what
// `reference`, recording the same device, heard.
void expectWholeTone(const std::vector<float>& received, double hz, const ReferenceRecorder& reference) {
    const auto span = test_support::expectTone(received, hz, 1);
    const double limit = 0.04 * kToneAmplitude;
    if (!span.empty() && test_support::largestSineDeviation(span, kStreamRate, hz) >= limit) {
        const auto heard =
            test_support::toneSpan(reference.samples(), test_support::kToneThreshold, kReferenceToneEdge);
        ADD_FAILURE() << "a discontinuity in the tone; the reference recorder heard "
                      << static_cast<double>(heard.size()) / ReferenceRecorder::kRate << " s of it ("
                      << reference.describe() << "); "
                      << test_support::compareWithReference(
                             test_support::discontinuities(span, kStreamRate, hz, limit),
                             test_support::discontinuities(heard, ReferenceRecorder::kRate, hz, limit));
    }
}

int runShell(const std::string& command) { return std::system(command.c_str()); }

class SonigrabSystemTest : public test_support::SonigrabTest {
protected:
    SonigrabSystemTest() : SonigrabTest(kSysStarted) {}

    std::unique_ptr<RunningProcess> startSonigrab(const std::vector<std::string>& extra = {},
                                                  RunningProcess::Environment environment = {}) {
        std::vector<std::string> arguments{"--source", "system", "--socket", socketPath()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        if (environment.empty()) {
            environment = serverEnvironment();
        }
        return std::make_unique<RunningProcess>(SONIGRAB_BINARY, arguments, std::move(environment));
    }

    // After a recovery: a tone played now into `sink` reaches the socket, and
    // the run still ends cleanly.
    void expectRecordingAgain(RunningProcess& sonigrab, const std::string& sink) {
        const std::size_t fromSample = samplesSoFar();
        const ReferenceRecorder reference(sink + ".monitor");
        ASSERT_TRUE(reference.ok());
        auto tone = server().playTone(sink, 700, 1.5, kToneGainDb);
        ASSERT_TRUE(tone.wait());
        std::this_thread::sleep_for(300ms);
        stopAndExpectCleanEnd(sonigrab);
        expectWholeTone(receivedSince(fromSample), 700, reference);
    }
};

TEST_F(SonigrabSystemTest, ATonePlayedIntoTheSpeakersArrivesWholeWithItsPitchLevelAndLength) {
    constexpr double kHz = 1000;
    auto sonigrab = startSonigrab();
    const auto started = waitUntilRecording(*sonigrab);
    ASSERT_TRUE(started);
    const ReferenceRecorder reference("speakers.monitor");
    ASSERT_TRUE(reference.ok());
    auto tone = server().playTone("speakers", kHz, 1.5, kToneGainDb);
    ASSERT_TRUE(tone.wait());
    std::this_thread::sleep_for(1500ms);
    const auto stopped = Clock::now();
    stopAndExpectCleanEnd(*sonigrab);

    const auto samples = receivedSince(0);
    expectWholeTone(samples, kHz, reference);
    // 16000 samples a second for as long as it recorded: nothing dropped,
    // nothing doubled, the rate right.
    const double recorded = std::chrono::duration<double>(stopped - *started).count();
    const double received = static_cast<double>(samples.size()) / kStreamRate;
    EXPECT_NEAR(received, recorded, 0.05 * recorded) << "received " << received << " s";
    EXPECT_EQ(sonigrab->lines(), std::vector<std::string>{kSysStarted});
}

std::vector<std::int16_t> readSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::ptrdiff_t firstLoud(const std::vector<std::int16_t>& samples) {
    return std::find_if(samples.begin(), samples.end(), [](std::int16_t s) { return std::abs(s) > 1000; }) -
           samples.begin();
}

// The recording is a 48 kHz stereo file, as the speakers play it. Where the
// capture's 16 kHz samples fall on the 48 kHz grid (a third of a sample either
// way) depends on when it started, so the offline conversion is made for each
// of the three places and the best match counts.
TEST_F(SonigrabSystemTest, ASpeechRecordingArrivesAsSoxConvertsItTo16kMono) {
    const std::string voice = directory_.file("voice.wav");
    const std::string speech = directory_.file("speech.wav");
    ASSERT_EQ(runShell("espeak-ng -s 150 -w '" + voice +
                       "' 'The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore.'"),
              0)
        << "espeak-ng is needed (scripts/install-deps.sh)";
    ASSERT_EQ(runShell("sox -q '" + voice + "' -r 48000 -c 2 -b 16 '" + speech + "'"), 0);
    // The speech converted to 16 kHz mono s16, `seconds` late.
    const auto convertLate = [&](const std::string& reference, int seconds) {
        return runShell("sox -q '" + speech + "' -t raw -e signed-integer -b 16 -L -r 16000 -c 1 '" + reference +
                        "' pad " + std::to_string(seconds) + "s 0");
    };
    std::vector<std::vector<std::int16_t>> references;
    for (int offset = 0; offset < 3; ++offset) {
        const std::string reference = directory_.file("reference" + std::to_string(offset) + ".raw");
        ASSERT_EQ(convertLate(reference, offset), 0);
        references.push_back(readSamples(reference));
        ASSERT_GT(references.back().size(), 16000U);
    }

    auto sonigrab = startSonigrab();
    ASSERT_TRUE(waitUntilRecording(*sonigrab));
    const std::size_t fromSample = samplesSoFar();
    ASSERT_TRUE(server().run("play", {"speakers", speech}));
    std::this_thread::sleep_for(500ms);
    stopAndExpectCleanEnd(*sonigrab);

    auto received = listener_->samples();
    received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(fromSample));
    double best = -100;
    for (const auto& expected : references) {
        // Roughly aligned on the first loud sample; the analysis finds the exact lag.
        const auto shift = firstLoud(received) - firstLoud(expected);
        ASSERT_GE(shift, 0) << "the speech did not arrive";
        ASSERT_GE(received.size(), static_cast<std::size_t>(shift) + expected.size()) << "the speech was cut short";
        const std::vector<std::int16_t> window(received.begin() + shift,
                                               received.begin() + shift + static_cast<std::ptrdiff_t>(expected.size()));
        const auto snr =
            test_support::alignedSnr(test_support::toUnitScale(expected), test_support::toUnitScale(window), 16, 400);
        best = std::max(best, snr.snrDb);
    }
    std::cout << "speech SNR " << best << " dB\n";
    EXPECT_GE(best, 40);
}

// From a burst leaving for the speakers to its samples on the socket: the
// host transcribes live. The bound, on top of what a reference recorder of the
// same sink takes, is loose (a loaded machine stalls threads); the figures are
// printed.
TEST_F(SonigrabSystemTest, ABurstPlayedIntoTheSpeakersReachesTheSocketSoon) {
    auto sonigrab = startSonigrab();
    ASSERT_TRUE(waitUntilRecording(*sonigrab));
    const auto connection = platform::linux_audio::PulseConnection::make();
    ASSERT_FALSE(connection->waitUntilReady());
    BurstPlayer player(connection, "speakers");
    ASSERT_TRUE(player.ok());
    const test_support::ReferenceRecorder reference("speakers.monitor");
    ASSERT_TRUE(reference.ok());
    std::this_thread::sleep_for(500ms);

    const auto delays = test_support::burstDelays(player, *listener_, reference);
    ASSERT_TRUE(delays);
    stopAndExpectCleanEnd(*sonigrab);
    test_support::expectBurstDelaysWithin(*delays, 250ms, "burst to socket");
}

// Every way the host can end a recording ends it cleanly.
class SonigrabSystemStopTest : public SonigrabSystemTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SonigrabSystemStopTest, EndsWithStatusZeroAndClosesTheStream) {
    auto sonigrab = startSonigrab(GetParam().arguments);
    ASSERT_TRUE(waitUntilRecording(*sonigrab));
    GetParam().stop(*sonigrab);
    test_support::expectEndedCleanly(*sonigrab, *listener_, kSysStarted);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SonigrabSystemStopTest,
    ::testing::Values(StopCase{"StopLine", {}, [](RunningProcess& sonigrab) { ASSERT_TRUE(sonigrab.write("stop\n")); }},
                      StopCase{"EndOfInput", {}, [](RunningProcess& sonigrab) { sonigrab.closeStandardInput(); }},
                      StopCase{"Duration",
                               {"--duration", "2"},
                               [](RunningProcess& sonigrab) {
                                   const auto began = Clock::now();
                                   ASSERT_TRUE(sonigrab.write("stop\n"));
                                   EXPECT_EQ(sonigrab.waitForExit(1200ms), std::nullopt) << "ended too early";
                                   EXPECT_EQ(sonigrab.waitForExit(4s), 0);
                                   const auto ran = Clock::now() - began;
                                   EXPECT_GT(ran, 1500ms);
                                   EXPECT_LT(ran, 3500ms);
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

// The events of one stream failure: "stream_error" with the reason, then
// "restarting", then `outcome`; every one names the system source.
void expectRestartEvents(const std::vector<std::string>& lines, const std::string& outcome) {
    const auto events = eventsIn(lines);
    EXPECT_EQ(events.size(), lines.size()) << "lines besides the events: " << ::testing::PrintToString(lines);
    ASSERT_EQ(namesOf(events), (std::vector<std::string>{"sys_started", "stream_error", "restarting", outcome}));
    for (std::size_t i = 1; i < events.size(); ++i) {
        SCOPED_TRACE(events[i].dump());
        EXPECT_EQ(events[i].value("source", ""), "system");
        const bool carriesError = i == 1 || outcome == "restart_failed";
        EXPECT_EQ(events[i].size(), carriesError && (i == 1 || i == 3) ? 3U : 2U);
    }
    EXPECT_FALSE(events[1].value("error", "").empty());
}

TEST_F(SonigrabSystemTest, UnloadingTheSpeakersRestartsOnTheNewDefaultSink) {
    auto sonigrab = startSonigrab();
    ASSERT_TRUE(waitUntilRecording(*sonigrab));
    ASSERT_TRUE(server().unload("speakers"));
    ASSERT_TRUE(sonigrab->waitForLine(isEvent("restarted"), 5s)) << "no restarted event";
    expectRestartEvents(sonigrab->lines(), "restarted");

    const auto info = platform::linux_audio::PulseConnection::make()->serverInfo();
    ASSERT_TRUE(info);
    ASSERT_FALSE(info->defaultSinkName.empty());
    ASSERT_NE(info->defaultSinkName, "speakers");
    expectRecordingAgain(*sonigrab, info->defaultSinkName);
}

// The server is back 1.5 s after it died. The restart asks for the sinks
// 0.5 s after the failure, while nothing listens on the server's socket, and
// the layer answers a refused connection at once rather than at the end of its
// time limit: the restart fails, is not tried again, and the run goes on
// without system audio until the host stops it.
TEST_F(SonigrabSystemTest, AKilledServerFailsTheOneRestartAndTheRunStillEndsCleanly) {
    auto sonigrab = startSonigrab();
    ASSERT_TRUE(waitUntilRecording(*sonigrab));
    ASSERT_TRUE(server().kill());
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(server().ensure());
    ASSERT_TRUE(sonigrab->waitForLine(
        [](const std::string& line) { return isEvent("restarted")(line) || isEvent("restart_failed")(line); }, 10s))
        << "the restart reported no outcome";
    expectRestartEvents(sonigrab->lines(), "restart_failed");
    EXPECT_NE(eventsIn(sonigrab->lines()).back().value("error", "").find("sound server"), std::string::npos);

    const std::size_t fromSample = samplesSoFar();
    auto tone = server().playTone("speakers", 700, 1, kToneGainDb);
    ASSERT_TRUE(tone.wait());
    EXPECT_EQ(sonigrab->waitForExit(200ms), std::nullopt) << "the run ended by itself";
    stopAndExpectCleanEnd(*sonigrab);
    EXPECT_EQ(samplesSoFar(), fromSample) << "audio arrived after the failed restart";
}

TEST_F(SonigrabSystemTest, AServerThatRefusesThisClientEndsWithPermissionDeniedAndNoEvent) {
    const std::string refusing = server().refusingServer();
    const std::string wrongCookie = directory_.file("wrong-cookie");
    {
        std::ofstream cookie(wrongCookie, std::ios::binary);
        cookie << std::string(256, 'x');
    }
    auto sonigrab = startSonigrab({}, {{"PULSE_SERVER", refusing}, {"PULSE_COOKIE", wrongCookie}});
    EXPECT_EQ(sonigrab->waitForExit(5s), 1);
    EXPECT_EQ(sonigrab->standardError(), "Error: Audio recording permission denied\n");
    EXPECT_EQ(sonigrab->lines(), std::vector<std::string>{});
    EXPECT_TRUE(listener_->waitForEndOfStream(1s));
    EXPECT_TRUE(listener_->bytes().empty());
}

}  // namespace
