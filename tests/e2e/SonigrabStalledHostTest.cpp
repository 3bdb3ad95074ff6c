// The real sonigrab program in each mode against a host that accepts the
// connection and stops reading: the run still ends soon after its stop
// condition, and a host that reads again gets live audio at once.
#include "platform/linux/PulseConnection.hpp"
#include "support/BurstPlayer.hpp"
#include "support/RunningProcess.hpp"
#include "support/SonigrabStream.hpp"
#include "support/SoundServer.hpp"
#include "support/TempDirectory.hpp"
#include "support/UnixSocketListener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::BurstPlayer;
using test_support::RunningProcess;
using test_support::UnixSocketListener;

constexpr const char* kMicStarted = R"({"event":"mic_started"})";
constexpr const char* kSysStarted = R"({"event":"sys_started"})";

// The writer's send timeout, and what a run may take beyond it once stopped.
constexpr auto kSendTimeout = 5s;
constexpr auto kEndBound = kSendTimeout + 1s;
// Long enough for the socket to fill and the first send to wait.
constexpr auto kRecordBeforeStop = 6s;

struct Mode {
    const char* source;
    std::vector<const char*> startLines;
    // Where a burst plays that this mode records.
    const char* sink;
};

const std::vector<Mode> kModes = {
    {"microphone", {kMicStarted}, "micfeed"},
    {"system", {kSysStarted}, "speakers"},
    {"both", {kMicStarted, kSysStarted}, "micfeed"},
};

class SonigrabStalledHostTest : public test_support::SoundServerTest {
protected:
    std::unique_ptr<RunningProcess> startSonigrab(const Mode& mode, const std::string& socketPath,
                                                  const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments{"--source", mode.source, "--socket", socketPath};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<RunningProcess>(SONIGRAB_BINARY, arguments,
                                                RunningProcess::Environment{{"XDG_RUNTIME_DIR", server().directory()},
                                                                            {"PULSE_SERVER", std::nullopt},
                                                                            {"PULSE_COOKIE", std::nullopt}});
    }

    // Every capture of the mode has started: the moment the run records.
    static std::optional<Clock::time_point> waitForStart(RunningProcess& sonigrab, const Mode& mode) {
        for (const char* started : mode.startLines) {
            if (!sonigrab.waitForLine([started](const std::string& line) { return line == started; }, 10s)) {
                ADD_FAILURE() << "no " << started << "; stderr: " << sonigrab.standardError();
                return std::nullopt;
            }
        }
        return Clock::now();
    }

    test_support::TempDirectory directory_;
};

// One way of ending a recording: sonigrab's extra arguments, then what the
// host does; returns when the stop condition was met.
struct Ending {
    const char* name;
    std::vector<std::string> arguments;
    std::function<Clock::time_point(RunningProcess&, const Mode&, Clock::time_point started)> end;
};

