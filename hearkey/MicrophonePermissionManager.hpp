#pragma once

#include "platform/CaptureDevices.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hearkey {

enum class PermissionStatus { granted, denied, prompt, restricted, unknown };

// The word the command prints for a status.
std::string_view word(PermissionStatus status);

// The platform's authorization value as a status; values it does not know are `unknown`.
PermissionStatus permissionStatusOf(int authorization);

struct AudioDevice {
    std::string name;
    std::string uniqueID;
    std::string manufacturer;
};

// The four actions of the permission tool against the platform's capture
// devices. None fails: every outcome is a value. With `verbose` each prints
// its diagnostic lines, without a prefix, before the caller prints a result.
class MicrophonePermissionManager {
public:
    MicrophonePermissionManager(bool verbose, std::shared_ptr<platform::CaptureDevices> captureDevices);

    // Never asks the user.
    PermissionStatus checkPermissionStatus() const;
    // Asks the platform only when the status is not yet determined (or not
    // known); waits for its answer.
    bool requestPermission() const;
    // Whether an input made from the default device can be added to a capture
    // session that is never started; the authorization is not consulted.
    bool testMicrophoneAccess() const;
    // The built-in microphones, in the platform's order.
    std::vector<AudioDevice> getAvailableDevices() const;

private:
    void say(std::string_view line) const;

    const bool verbose_;
    const std::shared_ptr<platform::CaptureDevices> captureDevices_;
};

}  // namespace hearkey
