#include "platform/linux/LinuxPlatform.hpp"

#include "platform/MainQueue.hpp"
#include "platform/linux/SyslogLogger.hpp"

#include <memory>

namespace platform::linux_audio {

Platform makeLinuxPlatform() {
    Platform platform;
    platform.mainQueue = &mainQueue();
    platform.userInitiatedQueue = &globalUserInitiatedQueue();
    platform.makeLogger = [](const std::string& subsystem, const std::string& category) -> LoggerPtr {
        return std::make_shared<SyslogLogger>(subsystem, category);
    };
    return platform;
}

}  // namespace platform::linux_audio
