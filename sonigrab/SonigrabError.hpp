/*
 * Carries one tool failure as a case tag and a message text, plus two optional details that only
 * some cases fill: a numeric status or a wrapped platform error. The constructor is private, so
 * every value comes from the static factories, which pick the message. what() hands that message
 * to any catch of std::exception, and errorCase() lets callers branch without parsing text.
 */
#pragma once

#include "platform/PlatformError.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace sonigrab {

// The tool's own failures. The message is all the host ever sees of them.
class SonigrabError : public std::exception {
public:
    enum class Case {
        audioTapCreationFailed,
        aggregateDeviceCreationFailed,
        audioIOCallbackSetupFailed,
        audioDeviceStartFailed,
        screenCaptureError,
        audioTapUUIDRetrievalFailed,
        audioFormatRetrievalFailed,
        audioFormatCreationFailed,
        coreAudioTapsNotImplemented,
        permissionDenied,
        noDisplayFound,
        assetWriterSetupFailed,
        unsupportedSystem,
        invalidConfiguration,
    };

    static SonigrabError audioTapCreationFailed(std::int32_t status);
    static SonigrabError aggregateDeviceCreationFailed(std::int32_t status);
    static SonigrabError audioIOCallbackSetupFailed(std::int32_t status);
    static SonigrabError audioDeviceStartFailed(std::int32_t status);
    static SonigrabError screenCaptureError(platform::PlatformError error);
    static SonigrabError audioTapUUIDRetrievalFailed();
    static SonigrabError audioFormatRetrievalFailed();
    static SonigrabError audioFormatCreationFailed();
    static SonigrabError coreAudioTapsNotImplemented();
    static SonigrabError permissionDenied();
    static SonigrabError noDisplayFound();
    static SonigrabError assetWriterSetupFailed();
    static SonigrabError unsupportedSystem();
    static SonigrabError invalidConfiguration();

    Case errorCase() const noexcept { return case_; }
    // The status of the four status-carrying cases.
    std::optional<std::int32_t> status() const noexcept { return status_; }
    // The error that a screen-capture failure wraps.
    const std::optional<platform::PlatformError>& underlyingError() const noexcept { return underlying_; }

    // The pointer stays valid only while this error object and its message live unchanged.
    const char* what() const noexcept override { return message_.c_str(); }

private:
    // Private, so no case can be built with a message or details that differ from its factory's.
    SonigrabError(Case errorCase, std::string message);
    static SonigrabError withStatus(Case errorCase, const char* text, std::int32_t status);

    Case case_;
    std::string message_;
    std::optional<std::int32_t> status_;
    // Empty for every case but screenCaptureError.
    std::optional<platform::PlatformError> underlying_;
};

}  // namespace sonigrab
