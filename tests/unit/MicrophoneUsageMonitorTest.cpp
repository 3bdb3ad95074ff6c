/*
 * Drives MicrophoneUsageMonitor against FakePlatform's audio objects, process table, logger and
 * queue, and reads back what it prints: status lines behind the monitor's prefix and JSON events
 * behind the event prefix. Each test sets the default input, running flags and process list, then
 * start() builds the monitor, runs startMonitoring on a Task and waits for the binding line.
 * Notifications are pushed through the fake, and settle() drains the fake's queues and then the
 * monitor's state queue so that expectations see what the listeners handed on. In the tests'
 * timings the first duration paces heartbeats, the second paces process polling and the third is
 * the debounce interval. TearDown stops the monitor, joins the runner and checks that no listener
 * is left.
 */
#include "sonigrab/MicrophoneUsageMonitor.hpp"

#include "fake/FakePlatform.hpp"
#include "platform/LineOutput.hpp"
#include "platform/Task.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace sonigrab {

// Waits until what was handed to the monitor's queue has run.
class MicrophoneUsageMonitorTestAccess {
public:
    static void settle(MicrophoneUsageMonitor& monitor) {
        // sync blocks this thread until the empty task has run on stateQueue_.
        monitor.stateQueue_.sync([] {});
    }
};

