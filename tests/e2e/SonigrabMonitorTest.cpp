// The real sonigrab in monitor mode against the test sound server, with parec
// recorders standing in for the applications that use the microphone.
#include "platform/linux/PulseConnection.hpp"
#include "platform/linux/PulseRecordStream.hpp"
#include "support/RunningProcess.hpp"
#include "support/SoundServer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using test_support::RunningProcess;

// Monitor-mode events are the lines that begin with this prefix followed by a JSON object;
// diagnostic lines such as "Bound to input device" carry no prefix and are not events.
const std::string kEventPrefix = "AUDIO_EVENT: ";

// rfind with position 0 only matches at the start, so this is a prefix test; a prefixed line whose
// rest is not valid JSON makes json::parse throw instead of returning nullopt.
std::optional<json> eventOf(const std::string& line) {
    if (line.rfind(kEventPrefix, 0) != 0) {
        return std::nullopt;
    }
    return json::parse(line.substr(kEventPrefix.size()));
}

bool isPing(const std::string& line) {
    const auto event = eventOf(line);
    return event && event->at("type") == "ping";
}

// Keeps the order of the event's "processes" array, which usageEventWith compares element by
// element; at() throws if an entry lacks "pid".
std::vector<std::int32_t> pidsOf(const json& event) {
    std::vector<std::int32_t> pids;
    for (const auto& process : event.at("processes")) {
        pids.push_back(process.at("pid").get<std::int32_t>());
    }
    return pids;
}

// A usage event whose processes are exactly `pids`, in that order.
std::function<bool(const std::string&)> usageEventWith(const std::vector<std::int32_t>& pids) {
    // pids is captured by value so the predicate outlives the caller's vector; an empty pids
    // matches only a usage event with no processes, the off event.
    return [pids](const std::string& line) {
        const auto event = eventOf(line);
        return event && event->at("type") == "microphone_usage_detected" && pidsOf(*event) == pids;
    };
}

// Seconds between a "Z" timestamp and now.
double secondsFromNow(const std::string& timestamp) {
    // timegm reads the parsed fields as UTC, so the TZ the test sets for the monitor cannot shift
    // the result; a positive result means the timestamp lies in the past.
    std::tm utc{};
    EXPECT_TRUE(strptime(timestamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc)) << timestamp;
    const auto then = std::chrono::system_clock::from_time_t(timegm(&utc));
    return std::chrono::duration<double>(std::chrono::system_clock::now() - then).count();
}

// For a failure's message: the source the server has the stream `streamName`
// on, and the default source as a new client is told it.
std::string describeSourceOf(const std::string& streamName) {
    // Used only to build failure messages; if any of the three queries gets no answer the text
    // says so instead of naming sources.
    const auto connection = platform::linux_audio::PulseConnection::make();
    const auto server = connection->serverInfoOfNewClient();
    const auto sources = connection->sources();
    const auto outputs = connection->sourceOutputs();
    if (!server || !sources || !outputs) {
        return "the server did not answer";
    }
    // The first output named streamName whose source index is among the listed sources decides the
    // answer; with no such output the text ends in "nothing".
    std::string text = "the default source is " + server.value().defaultSourceName + "; " + streamName + " records ";
    for (const auto& output : outputs.value()) {
        const auto source = std::find_if(sources.value().begin(), sources.value().end(),
                                         [&](const auto& each) { return each.index == output.source; });
        if (output.name == streamName && source != sources.value().end()) {
            return text + source->name;
        }
    }
    return text + "nothing";
}

// Appends each line from index `from` on with a newline: lines {"a","b","c"} from 1 give "b\nc\n",
// and a `from` past the end gives "".
std::string joined(const std::vector<std::string>& lines, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < lines.size(); ++i) {
        text += lines[i] + "\n";
    }
    return text;
}

class SonigrabMonitorTest : public test_support::SoundServerTest {
protected:
    // Points every child at the test server's runtime directory, with PULSE_SERVER and
    // PULSE_COOKIE given no value.
    RunningProcess::Environment environment() const {
        return {
            {"XDG_RUNTIME_DIR", server().directory()}, {"PULSE_SERVER", std::nullopt}, {"PULSE_COOKIE", std::nullopt}};
    }

