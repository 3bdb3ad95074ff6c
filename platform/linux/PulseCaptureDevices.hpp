#pragma once

#include "platform/CaptureDevices.hpp"
#include "platform/linux/PulseConnection.hpp"

#include <memory>

namespace platform::linux_audio {

// Capture devices are the server's sources. Linux asks no per-program consent:
// the microphone is authorized unless the server refuses this client.
class PulseCaptureDevices final : public CaptureDevices {
public:
    explicit PulseCaptureDevices(std::shared_ptr<PulseConnection> connection) : connection_(std::move(connection)) {}

    // 3, or 2 when the server refuses this client; 3 too when no server answers:
    // nothing refused it, and a capture's own error then names the cause.
    int authorizationStatus() override;
    // Answers at once, on a thread of its own.
    void requestAccess(std::function<void(bool granted)> completion) override;
    // The default source.
    std::optional<CaptureDevice> defaultDevice() override;
    // Opens and closes a record stream on the device's source.
    CaptureDeviceInputPtr makeInput(const CaptureDevice& device) override;
    std::unique_ptr<CaptureSession> makeSession() override;
    // Sources that are not monitors and whose form factor is "internal", in the server's order.
    std::vector<CaptureDevice> builtInMicrophones() override;

private:
    const std::shared_ptr<PulseConnection> connection_;
};

}  // namespace platform::linux_audio