namespace {

using nlohmann::json;
using platform::AudioObjectID;
using platform::fake::waitUntil;
using namespace std::chrono_literals;

constexpr AudioObjectID kSystem = platform::kAudioObjectSystemObject;
// Device IDs chosen apart from the process objects that setUsers creates.
constexpr AudioObjectID kDeviceA = 40;
constexpr AudioObjectID kDeviceB = 41;
const platform::AudioObjectPropertyAddress kDefaultInput{platform::kAudioHardwarePropertyDefaultInputDevice};
const platform::AudioObjectPropertyAddress kRunning{platform::kAudioDevicePropertyDeviceIsRunningSomewhere};
const platform::AudioObjectPropertyAddress kProcessList{platform::kAudioHardwarePropertyProcessObjectList};
const platform::AudioObjectPropertyAddress kPid{platform::kAudioProcessPropertyPID};
const platform::AudioObjectPropertyAddress kRunningInput{platform::kAudioProcessPropertyIsRunningInput};

const std::string kPrefix = "[MicrophoneUsageMonitor] ";
const std::string kEventPrefix = "AUDIO_EVENT: ";

// Long enough never to come during a test that does not wait for it.
constexpr auto kNever = std::chrono::hours(1);

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Baseline of an idle device A as default input with no users; tests change it before
        // start().
        fakes.audioObjects->setUInt32(kSystem, kDefaultInput, kDeviceA);
        setRunning(kDeviceA, false);
        setRunning(kDeviceB, false);
        setUsers({});
    }

    void TearDown() override {
        // Only when start() ran; cancel asks the runner to stop through its token and value()
        // waits for startMonitoring to return.
        if (monitor) {
            monitor->stopMonitoring();
            runner->cancel();
            runner->value();
            EXPECT_EQ(fakes.audioObjects->listenerCount(), 0U) << "stopping removes both listeners";
            monitor.reset();
        }
    }

    // By default neither heartbeats nor polling fire during a test, and flips are debounced for
    // 500 ms.
    void start(bool verbose = false, MonitorTiming timing = {kNever, kNever, 500ms}) {
        monitor = MicrophoneUsageMonitor::make(
            fakes.logger, verbose, {fakes.audioObjects, fakes.processes, fakes.userInitiatedQueue.get()}, timing);
        // The lambda holds its own copy of the shared pointer, so the monitor lives as long as the
        // runner thread needs it.
        runner.emplace([monitor = monitor](std::stop_token token) { monitor->startMonitoring(token); });
        // startMonitoring blocks, so its printed binding outcome, success or no device, is the
        // only sign that setup is done.
        ASSERT_TRUE(waitUntil(
            [&] { return lineIndex(kPrefix + "Bound to input device", 0) || lineIndex(kPrefix + "No default", 0); }));
        settle();
    }

    void setRunning(AudioObjectID device, bool running) {
        fakes.audioObjects->setUInt32(device, kRunning, running ? 1 : 0);
    }
    // Flips a device and tells its listeners.
    void switchDevice(AudioObjectID device, bool running) {
        // setRunning alone changes the value silently; the notify is what makes the monitor look.
        setRunning(device, running);
        fakes.audioObjects->notify(device, {kRunning});
    }
    void changeDefaultInput(AudioObjectID device) {
        fakes.audioObjects->setUInt32(kSystem, kDefaultInput, device);
        fakes.audioObjects->notify(kSystem, {kDefaultInput});
    }
    // Applications running input, in process-object order.
    void setUsers(const std::vector<std::int32_t>& pids) {
        std::vector<std::uint32_t> objects;
        for (const auto pid : pids) {
            // Pid 500 becomes object 1500, so process objects never collide with devices 40 and
            // 41.
            const auto object = static_cast<AudioObjectID>(1000 + pid);
            objects.push_back(object);
            fakes.audioObjects->setInt32(object, kPid, pid);
            fakes.audioObjects->setUInt32(object, kRunningInput, 1);
            fakes.processes->setRunningApplication(
                pid, {"com.example.app" + std::to_string(pid), "App " + std::to_string(pid)});
        }
        // The process list is replaced whole, so setUsers({}) unlists earlier users even though
        // their object values remain.
        fakes.audioObjects->setUInt32Array(kSystem, kProcessList, objects);
    }

    // What the listeners handed on has run.
    void settle() {
        // The fake's queues go first so that anything they hand on to the monitor's queue is
        // covered by the sync that follows.
        fakes.drainQueues();
        MicrophoneUsageMonitorTestAccess::settle(*monitor);
    }

    std::vector<std::string> lines() const { return printed.lines(); }
    std::optional<std::size_t> lineIndex(const std::string& start, std::size_t from) const {
        const auto all = lines();
        for (std::size_t i = from; i < all.size(); ++i) {
            // rfind at position 0 is a prefix test.
            if (all[i].rfind(start, 0) == 0) {
                return i;
            }
        }
        return std::nullopt;
    }

    // The pids of each usage event so far, in order.
    std::vector<std::vector<std::int32_t>> events() const {
        std::vector<std::vector<std::int32_t>> result;
        for (const auto& line : lines()) {
            if (line.rfind(kEventPrefix, 0) != 0) {
                continue;
            }
            const auto event = json::parse(line.substr(kEventPrefix.size()));
            if (event.at("type") != "microphone_usage_detected") {
                continue;
            }
            std::vector<std::int32_t> pids;
            for (const auto& process : event.at("processes")) {
                pids.push_back(process.at("pid").get<std::int32_t>());
            }
            result.push_back(pids);
        }
        return result;
    }
    bool waitForEvents(std::size_t count) {
        // At least count, since a late poll may already have added more.
        return waitUntil([&] { return events().size() >= count; });
    }

    // Declared first, so it is destroyed after fakes and monitor and keeps capturing until they
    // are gone.
    platform::CapturedLines printed;
    platform::fake::FakePlatform fakes;
    std::shared_ptr<MicrophoneUsageMonitor> monitor;
    std::optional<platform::Task<void>> runner;
};

using Events = std::vector<std::vector<std::int32_t>>;

