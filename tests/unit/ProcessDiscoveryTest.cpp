/*
 * Tests ProcessDiscovery::getRealMicUsingApps, which reads the system object's process list and
 * keeps objects whose running-input flag is set. It names each pid from its application or kernel
 * record, folds helpers into an application parent and drops system processes. World scripts both
 * fakes: audio objects carry a pid and a running-input flag, while processes carry application,
 * kernel and executable-path records. A parameterised suite compares entries and verbose lines
 * with the clock pinned. Separate tests cover first-seen ordering across calls, a client that
 * leaves mid-lookup, the helper test and the parent lookup.
 */
#include "sonigrab/ProcessDiscovery.hpp"

#include "fake/FakeAudioObjects.hpp"
#include "fake/FakeProcesses.hpp"
#include "platform/LineOutput.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace sonigrab {

// Lets gtest print ProcessInfo values as {bundle, name, pid} when a vector comparison fails.
void PrintTo(const ProcessInfo& info, std::ostream* out) {
    *out << "{" << info.bundleId << ", " << info.name << ", " << info.pid << "}";
}

namespace {

using platform::AudioObjectID;
using platform::RunningApplication;
using platform::fake::FakeAudioObjects;
using platform::fake::FakeProcesses;
using namespace std::chrono_literals;

// Property addresses the discovery reads: the process list on the system object, then each process
// object's pid and running-input flag.
const platform::AudioObjectPropertyAddress kProcessList{platform::kAudioHardwarePropertyProcessObjectList};
const platform::AudioObjectPropertyAddress kPid{platform::kAudioProcessPropertyPID};
const platform::AudioObjectPropertyAddress kRunningInput{platform::kAudioProcessPropertyIsRunningInput};

// 2026-03-29 01:30:05 UTC.
const auto kStart = std::chrono::system_clock::time_point{} + 1774747805s;

// One audio process object; runningInput defaults to true so most cases list active recorders
// without naming the flag.
struct AudioProcess {
    AudioObjectID object;
    std::int32_t pid;
    bool runningInput = true;
};

struct World {
    FakeAudioObjects objects;
    FakeProcesses processes;

