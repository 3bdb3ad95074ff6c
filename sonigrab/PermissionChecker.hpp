#pragma once

#include "platform/CaptureDevices.hpp"
#include "platform/ScreenCapture.hpp"
#include "platform/SystemInfo.hpp"

#include <string>

namespace sonigrab {

// One word telling whether a capture of a source could run now, without
// recording and without asking the user: "granted", "denied", "prompt",
// "unknown" or "unsupported". Keeps no state between calls.
struct PermissionChecker {
    struct Services {
        platform::CaptureDevices& captureDevices;
        platform::ScreenCapture& screenCapture;
        platform::SystemInfo& system;
    };

    // `source` is already lower-cased; "microphone" asks about the microphone,
    // anything else ("system", "both") about screen recording alone.
    static std::string checkSonigrabPermission(const std::string& source, bool verbose, const Services& services);

private:
    static std::string checkMicrophonePermission(bool verbose, const Services& services);
    static std::string checkSystemAudioPermission(bool verbose, const Services& services);
};

}  // namespace sonigrab