TEST_F(MonitorTest, InUseAtStartSendsTheOnEventAndPollsFromItsList) {
    setRunning(kDeviceA, true);
    setUsers({500});
    // Polls every 50 ms with no heartbeats.
    start(false, {kNever, 50ms, 500ms});

    const auto all = lines();
    ASSERT_GE(all.size(), 3U);
    EXPECT_EQ(all[0], kPrefix + "Default-input device listener registered");
    EXPECT_EQ(all[1], kPrefix + "Bound to input device 40 \u2014 mic state: ON (prev: OFF)");
    EXPECT_EQ(all[2].rfind(kEventPrefix + R"({"type":"microphone_usage_detected")", 0), 0U) << all[2];
    EXPECT_EQ(events(), (Events{{500}}));
    EXPECT_FALSE(lineIndex(kPrefix + "Device change brought", 0));
    // The on event's own list is the baseline: no second look at the processes.
    EXPECT_EQ(fakes.audioObjects->sizeQueryCount(kSystem, kProcessList), 1);

    setUsers({500, 501});
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events()[1], (std::vector<std::int32_t>{501, 500})) << "newest first";
    // A change of name only is no change.
    fakes.processes->setRunningApplication(501, {"com.example.app501", "Renamed"});
    const int queries = fakes.audioObjects->sizeQueryCount(kSystem, kProcessList);
    // Two more list queries mean at least one full poll ran after the rename, yet the event count
    // must stay at 2.
    ASSERT_TRUE(waitUntil([&] { return fakes.audioObjects->sizeQueryCount(kSystem, kProcessList) >= queries + 2; }));
    EXPECT_EQ(events().size(), 2U);
}

TEST_F(MonitorTest, IdleAtStartWritesOnlyHeartbeats) {
    // Heartbeats every 50 ms and no polling.
    start(false, {50ms, kNever, 500ms});
    ASSERT_TRUE(waitUntil([&] {
        const auto all = lines();
        return std::count_if(all.begin(), all.end(),
                             [](const std::string& l) { return l.find("ping") != std::string::npos; }) >= 2;
    }));
    const auto all = lines();
    EXPECT_EQ(all[0], kPrefix + "Default-input device listener registered");
    EXPECT_EQ(all[1], kPrefix + "Bound to input device 40 \u2014 mic state: OFF (prev: OFF)");
    const std::regex ping(R"(AUDIO_EVENT: \{"type":"ping","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})");
    // From the third line on, every line must be a ping with a whole-second UTC timestamp.
    for (std::size_t i = 2; i < all.size(); ++i) {
        EXPECT_TRUE(std::regex_match(all[i], ping)) << all[i];
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(MonitorTest, NoDeviceAtStartThenARunningOne) {
    // Default input 0 means no device; B runs but is not bound.
    fakes.audioObjects->setUInt32(kSystem, kDefaultInput, 0);
    setRunning(kDeviceB, true);
    setUsers({600});
    start();
    EXPECT_EQ(lines()[1],
              kPrefix + "No default input device available (status=0) \u2014 will retry on next device change");
    // The logger gets the failure without the print prefix.
    EXPECT_EQ(fakes.logger->messages(), std::vector<std::string>{"Failed to get default input device (status=0)"});

    changeDefaultInput(kDeviceB);
    settle();
    const auto all = lines();
    const auto from = lineIndex(kPrefix + "Default input device changed", 0);
    ASSERT_TRUE(from);
    const std::vector<std::string> expected{
        kPrefix + "Default input device changed: 0 \u2192 41 \u2014 rebinding listener",
        kPrefix + "Bound to input device 41 \u2014 mic state: ON (prev: OFF)",
        kPrefix + "Device change brought mic ON",
    };
    // The three lines must come consecutively, in this order.
    EXPECT_EQ(std::vector<std::string>(all.begin() + *from, all.begin() + *from + 3), expected);
    // The on event comes from rebinding to a running device, not from any notification of B.
    EXPECT_EQ(events(), (Events{{600}}));
}

TEST_F(MonitorTest, SwitchFromARunningDeviceToAnIdleOneTurnsOffAndLeavesTheOldDevice) {
    setRunning(kDeviceA, true);
    setUsers({500});
    start(false, {kNever, 50ms, 500ms});
    ASSERT_EQ(events(), (Events{{500}}));

    changeDefaultInput(kDeviceB);
    settle();
    EXPECT_TRUE(lineIndex(kPrefix + "Device change brought mic OFF", 0));
    // Rebinding to an idle device sends an off event with an empty list.
    EXPECT_EQ(events(), (Events{{500}, {}}));
    EXPECT_EQ(fakes.audioObjects->listenerCount(kDeviceA, kRunning), 0U);
    EXPECT_EQ(fakes.audioObjects->listenerCount(kDeviceB, kRunning), 1U);

    // Neither the old device nor the process list reaches the monitor any more.
    EXPECT_EQ(fakes.audioObjects->notify(kDeviceA, {kRunning}), 0U);
    const int queries = fakes.audioObjects->sizeQueryCount(kSystem, kProcessList);
    setUsers({500, 501});
    // 200 ms spans four 50 ms poll intervals, enough for a still-running poll to show.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fakes.audioObjects->sizeQueryCount(kSystem, kProcessList), queries) << "polling stopped";
    EXPECT_EQ(events().size(), 2U);
}

TEST_F(MonitorTest, SwitchBetweenRunningDevicesKeepsPollingWithItsBaseline) {
    setRunning(kDeviceA, true);
    setRunning(kDeviceB, true);
    setUsers({500});
    start(false, {kNever, 50ms, 500ms});
    changeDefaultInput(kDeviceB);
    settle();
    EXPECT_TRUE(lineIndex(kPrefix + "Bound to input device 41 \u2014 mic state: ON (prev: ON)", 0));
    // Both devices run, so the state stays on and no new event is sent; the poll keeps the {500}
    // baseline.
    EXPECT_EQ(events(), (Events{{500}}));
    setUsers({500, 502});
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events()[1], (std::vector<std::int32_t>{502, 500}));
}