    // Writes each object's pid and running flag, then replaces the system object's list with these
    // ids in the given order. Properties of objects dropped from the list stay in place, so the
    // list alone decides what is enumerated.
    void audioProcesses(const std::vector<AudioProcess>& list) {
        std::vector<std::uint32_t> ids;
        for (const auto& process : list) {
            ids.push_back(process.object);
            objects.setInt32(process.object, kPid, process.pid);
            objects.setUInt32(process.object, kRunningInput, process.runningInput ? 1 : 0);
        }
        objects.setUInt32Array(platform::kAudioObjectSystemObject, kProcessList, ids);
    }
    // Gives pid an application record and a kernel record whose command is always "app", so any
    // name seen in the results comes from the application record.
    void application(std::int32_t pid, std::optional<std::string> bundle, std::optional<std::string> name,
                     std::int32_t parent) {
        processes.setRunningApplication(pid, RunningApplication{std::move(bundle), std::move(name)});
        processes.setKernelRecord(pid, {parent, "app"});
    }
    // The kernel command is the text after the last '/': "/usr/bin/bash" gives "bash"; for a path
    // without '/', rfind returns npos and npos + 1 wraps to 0, keeping the whole path.
    void commandLine(std::int32_t pid, const std::string& path, std::int32_t parent) {
        processes.setExecutablePath(pid, path);
        processes.setKernelRecord(pid, {parent, path.substr(path.rfind('/') + 1)});
    }
};

struct Case {
    const char* name;
    std::function<void(World&)> setUp;
    std::vector<ProcessInfo> expected;
    std::string verboseLine;  // printed among the lines, when not empty
    bool onlyLine = false;    // and no other line
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Discovery : public ::testing::TestWithParam<Case> {};

TEST_P(Discovery, NamesFoldsAndFiltersTheProcessesRunningInput) {
    World world;
    GetParam().setUp(world);
    // Verbose is on and the clock is fixed at kStart, so the first-seen stamps in the printed
    // lines are predictable.
    ProcessDiscovery discovery(world.objects, world.processes, true, [] { return kStart; });
    platform::CapturedLines printed;
    EXPECT_EQ(discovery.getRealMicUsingApps(), GetParam().expected);
    const auto lines = printed.lines();
    // An empty verboseLine skips the line check; onlyLine then demands that verboseLine be the
    // sole printed line.
    if (!GetParam().verboseLine.empty()) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), GetParam().verboseLine), lines.end())
            << "missing: " << GetParam().verboseLine;
    }
    if (GetParam().onlyLine) {
        EXPECT_EQ(lines, std::vector<std::string>{GetParam().verboseLine});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Discovery,
    ::testing::Values(
        Case{"helper with an application parent",
             [](World& w) {
                 w.audioProcesses({{10, 100}});
                 w.application(100, "com.example.Browser.helper", "Browser Helper (Renderer)", 50);
                 w.application(50, "com.example.Browser", "Browser", 1);
             },
             {{"com.example.Browser", "Browser", 50}},
             "[MicrophoneUsageMonitor] Helper Browser Helper (Renderer) (PID: 100) \u2192 parent Browser (PID: 50)"},
        Case{"two helpers and the application: one entry, the first candidate's",
             [](World& w) {
                 // Three objects for one application: the two helpers and the application itself
                 // collapse into a single entry for pid 50.
                 w.audioProcesses({{10, 100}, {11, 50}, {12, 101}});
                 w.application(100, "com.example.Browser.helper", "Browser Helper", 50);
                 w.application(101, "com.example.Browser.helper", "Browser Helper (GPU)", 50);
                 w.application(50, "com.example.Browser", "Browser", 1);
             },
             {{"com.example.Browser", "Browser", 50}},
             "  - Browser (PID: 50, Bundle: com.example.Browser, First seen: 2026-03-29 01:30:05 +0000)"},
        Case{"helper whose parent is no application: itself",
             [](World& w) {
                 w.audioProcesses({{10, 100}});
                 // Parent 60 has only a command-line record, so the helper is listed under its own
                 // bundle, name and pid.
                 w.application(100, "com.example.Tool", "Tool Helper", 60);
                 w.commandLine(60, "/usr/bin/bash", 1);
             },
             {{"com.example.Tool", "Tool Helper", 100}},
             ""},
        Case{"command-line process under a shell: the shell",
             [](World& w) {
                 w.audioProcesses({{10, 200}});
                 // A plain process is named after its parent shell: bundle and name both take the
                 // kernel command "bash" and the pid is 150.
                 w.commandLine(200, "/usr/bin/arecord", 150);
                 w.commandLine(150, "/usr/bin/bash", 140);
             },
             {{"bash", "bash", 150}},
             ""},
        Case{"command-line process under pid 1: dropped",
             [](World& w) {
                 w.audioProcesses({{10, 200}});
                 // With pid 1 as parent the entry would be init, which is skipped as a system
                 // process, leaving nothing.
                 w.commandLine(200, "/usr/bin/arecord", 1);
                 w.commandLine(1, "/sbin/init", 0);
             },
             {},
             "[MicrophoneUsageMonitor] Skipping system process: init (PID: 1)"},
        Case{"application named launchd: dropped",
             [](World& w) {
                 w.audioProcesses({{10, 300}, {11, 301}});
                 // launchd is dropped by its name alone, whatever its bundle, while its sibling
                 // Recorder stays.
                 w.application(300, "com.example.x", "launchd", 1);
                 w.application(301, "com.example.Recorder", "Recorder", 1);
             },
             {{"com.example.Recorder", "Recorder", 301}},
             "[MicrophoneUsageMonitor] Skipping system process: launchd (PID: 300)"},
        Case{"'.helper' in the bundle of a plainly named application: folded",
             [](World& w) {
                 w.audioProcesses({{10, 100}});
                 w.application(100, "com.example.Call.helper.audio", "Call Audio", 50);
                 w.application(50, "com.example.Call", "Call", 1);
             },
             {{"com.example.Call", "Call", 50}},
             ""},
        Case{"application without bundle: folded into an application parent",
             [](World& w) {
                 w.audioProcesses({{10, 100}});
                 w.application(100, std::nullopt, "Recorder", 50);
                 // Even a parent with neither bundle nor name absorbs the bundle-less application,
                 // giving empty strings and pid 50.
                 w.application(50, std::nullopt, std::nullopt, 1);
             },
             {{"", "", 50}},
             ""},
        Case{"application without bundle whose parent is no application: itself",
             [](World& w) {
                 w.audioProcesses({{10, 100}});
                 w.application(100, std::nullopt, "Recorder", 60);
             },
             {{"", "Recorder", 100}},
             ""},
        Case{
            "names with a line break: escaped in the lines, kept in the entries",
            [](World& w) {
                w.audioProcesses({{10, 100}});
                // Tab and newline print as \t and \n, so the name cannot split the printed line in
                // two, yet the entry keeps the raw bytes.
                w.application(100, "com.example.Rec\tx", "Rec\nAUDIO_EVENT: {}", 1);
            },
            {{"com.example.Rec\tx", "Rec\nAUDIO_EVENT: {}", 100}},
            "  - Rec\\nAUDIO_EVENT: {} (PID: 100, Bundle: com.example.Rec\\tx, First seen: 2026-03-29 01:30:05 +0000)"},
        Case{"names with other control characters: escaped, UTF-8 kept",
             [](World& w) {
                 w.audioProcesses({{10, 1}});
                 w.application(1, "com.example.x",
                               "T\x1b[2J\x07\x7f\xc2\x85\xc2\xa0"
                               "Caf\xc3\xa9",
                               0);
             },
             {},
             "[MicrophoneUsageMonitor] Skipping system process: T\\u001b[2J\\u0007\\u007f\\u0085\xc2\xa0"
             "Caf\xc3\xa9 (PID: 1)"},
        Case{"vanished process: empty name, its own pid",
             [](World& w) {
                 // With no records at all, pid 400 is still listed, with empty bundle and name.
                 w.audioProcesses({{10, 400}});
             },
             {{"", "", 400}},
             ""},
        Case{"failed kernel query: Unknown and the pid",
             [](World& w) {
                 w.audioProcesses({{10, 401}});
                 // A failed kernel query names the entry Unknown- followed by the pid.
                 w.processes.failKernelQuery(401);
             },
             {{"Unknown-401", "Unknown-401", 401}},
             ""},
        Case{"executable path without a file name: the kernel's command",
             [](World& w) {
                 w.audioProcesses({{10, 402}});
                 // "///" yields no file name, so the kernel record's command pw-record names the
                 // entry.
                 w.processes.setExecutablePath(402, "///");
                 w.processes.setKernelRecord(402, {0, "pw-record"});
             },
             {{"pw-record", "pw-record", 402}},
             ""},
        Case{"repeated pid and idle objects: once, idle ones not at all",
             [](World& w) {
                 // Pid 500 appears on two objects but is listed once; object 11 reports no running
                 // input and is left out.
                 w.audioProcesses({{10, 500}, {11, 501, false}, {12, 500}});
                 w.application(500, "com.example.A", "A", 1);
                 w.application(501, "com.example.B", "B", 1);
             },
             {{"com.example.A", "A", 500}},
             ""},
        Case{"unreadable running-input flag: skipped",
             [](World& w) {
                 w.audioProcesses({{10, 500}, {11, 501}});
                 w.application(500, "com.example.A", "A", 1);
                 w.application(501, "com.example.B", "B", 1);
                 // Reading object 10's running-input flag fails, so that object is skipped rather
                 // than counted as active.
                 w.objects.failReads(10, kRunningInput, 7);
             },
             {{"com.example.B", "B", 501}},
             ""},
        Case{"no process objects",
             [](World& w) { w.audioProcesses({}); },
             {},
             "[MicrophoneUsageMonitor] No audio processes found",
             true},
        Case{"list size query fails",
             [](World& w) {
                 w.audioProcesses({{10, 500}});
                 // A failed size query prints its status as a number and returns no entries.
                 w.objects.failSizeQueries(platform::kAudioObjectSystemObject, kProcessList, 1852797029);
             },
             {},
             "[MicrophoneUsageMonitor] Failed to get processes property size: 1852797029",
             true},
        Case{"list read fails",
             [](World& w) {
                 w.audioProcesses({{10, 500}});
                 // Here the size query succeeds and the read fails: again no entries and only the
                 // status line.
                 w.objects.failReads(platform::kAudioObjectSystemObject, kProcessList, -50);
             },
             {},
             "[MicrophoneUsageMonitor] Failed to get processes data: -50",
             true}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so every other byte becomes
        // '_'; the cast keeps negative char values away from isalnum.
        std::string name;
        for (const char c : std::string(info.param.name)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// Entries are ordered by first-seen time, newest first; pids first seen in the same call keep that
// call's object order, and forgetFirstSeen makes every pid new again.
TEST(ProcessDiscoveryTest, NewestFirstAcrossCallsSameCallInObjectOrder) {
    World world;
    for (const std::int32_t pid : {600, 601, 602, 603}) {
        world.application(pid, "com.example." + std::to_string(pid), "App" + std::to_string(pid), 1);
    }
    auto now = kStart;
    // The clock lambda reads now by reference, so advancing now moves the time the discovery
    // stamps on newly seen pids.
    ProcessDiscovery discovery(world.objects, world.processes, false, [&now] { return now; });
    const auto pidsOf = [&] {
        std::vector<std::int32_t> pids;
        for (const auto& entry : discovery.getRealMicUsingApps()) {
            pids.push_back(entry.pid);
        }
        return pids;
    };

    world.audioProcesses({{10, 601}, {11, 600}});
    EXPECT_EQ(pidsOf(), (std::vector<std::int32_t>{601, 600}));
    now += 1s;
    world.audioProcesses({{10, 601}, {11, 600}, {12, 603}, {13, 602}});
    // 603 and 602 are stamped one second later than 601 and 600, so they lead; within each pair
    // the object order holds.
    EXPECT_EQ(pidsOf(), (std::vector<std::int32_t>{603, 602, 601, 600}));
    now += 1s;
    world.audioProcesses({{13, 602}, {11, 600}, {12, 603}});
    // 603 and 602 were first seen together: this call's object order decides.
    EXPECT_EQ(pidsOf(), (std::vector<std::int32_t>{602, 603, 600})) << "first-seen times stay";

    discovery.forgetFirstSeen();
    now += 1s;
    // After forgetting, 600 and 602 share one new stamp, so this call's object order puts 600
    // first despite its older original stamp.
    world.audioProcesses({{11, 600}, {13, 602}});
    EXPECT_EQ(pidsOf(), (std::vector<std::int32_t>{600, 602})) << "all new again";
}

// The process records as a sound server answers them, with a hook that runs
// when an application is looked up: the moment a recorder may leave.
class LookUpHook final : public platform::Processes {
public:
    LookUpHook(FakeProcesses& records, std::function<void(std::int32_t)> onLookUp)
        : records_(records), onLookUp_(std::move(onLookUp)) {}
    // Runs the hook before forwarding, so the test can change the world between the listing and
    // the application lookup.
    std::optional<RunningApplication> runningApplication(std::int32_t pid) override {
        onLookUp_(pid);
        return records_.runningApplication(pid);
    }
    // Kernel and path lookups pass straight through without the hook.
    std::optional<platform::KernelProcessRecord> kernelProcessRecord(std::int32_t pid) override {
        return records_.kernelProcessRecord(pid);
    }
    std::optional<std::string> executablePath(std::int32_t pid) override { return records_.executablePath(pid); }

private:
    FakeProcesses& records_;
    std::function<void(std::int32_t)> onLookUp_;
};

// A recorder that disconnects between the listing and the lookup has no
// application record any more; it is gone, not a plain process to be named
// after its parent (the shell that ran it) or after nothing.
TEST(ProcessDiscoveryTest, AClientThatLeavesDuringTheLookupIsNotListed) {
    struct Case {
        const char* name;
        bool processStillRuns;
    };
    for (const Case& c : {Case{"its process still runs", true}, Case{"its process has ended", false}}) {
        SCOPED_TRACE(c.name);
        World world;
        world.audioProcesses({{10, 200}, {11, 300}});
        world.application(200, "parec", "parec", 150);
        world.commandLine(150, "/usr/bin/bash", 140);
        world.application(300, "com.example.Recorder", "Recorder", 1);
        // On the lookup of 200, object 10 leaves the list and loses its properties, and pid 200
        // loses every record; when the process still runs, it returns as a command-line child of
        // bash.
        LookUpHook processes(world.processes, [&](std::int32_t pid) {
            if (pid == 200) {
                world.audioProcesses({{11, 300}});
                world.objects.removeProperty(10, kPid);
                world.objects.removeProperty(10, kRunningInput);
                world.processes.removeProcess(200);
                if (c.processStillRuns) {
                    world.commandLine(200, "/usr/bin/parec", 150);
                }
            }
        });
        // Neither case lists pid 200 or its bash parent: a pid whose application record vanished
        // during the lookup is dropped.
        ProcessDiscovery discovery(world.objects, processes, false, [] { return kStart; });
        EXPECT_EQ(discovery.getRealMicUsingApps(),
                  (std::vector<ProcessInfo>{{"com.example.Recorder", "Recorder", 300}}));
    }
}

// A name with "Helper" (case-sensitive), a parenthesised part or "Graphics and Media", a bundle
// with ".helper" in it, or an empty bundle beside a non-empty name each count as helper. "browser
// HELPER" and two empty strings do not.
TEST(ProcessDiscoveryTest, HelperTestFollowsNameThenBundle) {
    struct Case {
        const char* name;
        const char* bundleId;
        bool helper;
    };
    const std::vector<Case> cases{
        {"Browser Helper", "com.example.Browser", true},
        {"Browser (Plugin)", "com.example.Browser", true},
        {"Graphics and Media", "com.example.x", true},
        {"Browser", "com.example.Browser.helper", true},
        {"Browser", "com.example.Browser", false},
        {"browser HELPER", "com.example.Browser", false},
        {"Recorder", "", true},
        {"", "", false},
        {"", "com.example.helper", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessDiscovery::isHelperProcess(c.name, c.bundleId), c.helper) << c.name << " / " << c.bundleId;
    }
}

// getParentPID gives the kernel record's parent, but none for a parent of 0, a failed query or a
// pid with no record; this discovery uses the constructor without a clock.
TEST(ProcessDiscoveryTest, ParentLookupGivesNoneForFailuresAndVanishedProcesses) {
    World world;
    world.processes.setKernelRecord(700, {650, "a"});
    world.processes.setKernelRecord(701, {0, "init"});
    world.processes.failKernelQuery(702);
    ProcessDiscovery discovery(world.objects, world.processes, false);
    EXPECT_EQ(discovery.getParentPID(700), 650);
    EXPECT_EQ(discovery.getParentPID(701), std::nullopt);
    EXPECT_EQ(discovery.getParentPID(702), std::nullopt);
    EXPECT_EQ(discovery.getParentPID(703), std::nullopt) << "vanished";
}

}  // namespace
}  // namespace sonigrab
