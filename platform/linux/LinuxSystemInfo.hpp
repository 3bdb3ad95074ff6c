#pragma once

#include "platform/SystemInfo.hpp"

namespace platform::linux_audio {

// The version gates of the logic guard services that exist here wherever a
// sound server does (system-audio capture included), so every gate passes.
class LinuxSystemInfo final : public SystemInfo {
public:
    bool isOperatingSystemAtLeast(int major, int minor) override;
};

}  // namespace platform::linux_audio