TEST_F(MonitorTest, NotificationsThatChangeNothingPrintNothing) {
    start();
    const auto before = lines().size();
    fakes.audioObjects->notify(kSystem, {kDefaultInput});  // the bound device again
    fakes.audioObjects->notify(kDeviceA, {kRunning});      // still idle
    // A notification for other properties only.
    fakes.audioObjects->notify(kDeviceA, kRunning, {kDefaultInput});
    settle();
    // None of the three notifications may add a line.
    EXPECT_EQ(lines().size(), before);
}

TEST_F(MonitorTest, AFailedLookupOfTheNewDefaultInputKeepsTheBinding) {
    setRunning(kDeviceA, true);
    start();
    fakes.audioObjects->setUInt32(kSystem, kDefaultInput, kDeviceB);
    // The stored value already says B, but reading it fails with this status.
    fakes.audioObjects->failReads(kSystem, kDefaultInput, 560947818);
    fakes.audioObjects->notify(kSystem, {kDefaultInput});
    settle();
    EXPECT_TRUE(lineIndex(kPrefix + "Default input changed but lookup failed (status=560947818)", 0));
    // The failed lookup leaves A's listener in place.
    EXPECT_EQ(fakes.audioObjects->listenerCount(kDeviceA, kRunning), 1U);
    // Still bound to A: its state changes still count.
    switchDevice(kDeviceA, false);
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events().back(), std::vector<std::int32_t>{});
}

TEST_F(MonitorTest, RunningStateChangesSendOnAndOffEvents) {
    // Verbose, with a 0 ms debounce so each flip is handled at once.
    start(true, {kNever, kNever, 0ms});
    // Users are set before the flip so the on event lists 700.
    setUsers({700});
    switchDevice(kDeviceA, true);
    settle();
    setUsers({});
    switchDevice(kDeviceA, false);
    settle();
    EXPECT_EQ(events(), (Events{{700}, {}}));
    EXPECT_TRUE(lineIndex(kPrefix + "Mic state changed to: ON", 0));
    EXPECT_TRUE(lineIndex(kPrefix + "Mic OFF - sending empty array", 0));
    EXPECT_TRUE(lineIndex(kPrefix + "Stopped polling", 0));
}

