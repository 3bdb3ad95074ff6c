#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// What the platform knows of a process that is an application.
struct RunningApplication {
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
};

// The kernel's record of a process; all zero for a process that has vanished.
struct KernelProcessRecord {
    std::int32_t parentPid = 0;
    // At most 15 characters.
    std::string command;
};

class Processes {
public:
    virtual ~Processes() = default;
    // None for a process that is not an application.
    virtual std::optional<RunningApplication> runningApplication(std::int32_t pid) = 0;
    // None when the query itself fails.
    virtual std::optional<KernelProcessRecord> kernelProcessRecord(std::int32_t pid) = 0;
    // None when the path cannot be read.
    virtual std::optional<std::string> executablePath(std::int32_t pid) = 0;
};

}  // namespace platform
