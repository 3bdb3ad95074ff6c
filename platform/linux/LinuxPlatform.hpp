#pragma once

#include "platform/Platform.hpp"

namespace platform::linux_audio {

// The real services: the sound server through libpulse, /proc and syslog.
Platform makeLinuxPlatform();

}  // namespace platform::linux_audio