// A flip within the interval is held back, then read again when it is over.
TEST_F(MonitorTest, AChangeTheDebounceHeldBackIsReportedOnceTheIntervalIsOver) {
    // Long enough that the test's own steps fit well inside it on a loaded machine.
    start(false, {kNever, kNever, 2s});
    setUsers({800});
    switchDevice(kDeviceA, true);
    settle();
    // The flip falls inside the 2 s interval that starts with the binding, so it is held back.
    EXPECT_TRUE(events().empty()) << "within the interval after the binding";
    // The held flip is read again when the interval ends, with no further notification.
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(events(), (Events{{800}}));

    // Off right after: held back, then reported although no notification follows.
    switchDevice(kDeviceA, false);
    settle();
    EXPECT_EQ(events().size(), 1U);
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events(), (Events{{800}, {}}));

    // On and off again within the interval: once it is over, nothing changed.
    switchDevice(kDeviceA, true);
    switchDevice(kDeviceA, false);
    // 2.5 s outlasts the 2 s interval; the reread finds off, the state already reported, so no
    // event follows.
    std::this_thread::sleep_for(2500ms);
    settle();
    EXPECT_EQ(events().size(), 2U);
}

TEST_F(MonitorTest, AVanishedDefaultInputLeavesTheStateAndItsPolling) {
    setRunning(kDeviceA, true);
    setUsers({500});
    start(false, {kNever, 50ms, 500ms});
    changeDefaultInput(0);
    settle();
    EXPECT_TRUE(lineIndex(kPrefix + "Default input device changed: 40 \u2192 0 \u2014 rebinding listener", 0));
    EXPECT_TRUE(lineIndex(kPrefix + "No default input device available (status=0)", 0));
    EXPECT_EQ(fakes.audioObjects->listenerCount(kDeviceA, kRunning), 0U);
    setUsers({500, 503});
    ASSERT_TRUE(waitForEvents(2));
    // With no device bound the state stays on, and polling against the {500} baseline reports 503
    // first.
    EXPECT_EQ(events(), (Events{{500}, {503, 500}}));

    // Unbound, a notification naming no device rebinds all the same.
    changeDefaultInput(0);
    settle();
    // 0 to 0 still counts as a change while unbound.
    EXPECT_TRUE(lineIndex(kPrefix + "Default input device changed: 0 \u2192 0 \u2014 rebinding listener", 0));
}

TEST_F(MonitorTest, FailedListenerRegistrationsAreReported) {
    // Each registration fails with its own status so both report lines can be told apart.
    fakes.audioObjects->failListenerAdds(kSystem, kDefaultInput, -66);
    fakes.audioObjects->failListenerAdds(kDeviceA, kRunning, -67);
    start(true);
    EXPECT_TRUE(lineIndex(kPrefix + "Failed to register default-input device listener: -66", 0));
    EXPECT_TRUE(lineIndex(kPrefix + "Failed to register property listener: -67", 0));
    EXPECT_EQ(fakes.logger->messages(),
              (std::vector<std::string>{"Failed to register default-input device listener: -66",
                                        "Failed to register property listener: -67"}));
    // Neither failed registration leaves a listener; TearDown checks the same again.
    EXPECT_EQ(fakes.audioObjects->listenerCount(), 0U);
}

TEST_F(MonitorTest, StartingTwiceDoesNothingAndStoppingEndsTheWait) {
    start();
    const auto before = lines().size();
    // A default stop_token never requests a stop, so this call returns only because monitoring is
    // already on.
    monitor->startMonitoring(std::stop_token{});  // returns at once: already on
    EXPECT_EQ(lines().size(), before);
    monitor->stopMonitoring();
    // value() waits for the first startMonitoring, which returns once stopMonitoring has run.
    runner->value();  // the first start returns once monitoring is off
    EXPECT_EQ(fakes.audioObjects->listenerCount(), 0U);
}

}  // namespace
}  // namespace sonigrab