    // extra adds variables such as TZ to the base environment.
    std::unique_ptr<RunningProcess> startMonitor(RunningProcess::Environment extra = {}) {
        auto env = environment();
        env.merge(extra);
        // The socket path cannot exist; the waits below only pass if monitor mode gets to "Bound
        // to input device" without connecting to it.
        auto monitor = std::make_unique<RunningProcess>(
            SONIGRAB_BINARY, std::vector<std::string>{"--monitor-mic-usage", "--socket", "/nonexistent/unused.sock"},
            env);
        // Bound: from now on every change of the microphone is noticed.
        EXPECT_TRUE(monitor->waitForLine(
            [](const std::string& line) { return line.find("Bound to input device") != std::string::npos; }, 10s))
            << monitor->standardError();
        // A failed EXPECT does not stop the test, so the monitor is returned anyway and the
        // caller's own waits then fail with their messages.
        return monitor;
    }

    // A recording application; its pid is the recorder's own.
    std::unique_ptr<RunningProcess> startRecorder(const std::string& source) {
        // exec replaces the shell with parec, so the child's pid is the pid the monitor reports
        // for the recorder.
        return std::make_unique<RunningProcess>(
            "/bin/sh", std::vector<std::string>{"-c", "exec parec --device=" + source + " --raw >/dev/null"},
            environment());
    }

    // The line index of the next line from `from` on that satisfies `predicate`.
    static std::optional<std::size_t> waitFrom(RunningProcess& process, std::size_t from,
                                               const std::function<bool(const std::string&)>& predicate,
                                               std::chrono::milliseconds timeout) {
        std::size_t index = from;
        return process.waitForLine(
            [&, seen = std::size_t{0}](const std::string& line) mutable { return seen++ >= index && predicate(line); },
            timeout);
    }
};

TEST_F(SonigrabMonitorTest, ReportsHeartbeatsAndTheRecordersOfTheMicrophoneOnly) {
    // Taken before startMonitor, so the measured gap includes start-up; 1900 ms rather than 2 s
    // leaves slack for launching.
    const auto launched = Clock::now();
    // Timestamps are UTC whatever the local zone.
    auto monitor = startMonitor({{"TZ", "Asia/Kolkata"}});

    const auto firstPing = monitor->waitForLine(isPing, 6s);
    ASSERT_TRUE(firstPing) << monitor->standardError();
    const auto firstPingAt = Clock::now();
    EXPECT_GE(firstPingAt - launched, 1900ms) << "the first heartbeat comes 2 s after the start";
    const auto secondPing = waitFrom(*monitor, *firstPing + 1, isPing, 5s);
    ASSERT_TRUE(secondPing);
    // Two bounds around the 2 s heartbeat period, measured from when the first ping was seen
    // rather than when it was printed.
    EXPECT_GT(Clock::now() - firstPingAt, 1500ms);
    EXPECT_LT(Clock::now() - firstPingAt, 3500ms);

    auto first = startRecorder("builtin_mic");
    const auto on = monitor->waitForLine(usageEventWith({first->pid()}), 10s);
    ASSERT_TRUE(on) << "no on event for parec " << first->pid();
    const auto onEvent = *eventOf(monitor->lines()[*on]);
    EXPECT_EQ(onEvent.at("processes")[0].at("name"), "parec");
    EXPECT_EQ(onEvent.at("deviceName"), "Microphone");

    // What the computer plays is no microphone: never listed.
    auto playbackRecorder = startRecorder("speakers.monitor");
    // The playback recorder is running before the second microphone recorder starts, so a change
    // event that wrongly listed it would not match {second, first} and the wait would time out.
    std::this_thread::sleep_for(500ms);
    auto second = startRecorder("builtin_mic");
    const auto change = waitFrom(*monitor, *on + 1, usageEventWith({second->pid(), first->pid()}), 12s);
    ASSERT_TRUE(change) << "no change event with the newest recorder first";

    first->kill();
    second->kill();
    // Searching from after the change event keeps the earlier events from satisfying the off wait.
    const auto off = waitFrom(*monitor, *change + 1, usageEventWith({}), 10s);
    ASSERT_TRUE(off) << "no off event";
    // Killed only after the off event, so it ran through every usage event checked below.
    playbackRecorder->kill();

    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    for (const auto& line : monitor->lines()) {
        const auto event = eventOf(line);
        if (!event) {
            continue;
        }
        const std::string timestamp = event->at("timestamp");
        EXPECT_TRUE(std::regex_match(timestamp, stamp)) << line;
        // A stamp written in local time would be off by hours here, well outside 60 s.
        EXPECT_LT(std::abs(secondsFromNow(timestamp)), 60.0) << line;
        if (event->at("type") == "microphone_usage_detected") {
            // Checks every usage event, including those the waits above skipped over.
            for (const auto pid : pidsOf(*event)) {
                EXPECT_NE(pid, playbackRecorder->pid()) << line;
            }
        }
    }
    EXPECT_EQ(monitor->standardError(), "");
}

