/*
 * Maps the platform's authorization codes to the tool's status words and carries out the
 * permission tool's actions against one shared CaptureDevices. Each action logs through say, which
 * prints only when verbose, and hands back a plain value rather than throwing. requestPermission
 * is the only one that waits: it blocks on a Continuation that the platform's answer handler
 * resumes.
 */
#include "hearkey/MicrophonePermissionManager.hpp"

#include "platform/Continuation.hpp"
#include "platform/LineOutput.hpp"

#include <exception>

namespace hearkey {

// The unknown case leaves the switch, so the final return also covers any value outside the
// enumerators.
std::string_view word(PermissionStatus status) {
    switch (status) {
        case PermissionStatus::granted:
            return "granted";
        case PermissionStatus::denied:
            return "denied";
        case PermissionStatus::prompt:
            return "prompt";
        case PermissionStatus::restricted:
            return "restricted";
        case PermissionStatus::unknown:
            break;
    }
    return "unknown";
}

PermissionStatus permissionStatusOf(int authorization) {
    switch (authorization) {
        // Not yet determined means the user has not been asked, which the tool reports as prompt.
        case platform::authorization::notDetermined:
            return PermissionStatus::prompt;
        case platform::authorization::restricted:
            return PermissionStatus::restricted;
        case platform::authorization::denied:
            return PermissionStatus::denied;
        case platform::authorization::authorized:
            return PermissionStatus::granted;
        default:
            return PermissionStatus::unknown;
    }
}

// Every action dereferences captureDevices_ without a check, so it must not be null.
MicrophonePermissionManager::MicrophonePermissionManager(bool verbose,
                                                         std::shared_ptr<platform::CaptureDevices> captureDevices)
    : verbose_(verbose), captureDevices_(std::move(captureDevices)) {}

void MicrophonePermissionManager::say(std::string_view line) const {
    if (verbose_) {
        platform::printLine(line);
    }
}

PermissionStatus MicrophonePermissionManager::checkPermissionStatus() const {
    const PermissionStatus status = permissionStatusOf(captureDevices_->authorizationStatus());
    say("Current permission status: " + std::string(word(status)));
    return status;
}

bool MicrophonePermissionManager::requestPermission() const {
    say("Requesting microphone permission...");
    // The status is read once: only not-determined and unrecognised values get past the two checks
    // to requestAccess.
    const int status = captureDevices_->authorizationStatus();
    if (status == platform::authorization::restricted || status == platform::authorization::denied) {
        say("Permission previously denied or restricted, cannot request again");
        return false;
    }
    if (status == platform::authorization::authorized) {
        say("Permission already granted");
        return true;
    }
    // The answer comes on a thread of the platform's; the handler may outlive this call's frame.
    auto answer = std::make_shared<platform::Continuation<bool>>();
    // The handler calls say before resume, and wait does not return until resume, so `this` is
    // still alive whenever the handler uses it.
    captureDevices_->requestAccess([this, answer](bool granted) {
        say(std::string("Permission request result: ") + (granted ? "granted" : "denied"));
        answer->resume(granted);
    });
    return answer->wait();
}

bool MicrophonePermissionManager::testMicrophoneAccess() const {
    say("Testing microphone access...");
    auto session = captureDevices_->makeSession();
    const auto device = captureDevices_->defaultDevice();
    if (!device) {
        say("No audio input device found");
        return false;
    }
    platform::CaptureDeviceInputPtr input;
    try {
        // An input that cannot be made throws; its text is escaped before printing and the test
        // answers false.
        input = captureDevices_->makeInput(*device);
    } catch (const std::exception& error) {
        say("Error testing microphone access: " + platform::escapeControlCharacters(error.what()));
        return false;
    }
    // The session is never started; adding the input is the whole test.
    if (!session->canAddInput(input)) {
        say("Cannot add audio input to capture session");
        return false;
    }
    session->addInput(input);
    say("Successfully created capture session");
    return true;
}

std::vector<AudioDevice> MicrophonePermissionManager::getAvailableDevices() const {
    std::vector<AudioDevice> devices;
    // The manufacturer is kept as well, though the device listing prints only the name and unique
    // ID.
    for (const auto& device : captureDevices_->builtInMicrophones()) {
        devices.push_back({device.localizedName, device.uniqueID, device.manufacturer});
    }
    return devices;
}

}  // namespace hearkey
