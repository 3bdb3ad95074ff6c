#include "platform/linux/ProcProcesses.hpp"

#include "platform/linux/ProcStat.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace platform::linux_audio {

namespace {

std::string procPath(std::int32_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// The whole file, or the errno that stopped the reading.
struct FileText {
    std::string text;
    int error = 0;
};

FileText readWholeFile(const std::string& path) {
    FileText result;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        result.error = errno;
        return result;
    }
    char chunk[1024];
    for (;;) {
        const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
        if (count > 0) {
            result.text.append(chunk, static_cast<std::size_t>(count));
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            result.error = errno;
            break;
        }
    }
    ::close(descriptor);
    return result;
}

}  // namespace

ProcProcesses::ProcProcesses(std::shared_ptr<PulseAudioObjects> audioObjects)
    : audioObjects_(std::move(audioObjects)) {}

std::optional<RunningApplication> ProcProcesses::runningApplication(std::int32_t pid) {
    return audioObjects_->runningApplication(pid);
}

std::optional<KernelProcessRecord> ProcProcesses::kernelProcessRecord(std::int32_t pid) {
    const FileText stat = readWholeFile(procPath(pid, "stat"));
    // A process that is gone, or goes while it is read, has an empty record:
    // the callers tell a vanished process from a failed query this way.
    if (stat.error == ENOENT || stat.error == ESRCH || (stat.error == 0 && stat.text.empty())) {
        return KernelProcessRecord{};
    }
    if (stat.error != 0) {
        return std::nullopt;
    }
    return parseProcStat(stat.text);
}

std::optional<std::string> ProcProcesses::executablePath(std::int32_t pid) {
    const std::string link = procPath(pid, "exe");
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (length <= 0) {
            return std::nullopt;
        }
        // readlink truncates silently: a full buffer may hold part of the path.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        }
        if (buffer.size() >= (1U << 20)) {
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace platform::linux_audio