// An access test opens a probe on the microphone but records nothing: nobody
// watching may take it for an application using the microphone.
TEST_F(SonigrabMonitorTest, AccessTestsOfThePermissionToolAreNoMicrophoneUse) {
    auto monitor = startMonitor();
    const auto printed = [&monitor] {
        std::string text;
        for (const auto& line : monitor->lines()) {
            text += "\n  " + line;
        }
        return text;
    };
    // startMonitor already waited for this line, so a zero timeout only finds its index; that line
    // states the microphone state at binding.
    const auto idleAtStart = monitor->waitForLine(
        [](const std::string& line) { return line.find("Bound to input device") != std::string::npos; }, 0s);
    ASSERT_TRUE(idleAtStart);
    ASSERT_NE(monitor->lines()[*idleAtStart].find("mic state: OFF"), std::string::npos) << "in use before the test";

    const auto isUsageEvent = [](const std::string& line) {
        const auto event = eventOf(line);
        return event && event->at("type") == "microphone_usage_detected";
    };
    // Eight separate access tests, each waited to completion with its single "access_granted"
    // line.
    for (int run = 0; run < 8; ++run) {
        RunningProcess hearkey(HEARKEY_BINARY, {"--test-access"}, environment());
        ASSERT_EQ(hearkey.waitForExit(10s), 0) << hearkey.standardError();
        ASSERT_EQ(hearkey.lines(), std::vector<std::string>{"access_granted"}) << hearkey.standardError();
        // Past the monitor's debounce: each run on its own could be taken for use.
        std::this_thread::sleep_for(600ms);
    }
    // Taken before the two-second wait, so the recorder's event is looked for only among lines
    // after every access test.
    const auto seen = monitor->lines().size();
    EXPECT_FALSE(monitor->waitForLine(isUsageEvent, 2s))
        << "an access test was reported as microphone use:" << printed();

    // The monitor was watching all along: a real recorder is reported.
    auto recorder = startRecorder("builtin_mic");
    EXPECT_TRUE(waitFrom(*monitor, seen, usageEventWith({recorder->pid()}), 10s)) << "the monitor saw nothing";
}

TEST_F(SonigrabMonitorTest, SwitchingTheDefaultInputToAnIdleDeviceTurnsTheMicrophoneOff) {
    auto monitor = startMonitor();
    // A recorder pinned to its source (the server moves parec's stream to the
    // new default): this test process.
    using namespace platform::linux_audio;
    // Opened in this process, so the usage event carries getpid(); the stream names builtin_mic,
    // is called "pinned-recorder" for describeSourceOf, and its data and error callbacks ignore
    // everything.
    auto opened = PulseRecordStream::open(
        PulseConnection::make(), {"builtin_mic", {PA_SAMPLE_FLOAT32LE, 48000, 1}, 480, "pinned-recorder"},
        [](const void*, std::size_t) {}, [](const PulseError&) {});
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    auto recorder = std::move(opened.value());
    const auto on = monitor->waitForLine(usageEventWith({static_cast<std::int32_t>(::getpid())}), 10s);
    ASSERT_TRUE(on);

    // The pinned stream stays on builtin_mic while the default moves, so the microphone the
    // monitor watches is now idle and it must report an empty process list.
    ASSERT_TRUE(server().setDefaultSource("builtin_mic2"));
    const auto off = waitFrom(*monitor, *on + 1, usageEventWith({}), 10s);
    // Google Test evaluates a streamed message only when the assertion fails, so describeSourceOf
    // connects to the server only then.
    ASSERT_TRUE(off) << "no off event after the switch: " << describeSourceOf("pinned-recorder")
                     << "; the monitor printed since it was on:\n"
                     << joined(monitor->lines(), *on);
    const auto lines = monitor->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[MicrophoneUsageMonitor] Device change brought mic OFF"),
              lines.end());
    // Closed explicitly before the recorder handle goes out of scope at the end of the test.
    recorder->close();
}

}  // namespace
