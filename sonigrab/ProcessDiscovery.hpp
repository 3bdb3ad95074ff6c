#pragma once

#include "platform/AudioObjects.hpp"
#include "platform/Processes.hpp"
#include "sonigrab/MicrophoneUsageEvent.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonigrab {

// The monitor's diagnostic lines begin with this.
inline constexpr std::string_view kMonitorLinePrefix = "[MicrophoneUsageMonitor] ";

// Which applications capture audio input: the sound system's processes that
// run input, named as a user knows them, helpers folded into the application
// that launched them, without duplicates or system processes, the process
// first seen most recently first. Not thread-safe: the monitor calls it from
// its one queue.
class ProcessDiscovery {
public:
    using Clock = std::chrono::system_clock;

    ProcessDiscovery(
        platform::AudioObjects& audioObjects, platform::Processes& processes, bool verbose,
        std::function<Clock::time_point()> now = [] { return Clock::now(); });

    // Every platform failure gives an empty list or skips one process.
    std::vector<ProcessInfo> getRealMicUsingApps();
    // Everything listed from now on counts as newly seen.
    void forgetFirstSeen() { processFirstSeen_.clear(); }

    static bool isHelperProcess(std::string_view name, std::string_view bundleId);
    // None when the lookup fails or the parent is below 1 (a vanished process).
    std::optional<std::int32_t> getParentPID(std::int32_t pid);
    // The executable's file name, else the kernel's command name, else "Unknown-" and the pid.
    std::string getProcessName(std::int32_t pid);

private:
    // A process object of the sound system and the pid it reports.
    struct AudioProcess {
        platform::AudioObjectID object = 0;
        std::int32_t pid = 0;
    };

    // None when there is no list to go through (a failed query, an empty
    // list): its one line is all that is printed.
    std::optional<std::vector<AudioProcess>> processesRunningInput();
    bool runsInput(const AudioProcess& process);
    // None for a process whose audio object went away while it was looked up.
    std::optional<ProcessInfo> identify(const AudioProcess& process);
    ProcessInfo identifyApplication(std::int32_t pid, const platform::RunningApplication& application);
    ProcessInfo identifyPlainProcess(std::int32_t pid);
    void say(const std::string& text) const;
    void sayFolded(const std::string& helper, std::int32_t pid, const std::string& parent,
                   std::int32_t parentPid) const;

    platform::AudioObjects& audioObjects_;
    platform::Processes& processes_;
    const bool verbose_;
    const std::function<Clock::time_point()> now_;
    std::map<std::int32_t, Clock::time_point> processFirstSeen_;
};

}  // namespace sonigrab
