// The real sonigrab program recording the test sound server's microphone and
// what it plays at once, mixed into one stream, driven the way the host
// application drives it.
#include "platform/linux/PulseConnection.hpp"
#include "support/BurstPlayer.hpp"
#include "support/CaptureEvents.hpp"
#include "support/ReferenceRecorder.hpp"
#include "support/RunningProcess.hpp"
#include "support/SonigrabStream.hpp"
#include "support/SoundServer.hpp"
#include "support/TempDirectory.hpp"
#include "support/ToneCheck.hpp"
#include "support/UnixSocketListener.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::BurstPlayer;
using test_support::ReferenceRecorder;
using test_support::RunningProcess;
using test_support::UnixSocketListener;

using test_support::kStreamRate;
using test_support::kToneThreshold;
// Together they repeat only every 0.1 s, so a gap or a repeat of any shorter
// length shows.
constexpr double kMicrophoneHz = 300;
constexpr double kSystemHz = 470;
const double kToneAmplitude = test_support::sineAmplitude(test_support::kToneGainDb);

constexpr const char* kMicStarted = R"({"event":"mic_started"})";
constexpr const char* kSysStarted = R"({"event":"sys_started"})";

// How far the signal strays from the two tones: in windows of 25 ms, the part
// that a least-squares fit of both sines (and an offset) leaves over, against
// the window's level. The worst window is returned. A gap, a repeat or a
// splice in either source shows as a large remainder in its window (one frame
// dropped leaves about 0.08; a clean stream about 0.0001).
double worstFitResidual(const std::vector<float>& samples, double hz1, double hz2) {
    constexpr std::size_t kWindow = 400;
    constexpr std::size_t kTerms = 5;
    double worst = 0;
    for (std::size_t start = 0; start + kWindow <= samples.size(); start += kWindow / 2) {
        std::array<std::array<double, kTerms + 1>, kTerms> normal{};
        auto basis = [&](std::size_t n) {
            const double t = static_cast<double>(start + n) / kStreamRate;
            const double a = 2 * std::numbers::pi * hz1 * t;
            const double b = 2 * std::numbers::pi * hz2 * t;
            return std::array<double, kTerms>{std::sin(a), std::cos(a), std::sin(b), std::cos(b), 1.0};
        };
        for (std::size_t n = 0; n < kWindow; ++n) {
            const auto phi = basis(n);
            for (std::size_t i = 0; i < kTerms; ++i) {
                for (std::size_t j = 0; j < kTerms; ++j) {
                    normal[i][j] += phi[i] * phi[j];
                }
                normal[i][kTerms] += phi[i] * samples[start + n];
            }
        }
        // Gaussian elimination; the basis is well conditioned over a window.
        for (std::size_t i = 0; i < kTerms; ++i) {
            for (std::size_t k = i + 1; k < kTerms; ++k) {
                const double factor = normal[k][i] / normal[i][i];
                for (std::size_t j = i; j <= kTerms; ++j) {
                    normal[k][j] -= factor * normal[i][j];
                }
            }
        }
        std::array<double, kTerms> coefficients{};
        for (std::size_t i = kTerms; i-- > 0;) {
            double sum = normal[i][kTerms];
            for (std::size_t j = i + 1; j < kTerms; ++j) {
                sum -= normal[i][j] * coefficients[j];
            }
            coefficients[i] = sum / normal[i][i];
        }
        double residual = 0;
        double energy = 0;
        for (std::size_t n = 0; n < kWindow; ++n) {
            const auto phi = basis(n);
            double fit = 0;
            for (std::size_t i = 0; i < kTerms; ++i) {
                fit += coefficients[i] * phi[i];
            }
            residual += (samples[start + n] - fit) * (samples[start + n] - fit);
            energy += static_cast<double>(samples[start + n]) * samples[start + n];
        }
        worst = std::max(worst, std::sqrt(residual / std::max(energy, 1e-12)));
    }
    return worst;
}

// The mix's tone edge (4800 samples at 16 kHz) in the references' samples.
constexpr std::size_t kReferenceEdge = std::size_t{3} * 4800;

// For a failed check of the mix: the discontinuities that a reference recorder
// of each device heard in its tone, the server's own glitches.
std::string whatTheReferencesHeard(const ReferenceRecorder& microphone, const ReferenceRecorder& speakers) {
    std::ostringstream text;
    for (const auto& [name, reference, hz] : {std::tuple{"builtin_mic", &microphone, kMicrophoneHz},
                                              std::tuple{"speakers.monitor", &speakers, kSystemHz}}) {
        const auto span = test_support::toneSpan(reference->samples(), kToneThreshold, kReferenceEdge);
        const auto breaks = test_support::discontinuities(span, ReferenceRecorder::kRate, hz, 0.04 * kToneAmplitude);
        text << "; a reference recorder of " << name << " heard " << breaks.size() << " discontinuities in "
             << static_cast<double>(span.size()) / ReferenceRecorder::kRate << " s of its tone ("
             << reference->describe() << ")";
    }
    return text.str();
}

