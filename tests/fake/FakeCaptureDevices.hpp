#pragma once

#include "platform/CaptureDevices.hpp"
#include "platform/PlatformError.hpp"
#include "platform/SerialQueue.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::fake {

// Microphone authorization and capture devices. Defaults: authorized, requests
// granted, one default device that is also the one built-in microphone, inputs
// that open, sessions that take them. Access answers run on a thread of the
// fake's own; held answers wait for releaseRequests() (never given otherwise).
// An answer leaves the authorization status as the test set it.
class FakeCaptureDevices final : public CaptureDevices {
public:
    struct Calls {
        int authorizationStatus = 0;
        int requestAccess = 0;
        int defaultDevice = 0;
        int makeInput = 0;
        int makeSession = 0;
        int canAddInput = 0;
        int addInput = 0;
        int builtInMicrophones = 0;
    };

    static CaptureDevice builtInMicrophone();

    FakeCaptureDevices();
    ~FakeCaptureDevices() override;

    // Knobs.
    void setAuthorizationStatus(int status);
    // The answer of requests still to come, and of held ones when released.
    void setRequestAnswer(bool granted);
    void setHoldRequests(bool hold);
    // Answers the held requests on the answer thread; returns how many.
    std::size_t releaseRequests();
    std::size_t heldRequests() const;
    void setDefaultDevice(std::optional<CaptureDevice> device);
    // makeInput() throws PlatformException with it.
    void setMakeInputError(std::optional<PlatformError> error);
    void setSessionsAcceptInput(bool accept);
    void setBuiltInMicrophones(std::vector<CaptureDevice> devices);

    // Records.
    Calls calls() const;
    // The devices of the inputs that sessions took, in order.
    std::vector<CaptureDevice> inputsAdded() const;

    int authorizationStatus() override;
    void requestAccess(std::function<void(bool granted)> completion) override;
    std::optional<CaptureDevice> defaultDevice() override;
    CaptureDeviceInputPtr makeInput(const CaptureDevice& device) override;
    std::unique_ptr<CaptureSession> makeSession() override;
    std::vector<CaptureDevice> builtInMicrophones() override;

private:
    // Shared with the sessions, which may outlive a call.
    struct State;
    class Session;

    std::shared_ptr<State> state_;
    SerialQueue answerThread_{"FakeCaptureDevices.Answers"};
};

}  // namespace platform::fake