TEST_F(SonigrabStalledHostTest, EveryModeEndsWithinTheSendTimeoutOfItsStopCondition) {
    const std::vector<Ending> endings = {
        {"stop lines",
         {},
         [](RunningProcess& sonigrab, const Mode& mode, Clock::time_point) {
             std::this_thread::sleep_for(kRecordBeforeStop);
             // One line for each capture that reads standard input.
             for (std::size_t i = 0; i < mode.startLines.size(); ++i) {
                 EXPECT_TRUE(sonigrab.writeLine("stop"));
             }
             return Clock::now();
         }},
        {"end of input",
         {},
         [](RunningProcess& sonigrab, const Mode&, Clock::time_point) {
             std::this_thread::sleep_for(kRecordBeforeStop);
             sonigrab.closeStandardInput();
             return Clock::now();
         }},
        {"duration",
         {"--duration", std::to_string(std::chrono::seconds(kRecordBeforeStop).count())},
         [](RunningProcess&, const Mode&, Clock::time_point started) { return started + kRecordBeforeStop; }},
    };
    // Every case waits out a full send timeout: they run side by side, each
    // with a host of its own. They start one at a time: PulseAudio keeps five
    // connections waiting to be accepted, and libpulse reports one beyond them
    // as "Connection refused".
    std::mutex starting;
    const auto runCase = [&](const Mode& mode, const Ending& ending) {
        SCOPED_TRACE(std::string(mode.source) + ", " + ending.name);
        UnixSocketListener listener(directory_.file(std::string(mode.source) + "-" + ending.name + ".sock"),
                                    UnixSocketListener::Mode::refuseToRead);
        std::unique_lock startingAlone(starting);
        auto sonigrab = startSonigrab(mode, listener.path(), ending.arguments);
        const auto started = waitForStart(*sonigrab, mode);
        startingAlone.unlock();
        ASSERT_TRUE(started);
        ASSERT_TRUE(listener.waitForConnection(1s));

        const auto stopped = ending.end(*sonigrab, mode, *started);
        const auto status = sonigrab->waitForExit(
            std::chrono::duration_cast<std::chrono::milliseconds>(stopped + kEndBound - Clock::now()));
        EXPECT_EQ(status, 0) << "still running " << kEndBound.count()
                             << " s after the stop condition; stderr: " << sonigrab->standardError();
        EXPECT_EQ(sonigrab->standardError(), "");
        EXPECT_GT(listener.unreadBytes(), 0U) << "the socket never filled";
    };
    std::vector<std::future<void>> cases;
    for (const auto& mode : kModes) {
        for (const auto& ending : endings) {
            cases.push_back(std::async(std::launch::async, runCase, std::cref(mode), std::cref(ending)));
        }
    }
    for (auto& runningCase : cases) {
        runningCase.get();
    }
}

// A host that stops reading for 20 s and then reads again: a burst played
// after it resumed arrives within a second, not behind the stalled audio.
TEST_F(SonigrabStalledHostTest, HostThatReadsAgainAfterAStallGetsLiveAudioWithinASecond) {
    const auto connection = platform::linux_audio::PulseConnection::make();
    ASSERT_FALSE(connection->waitUntilReady());
    for (const auto& mode : kModes) {
        SCOPED_TRACE(mode.source);
        UnixSocketListener listener(directory_.file("host.sock"), UnixSocketListener::Mode::refuseToRead);
        auto sonigrab = startSonigrab(mode, listener.path());
        ASSERT_TRUE(waitForStart(*sonigrab, mode));
        BurstPlayer player(connection, mode.sink);
        ASSERT_TRUE(player.ok());

        std::this_thread::sleep_for(20s);
        const std::size_t stalled = listener.unreadBytes();
        const auto resumed = Clock::now();
        listener.startReading();
        ASSERT_TRUE(listener.waitForBytes(stalled, 2s)) << "the host could not read what was queued";

        // Beyond what the socket itself held, the host gets the audio of the
        // time since it resumed, not what piled up during the stall.
        std::this_thread::sleep_for(1s);
        const double sinceResumed = std::chrono::duration<double>(Clock::now() - resumed).count();
        const double beyondSocket =
            static_cast<double>(listener.bytes().size() - stalled) / 2 / test_support::kStreamRate;
        std::cout << mode.source << ": the socket held " << static_cast<double>(stalled) / 2 / test_support::kStreamRate
                  << " s; " << beyondSocket << " s arrived in the " << sinceResumed << " s after the host resumed\n";
        EXPECT_LT(beyondSocket, sinceResumed + 0.5) << "audio held back during the stall arrived late";

        const auto delays = test_support::burstDelays(player, listener, 3);
        ASSERT_TRUE(delays);
        test_support::printDelays(std::string(mode.source) + " burst after the stall", *delays);
        EXPECT_LT(delays->back(), 1s);

        sonigrab->closeStandardInput();
        EXPECT_EQ(sonigrab->waitForExit(kEndBound), 0) << sonigrab->standardError();
    }
}

}  // namespace