class SonigrabBothTest : public test_support::SoundServerTest {
protected:
    std::unique_ptr<RunningProcess> startSonigrab(const std::string& socketPath,
                                                  const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments{"--source", "both", "--socket", socketPath};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<RunningProcess>(SONIGRAB_BINARY, arguments,
                                                RunningProcess::Environment{{"XDG_RUNTIME_DIR", server().directory()},
                                                                            {"PULSE_SERVER", std::nullopt},
                                                                            {"PULSE_COOKIE", std::nullopt}});
    }

    // Both captures started and mixed audio arriving: the moment the run records.
    static std::optional<Clock::time_point> waitUntilRecording(RunningProcess& sonigrab, UnixSocketListener& listener) {
        return test_support::waitUntilRecording(sonigrab, listener, {kMicStarted, kSysStarted});
    }

    test_support::TempDirectory directory_;
};

TEST_F(SonigrabBothTest, TonesOfBothSourcesArriveMixedAtTheirLevelsWithoutDiscontinuities) {
    UnixSocketListener listener(directory_.file("host.sock"));
    auto sonigrab = startSonigrab(listener.path());
    ASSERT_TRUE(waitUntilRecording(*sonigrab, listener));
    const ReferenceRecorder microphoneReference("builtin_mic");
    const ReferenceRecorder speakersReference("speakers.monitor");
    ASSERT_TRUE(microphoneReference.ok() && speakersReference.ok());
    auto microphoneTone = server().playTone("micfeed", kMicrophoneHz, 3);
    auto systemTone = server().playTone("speakers", kSystemHz, 3);
    ASSERT_TRUE(microphoneTone.wait());
    ASSERT_TRUE(systemTone.wait());
    std::this_thread::sleep_for(300ms);
    sonigrab->closeStandardInput();
    EXPECT_EQ(sonigrab->waitForExit(5s), 0) << sonigrab->standardError();
    ASSERT_TRUE(listener.waitForEndOfStream(1s));

    // Wide edges: the players start apart, and each tone fades in and out.
    const auto span = test_support::toneSpan(test_support::unitSamples(listener.samples()), kToneThreshold, 4800);
    ASSERT_GE(span.size(), 1.5 * kStreamRate) << "the tones did not arrive together";
    for (const double hz : {kMicrophoneHz, kSystemHz}) {
        const double level = test_support::decibels(test_support::amplitudeAt(span, kStreamRate, hz) / kToneAmplitude);
        EXPECT_NEAR(level, 0, 3) << hz << " Hz" << whatTheReferencesHeard(microphoneReference, speakersReference);
    }
    EXPECT_LT(worstFitResidual(span, kMicrophoneHz, kSystemHz), 0.01)
        << "a discontinuity in the mixed stream" << whatTheReferencesHeard(microphoneReference, speakersReference);
}

