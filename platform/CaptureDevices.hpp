#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Microphone authorization as the platform reports it; other values may occur.
namespace authorization {
inline constexpr int notDetermined = 0;
inline constexpr int restricted = 1;
inline constexpr int denied = 2;
inline constexpr int authorized = 3;
}  // namespace authorization

struct CaptureDevice {
    std::string localizedName;
    std::string uniqueID;
    std::string manufacturer;
};

// An opened input of a capture device.
class CaptureDeviceInput {
public:
    virtual ~CaptureDeviceInput() = default;
    virtual const CaptureDevice& device() const = 0;
};

using CaptureDeviceInputPtr = std::shared_ptr<CaptureDeviceInput>;

// A capture session that is never started: it only tells whether it takes an input.
class CaptureSession {
public:
    virtual ~CaptureSession() = default;
    virtual bool canAddInput(const CaptureDeviceInputPtr& input) = 0;
    virtual void addInput(const CaptureDeviceInputPtr& input) = 0;
};

class CaptureDevices {
public:
    virtual ~CaptureDevices() = default;
    // Never asks the user.
    virtual int authorizationStatus() = 0;
    // Asks if needed; the completion runs once, on a thread of the platform's choosing.
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
    virtual std::optional<CaptureDevice> defaultDevice() = 0;
    // Throws PlatformException with a localized description when the input cannot be made.
    virtual CaptureDeviceInputPtr makeInput(const CaptureDevice& device) = 0;
    virtual std::unique_ptr<CaptureSession> makeSession() = 0;
    // The built-in microphones, in the platform's order.
    virtual std::vector<CaptureDevice> builtInMicrophones() = 0;
};

}  // namespace platform
