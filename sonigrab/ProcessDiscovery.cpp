/*
 * Lists the applications currently capturing audio input. It reads the sound system's
 * process-object list, keeps the objects that report running input, and names each one from its
 * running-application record or else from its executable path. A helper is replaced by its parent,
 * duplicates by pid are dropped, launchd and pid 1 are removed, and the rest is ordered newest
 * first by a first-seen time. That time is kept in processFirstSeen_ across calls until
 * forgetFirstSeen() clears it.
 */
#include "sonigrab/ProcessDiscovery.hpp"

#include "platform/LineOutput.hpp"

#include <algorithm>
#include <set>

namespace sonigrab {

namespace {

// Patterns are matched as case-sensitive substrings, which is why both "Helper" and "helper"
// appear; a name such as "Browser Helper (Renderer)" matches two of them.
constexpr std::array<std::string_view, 8> kHelperPatterns = {
    "Helper", "helper", "(Renderer)", "(Plugin)", "(GPU)", "(Audio)", "Graphics and Media", ".helper",
};

constexpr platform::AudioObjectPropertyAddress kProcessListAddress{platform::kAudioHardwarePropertyProcessObjectList};

// True when any pattern occurs anywhere in the text; an empty text matches none.
bool containsHelperPattern(std::string_view text) {
    return std::any_of(kHelperPatterns.begin(), kHelperPatterns.end(),
                       [text](std::string_view pattern) { return text.find(pattern) != std::string_view::npos; });
}

// The last non-empty piece between slashes, none when there is none.
std::optional<std::string> lastPathComponent(const std::string& path) {
    // Trailing slashes are skipped first. For example, "/usr/bin/" gives end 7 and slash 4, so the
    // result is "bin". "///" gives none, and a path without a slash is returned whole.
    const auto end = path.find_last_not_of('/');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    const auto slash = path.find_last_of('/', end);
    const auto begin = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(begin, end + 1 - begin);
}

// Formats a pid such as 42 as " (PID: 42)".
std::string pidText(std::int32_t pid) { return " (PID: " + std::to_string(pid) + ")"; }

}  // namespace

ProcessDiscovery::ProcessDiscovery(platform::AudioObjects& audioObjects, platform::Processes& processes, bool verbose,
                                   std::function<Clock::time_point()> now)
    : audioObjects_(audioObjects), processes_(processes), verbose_(verbose), now_(std::move(now)) {}

void ProcessDiscovery::say(const std::string& text) const {
    if (verbose_) {
        platform::printLine(std::string(kMonitorLinePrefix) + text);
    }
}

void ProcessDiscovery::sayFolded(const std::string& helper, std::int32_t pid, const std::string& parent,
                                 std::int32_t parentPid) const {
    say("Helper " + platform::escapeControlCharacters(helper) + pidText(pid) + " \u2192 parent " +
        platform::escapeControlCharacters(parent) + pidText(parentPid));
}

// The list is read in two steps, first its byte size and then its data; either failure prints one
// line and gives none.
std::optional<std::vector<ProcessDiscovery::AudioProcess>> ProcessDiscovery::processesRunningInput() {
    std::uint32_t size = 0;
    if (const auto status =
            audioObjects_.getPropertyDataSize(platform::kAudioObjectSystemObject, kProcessListAddress, size)) {
        say("Failed to get processes property size: " + std::to_string(status));
        return std::nullopt;
    }
    // Less than one ID's worth of bytes, zero included, is treated as no list at all.
    if (size < sizeof(platform::AudioObjectID)) {
        say("No audio processes found");
        return std::nullopt;
    }
    // Any remainder bytes are dropped. For example, 12 bytes with 4-byte IDs make 3 slots.
    std::vector<platform::AudioObjectID> objects(size / sizeof(platform::AudioObjectID), 0);
    if (const auto status = audioObjects_.getPropertyData(platform::kAudioObjectSystemObject, kProcessListAddress, size,
                                                          objects.data())) {
        say("Failed to get processes data: " + std::to_string(status));
        return std::nullopt;
    }
    // Slots the read left unfilled stay 0, an object that does not exist.
    std::vector<AudioProcess> running;
    // Each object is first asked for its pid and then whether it runs input; only the second
    // answer decides whether it is kept.
    for (const auto object : objects) {
        AudioProcess process{object};
        // A pid that cannot be read stays 0.
        platform::getPropertyValue(audioObjects_, object, platform::kAudioProcessPropertyPID, process.pid);
        if (runsInput(process)) {
            running.push_back(process);
        }
    }
    return running;
}

// A failed read counts as not running, so only a successful read of a nonzero value says yes.
bool ProcessDiscovery::runsInput(const AudioProcess& process) {
    std::uint32_t running = 0;
    return platform::getPropertyValue(audioObjects_, process.object, platform::kAudioProcessPropertyIsRunningInput,
                                      running) == platform::kAudioHardwareNoError &&
           running != 0;
}

// A failed or empty list gives an empty result before any naming is done.
std::vector<ProcessInfo> ProcessDiscovery::getRealMicUsingApps() {
    const auto running = processesRunningInput();
    if (!running) {
        return {};
    }
    std::vector<ProcessInfo> entries;
    std::set<std::int32_t> listed;
    for (const auto& process : *running) {
        auto entry = identify(process);
        // Deduplication keys on the pid after folding, so two helpers of one parent give a single
        // entry, and the first one found is kept.
        if (entry && listed.insert(entry->pid).second) {
            entries.push_back(std::move(*entry));
        }
    }
    std::erase_if(entries, [this](const ProcessInfo& entry) {
        // A process is dropped when either its name is "launchd" or its pid is 1.
        const bool system = entry.name == "launchd" || entry.pid == 1;
        if (system) {
            say("Skipping system process: " + platform::escapeControlCharacters(entry.name) + pidText(entry.pid));
        }
        return system;
    });

    const auto now = now_();
    for (const auto& entry : entries) {
        // try_emplace keeps the earliest time for a pid already known and stamps only new pids
        // with now. That is also why at() below always finds the pid.
        processFirstSeen_.try_emplace(entry.pid, now);
    }
    const auto firstSeen = [this](std::int32_t pid) { return processFirstSeen_.at(pid); };
    // Newest first: if pid 10 was first seen at t1 and pid 20 at a later t2, pid 20 comes first.
    // Entries sharing a time keep their list order.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const ProcessInfo& a, const ProcessInfo& b) { return firstSeen(a.pid) > firstSeen(b.pid); });

    if (verbose_) {
        say("Found " + std::to_string(entries.size()) + " unique process(es) using mic:");
        for (const auto& entry : entries) {
            platform::printLine("  - " + platform::escapeControlCharacters(entry.name) +
                                " (PID: " + std::to_string(entry.pid) +
                                ", Bundle: " + platform::escapeControlCharacters(entry.bundleId) +
                                ", First seen: " + defaultDateText(firstSeen(entry.pid)) + ")");
        }
    }
    return entries;
}

// A running-application record is preferred; the kernel-level naming is used only when there is
// none.
std::optional<ProcessInfo> ProcessDiscovery::identify(const AudioProcess& process) {
    if (const auto application = processes_.runningApplication(process.pid)) {
        return identifyApplication(process.pid, *application);
    }
    // The application record may have gone with the recorder after its object
    // was listed: a process that left is no plain process to name by its parent.
    if (!runsInput(process)) {
        return std::nullopt;
    }
    return identifyPlainProcess(process.pid);
}

// A missing bundle identifier or name becomes an empty string. The helper is replaced only when
// its parent pid reads and that parent has an application record; otherwise its own entry stands.
ProcessInfo ProcessDiscovery::identifyApplication(std::int32_t pid, const platform::RunningApplication& application) {
    ProcessInfo own{application.bundleIdentifier.value_or(""), application.localizedName.value_or(""), pid};
    // With an empty bundle identifier, any non-empty name counts as a helper here, so such an
    // application is folded whenever its parent has a record.
    if (!isHelperProcess(own.name, own.bundleId)) {
        return own;
    }
    const auto parent = getParentPID(pid);
    if (!parent) {
        return own;
    }
    const auto parentApplication = processes_.runningApplication(*parent);
    if (!parentApplication) {
        return own;
    }
    ProcessInfo folded{parentApplication->bundleIdentifier.value_or(""), parentApplication->localizedName.value_or(""),
                       *parent};
    sayFolded(own.name, pid, folded.name, *parent);
    return folded;
}

ProcessInfo ProcessDiscovery::identifyPlainProcess(std::int32_t pid) {
    const std::string name = getProcessName(pid);
    // The bundle id passed is empty, so any non-empty name counts as a helper, and the process is
    // reported as its parent whenever the parent pid reads as 1 or more.
    if (isHelperProcess(name, "")) {
        if (const auto parent = getParentPID(pid)) {
            const auto parentApplication = processes_.runningApplication(*parent);
            std::string parentName;
            if (parentApplication && parentApplication->localizedName) {
                parentName = *parentApplication->localizedName;
            } else {
                parentName = getProcessName(*parent);
            }
            // The fold is printed only when the parent has an application record, although the
            // entry is replaced either way.
            if (parentApplication) {
                sayFolded(name, pid, parentName, *parent);
            }
            // The parent's name fills both the bundle field and the name field.
            return {parentName, parentName, *parent};
        }
    }
    return {name, name, pid};
}

// Name patterns are checked first. Without a bundle identifier, any non-empty name counts;
// otherwise the bundle identifier's patterns decide. For example, ("Tool", "com.x.helper") is true
// through ".helper".
bool ProcessDiscovery::isHelperProcess(std::string_view name, std::string_view bundleId) {
    if (containsHelperPattern(name)) {
        return true;
    }
    if (bundleId.empty()) {
        return !name.empty();
    }
    return containsHelperPattern(bundleId);
}

std::optional<std::int32_t> ProcessDiscovery::getParentPID(std::int32_t pid) {
    const auto record = processes_.kernelProcessRecord(pid);
    // A failed lookup and a parent pid of 0 or less both give none.
    if (!record || record->parentPid < 1) {
        return std::nullopt;
    }
    return record->parentPid;
}

std::string ProcessDiscovery::getProcessName(std::int32_t pid) {
    // The executable's last path component wins; the kernel's command name is used only when there
    // is no usable path.
    if (const auto path = processes_.executablePath(pid)) {
        if (auto file = lastPathComponent(*path)) {
            return *file;
        }
    }
    const auto record = processes_.kernelProcessRecord(pid);
    if (!record) {
        return "Unknown-" + std::to_string(pid);
    }
    return record->command;
}

}  // namespace sonigrab
