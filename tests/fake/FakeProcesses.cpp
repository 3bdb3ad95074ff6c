/*
 * Keeps per-pid maps of applications, kernel records and executable paths, plus a set of pids
 * whose kernel query fails, all under one mutex; each query returns a copy of what it finds.
 */
#include "fake/FakeProcesses.hpp"

namespace platform::fake {

namespace {
// Kernel command length limit; a 20-character command keeps only its first 15.
constexpr std::size_t kCommandLength = 15;
}

void FakeProcesses::setRunningApplication(std::int32_t pid, RunningApplication application) {
    std::lock_guard lock(mutex_);
    applications_[pid] = std::move(application);
}

// The command is truncated before taking the lock, since it touches only the local copy.
void FakeProcesses::setKernelRecord(std::int32_t pid, KernelProcessRecord record) {
    if (record.command.size() > kCommandLength) {
        record.command.resize(kCommandLength);
    }
    std::lock_guard lock(mutex_);
    // Clearing a failing query here means whichever of failKernelQuery and setKernelRecord ran
    // last for a pid decides the result.
    failingKernelQueries_.erase(pid);
    kernelRecords_[pid] = std::move(record);
}

void FakeProcesses::failKernelQuery(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    failingKernelQueries_.insert(pid);
}

void FakeProcesses::setExecutablePath(std::int32_t pid, std::string path) {
    std::lock_guard lock(mutex_);
    executablePaths_[pid] = std::move(path);
}

void FakeProcesses::removeProcess(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    applications_.erase(pid);
    kernelRecords_.erase(pid);
    failingKernelQueries_.erase(pid);
    executablePaths_.erase(pid);
}

std::optional<RunningApplication> FakeProcesses::runningApplication(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    auto found = applications_.find(pid);
    if (found == applications_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// The failing set is checked first, so it overrides any stored record.
std::optional<KernelProcessRecord> FakeProcesses::kernelProcessRecord(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    if (failingKernelQueries_.contains(pid)) {
        return std::nullopt;
    }
    auto found = kernelRecords_.find(pid);
    // An unknown pid gets a value-initialized record, not nullopt; only a failing query yields
    // nullopt.
    return found == kernelRecords_.end() ? KernelProcessRecord{} : found->second;
}

std::optional<std::string> FakeProcesses::executablePath(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    auto found = executablePaths_.find(pid);
    if (found == executablePaths_.end()) {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace platform::fake
