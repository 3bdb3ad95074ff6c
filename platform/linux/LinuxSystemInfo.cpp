#include "platform/linux/LinuxSystemInfo.hpp"

namespace platform::linux_audio {

bool LinuxSystemInfo::isOperatingSystemAtLeast(int /*major*/, int /*minor*/) { return true; }

}  // namespace platform::linux_audio
