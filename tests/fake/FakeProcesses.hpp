#pragma once

#include "platform/Processes.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace platform::fake {

// Process records by pid. A pid nobody set reads as a vanished process: no
// application, a zero kernel record, no executable path.
class FakeProcesses final : public Processes {
public:
    void setRunningApplication(std::int32_t pid, RunningApplication application);
    // The command is cut to 15 characters, as the kernel keeps it.
    void setKernelRecord(std::int32_t pid, KernelProcessRecord record);
    // The kernel query itself fails for pid (no record at all).
    void failKernelQuery(std::int32_t pid);
    void setExecutablePath(std::int32_t pid, std::string path);
    // Forgets everything about pid.
    void removeProcess(std::int32_t pid);

    std::optional<RunningApplication> runningApplication(std::int32_t pid) override;
    std::optional<KernelProcessRecord> kernelProcessRecord(std::int32_t pid) override;
    std::optional<std::string> executablePath(std::int32_t pid) override;

private:
    mutable std::mutex mutex_;
    std::map<std::int32_t, RunningApplication> applications_;
    std::map<std::int32_t, KernelProcessRecord> kernelRecords_;
    std::set<std::int32_t> failingKernelQueries_;
    std::map<std::int32_t, std::string> executablePaths_;
};

}  // namespace platform::fake