// Every way the host can end a dual recording: status 0, and the stream
// closes only after the last audio, which here is a tone played just before.
TEST_F(SonigrabBothTest, EveryWayOfEndingClosesTheStreamAfterAllTheAudio) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::function<void(RunningProcess&)> end;
    };
    const std::vector<Case> cases = {
        {"two stop lines",
         {},
         [](RunningProcess& sonigrab) {
             ASSERT_TRUE(sonigrab.writeLine("stop"));
             EXPECT_EQ(sonigrab.waitForExit(700ms), std::nullopt) << "one stop line ended both captures";
             ASSERT_TRUE(sonigrab.writeLine("stop"));
         }},
        {"end of input", {}, [](RunningProcess& sonigrab) { sonigrab.closeStandardInput(); }},
        {"duration", {"--duration", "3"}, [](RunningProcess&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnixSocketListener listener(directory_.file(std::string(c.name) + ".sock"));
        auto sonigrab = startSonigrab(listener.path(), c.arguments);
        const auto started = waitUntilRecording(*sonigrab, listener);
        ASSERT_TRUE(started);
        auto tone = server().playTone("micfeed", kMicrophoneHz, 1.5);
        ASSERT_TRUE(tone.wait());
        c.end(*sonigrab);
        EXPECT_EQ(sonigrab->waitForExit(6s), 0) << sonigrab->standardError();
        const auto ended = Clock::now();
        EXPECT_TRUE(listener.waitForEndOfStream(1s)) << "the socket is still open";
        EXPECT_EQ(sonigrab->standardError(), "");
        EXPECT_EQ(sonigrab->lines().size(), 2U);

        const auto samples = test_support::unitSamples(listener.samples());
        const auto span = test_support::toneSpan(samples, kToneThreshold, 800);
        EXPECT_GE(span.size(), 1.2 * kStreamRate) << "the end of the tone is missing";
        // Mixed frames at 16000 a second for as long as it recorded.
        const double recorded = std::chrono::duration<double>(ended - *started).count();
        const double received = static_cast<double>(samples.size()) / kStreamRate;
        EXPECT_NEAR(received, recorded, 0.15 * recorded + 0.3) << "received " << received << " s";
    }
}

// From a burst leaving for either source to its samples on the socket: the
// host transcribes live, and the mixer waits for the later side. The bound is
// loose (a loaded machine stalls threads); the figures are printed.
TEST_F(SonigrabBothTest, ABurstIntoEitherSourceReachesTheSocketSoon) {
    UnixSocketListener listener(directory_.file("host.sock"));
    auto sonigrab = startSonigrab(listener.path());
    ASSERT_TRUE(waitUntilRecording(*sonigrab, listener));
    const auto connection = platform::linux_audio::PulseConnection::make();
    ASSERT_FALSE(connection->waitUntilReady());

    for (const auto& [sink, source] :
         {std::pair{"micfeed", "builtin_mic"}, std::pair{"speakers", "speakers.monitor"}}) {
        SCOPED_TRACE(sink);
        BurstPlayer player(connection, sink);
        ASSERT_TRUE(player.ok());
        const test_support::ReferenceRecorder reference(source);
        ASSERT_TRUE(reference.ok());
        std::this_thread::sleep_for(500ms);
        const auto delays = test_support::burstDelays(player, listener, reference);
        ASSERT_TRUE(delays);
        test_support::expectBurstDelaysWithin(*delays, 500ms, std::string(sink) + " burst to socket");
    }
    sonigrab->closeStandardInput();
    EXPECT_EQ(sonigrab->waitForExit(5s), 0) << sonigrab->standardError();
}

// The sink whose monitor process `pid` records, if the server names one.
std::optional<std::string> recordedSink(platform::linux_audio::PulseConnection& connection, pid_t pid) {
    const auto outputs = test_support::recordStreamsOf(connection, pid);
    const auto sources = connection.sources();
    const auto sinks = connection.sinks();
    if (!outputs || !sources || !sinks) {
        return std::nullopt;
    }
    for (const auto& output : *outputs) {
        const auto source =
            std::find_if(sources->begin(), sources->end(), [&](const auto& s) { return s.index == output.source; });
        if (source == sources->end()) {
            continue;
        }
        const auto sink =
            std::find_if(sinks->begin(), sinks->end(), [&](const auto& k) { return k.index == source->monitorOfSink; });
        if (sink != sinks->end()) {
            return sink->name;
        }
    }
    return std::nullopt;
}

// Each system restart is a gap of about half a second on that side, and the
// microphone must not come out later for it: after four, its bursts reach the
// socket about as soon as before. Each time the sink that the system side
// records goes away and comes back; the default sink is moved off the
// microphone's feed meanwhile, so that the restart never records the feed and
// the bursts arrive only through the microphone.
TEST_F(SonigrabBothTest, SystemRestartsLeaveTheMicrophoneNoLater) {
    UnixSocketListener listener(directory_.file("host.sock"));
    auto sonigrab = startSonigrab(listener.path());
    ASSERT_TRUE(waitUntilRecording(*sonigrab, listener));
    const auto connection = platform::linux_audio::PulseConnection::make();
    ASSERT_FALSE(connection->waitUntilReady());
    const auto microphoneDelay = [&]() -> std::optional<std::chrono::nanoseconds> {
        BurstPlayer player(connection, "micfeed");
        EXPECT_TRUE(player.ok());
        std::this_thread::sleep_for(500ms);
        const auto delays = player.ok() ? test_support::burstDelays(player, listener) : std::nullopt;
        if (!delays) {
            return std::nullopt;
        }
        return (*delays)[delays->size() / 2];
    };

    const auto before = microphoneDelay();
    ASSERT_TRUE(before);
    for (int restart = 1; restart <= 4; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        const auto sink = recordedSink(*connection, sonigrab->pid());
        ASSERT_TRUE(sink) << "the system side records no sink";
        ASSERT_NE(*sink, "micfeed");
        ASSERT_TRUE(server().unload(*sink));
        ASSERT_TRUE(server().run("set-default-sink", {*sink == "speakers" ? "micfeed2" : "speakers"}));
        std::optional<std::string> line;
        while ((line = sonigrab->readLine(5s)) && !test_support::isEvent("restarted")(*line)) {
        }
        ASSERT_TRUE(line) << "no restarted event";
        ASSERT_TRUE(server().ensure());
    }
    const auto after = microphoneDelay();
    ASSERT_TRUE(after);
    test_support::printDelays("median microphone burst to socket before and after four system restarts",
                              {*before, *after});
    EXPECT_LE(std::chrono::abs(*after - *before), 300ms);
    sonigrab->closeStandardInput();
    EXPECT_EQ(sonigrab->waitForExit(5s), 0) << sonigrab->standardError();
}

}  // namespace
