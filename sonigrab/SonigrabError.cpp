/*
 * Builds each tool error with its fixed message text. The status-carrying cases go through
 * withStatus, which appends the status in decimal and also keeps it as a number. The
 * screen-capture case appends the platform error's description and keeps the whole platform error.
 * Every other case has a constant message and leaves both optional details empty.
 */
#include "sonigrab/SonigrabError.hpp"

#include <utility>

namespace sonigrab {

// Status and underlying error start empty; only the factories that need them fill them in.
SonigrabError::SonigrabError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {}

SonigrabError SonigrabError::withStatus(Case errorCase, const char* text, std::int32_t status) {
    // The message is the prefix followed by the decimal status, so a tap creation status of 7
    // gives "Failed to create audio tap: 7". A negative status keeps its minus sign.
    SonigrabError error(errorCase, text + std::to_string(status));
    error.status_ = status;
    return error;
}

SonigrabError SonigrabError::audioTapCreationFailed(std::int32_t status) {
    return withStatus(Case::audioTapCreationFailed, "Failed to create audio tap: ", status);
}

SonigrabError SonigrabError::aggregateDeviceCreationFailed(std::int32_t status) {
    return withStatus(Case::aggregateDeviceCreationFailed, "Failed to create aggregate device: ", status);
}

SonigrabError SonigrabError::audioIOCallbackSetupFailed(std::int32_t status) {
    return withStatus(Case::audioIOCallbackSetupFailed, "Failed to setup audio IO callback: ", status);
}

SonigrabError SonigrabError::audioDeviceStartFailed(std::int32_t status) {
    return withStatus(Case::audioDeviceStartFailed, "Failed to start audio device: ", status);
}

SonigrabError SonigrabError::screenCaptureError(platform::PlatformError error) {
    SonigrabError result(Case::screenCaptureError, "Screen capture failed: " + error.localizedDescription);
    // Moved in only after the message is built, because the message reads from error before the
    // move.
    result.underlying_ = std::move(error);
    return result;
}

SonigrabError SonigrabError::audioTapUUIDRetrievalFailed() {
    return {Case::audioTapUUIDRetrievalFailed, "Failed to retrieve audio tap UUID"};
}

SonigrabError SonigrabError::audioFormatRetrievalFailed() {
    return {Case::audioFormatRetrievalFailed, "Failed to retrieve audio format"};
}

SonigrabError SonigrabError::audioFormatCreationFailed() {
    return {Case::audioFormatCreationFailed, "Failed to create audio format"};
}

SonigrabError SonigrabError::coreAudioTapsNotImplemented() {
    return {Case::coreAudioTapsNotImplemented, "Core Audio Taps implementation is not complete"};
}

SonigrabError SonigrabError::permissionDenied() {
    return {Case::permissionDenied, "Audio recording permission denied"};
}

SonigrabError SonigrabError::noDisplayFound() {
    return {Case::noDisplayFound, "No display found for content filtering"};
}

SonigrabError SonigrabError::assetWriterSetupFailed() {
    return {Case::assetWriterSetupFailed, "Failed to setup asset writer"};
}

SonigrabError SonigrabError::unsupportedSystem() { return {Case::unsupportedSystem, "Unsupported system version"}; }

SonigrabError SonigrabError::invalidConfiguration() {
    return {Case::invalidConfiguration, "Invalid configuration provided"};
}

}  // namespace sonigrab
