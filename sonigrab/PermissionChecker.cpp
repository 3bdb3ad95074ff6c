/*
 * Answers with one word whether microphone or screen-recording capture may run, without recording
 * and without asking the user. The microphone path reads the capture devices' authorization status
 * and maps it to a word. The system-audio path first requires macOS 13 or later, then tries a
 * preflight check, then a shareable-content query whose error decides between "denied" and
 * "prompt". The `verbose` flag only adds prefixed diagnostic lines along the way.
 */
#include "sonigrab/PermissionChecker.hpp"

#include "platform/Continuation.hpp"
#include "platform/LineOutput.hpp"
#include "platform/PlatformError.hpp"

#include <optional>
#include <string_view>

namespace sonigrab {

namespace {

// Diagnostics appear only in verbose mode, each line prefixed with the checker's tag.
void say(bool verbose, std::string_view text) {
    if (verbose) {
        platform::printLine("[PermissionChecker] " + std::string(text));
    }
}

struct MicrophoneAnswer {
    const char* word;
    const char* line;
};

// Restricted and denied give the same word, "denied"; any status not listed gives "unknown". For
// example, authorized returns "granted" with the line "Microphone permission: granted".
MicrophoneAnswer microphoneAnswer(int status) {
    switch (status) {
        case platform::authorization::notDetermined:
            return {"prompt", "Microphone permission: not determined (will prompt)"};
        case platform::authorization::restricted:
            return {"denied", "Microphone permission: restricted"};
        case platform::authorization::denied:
            return {"denied", "Microphone permission: denied"};
        case platform::authorization::authorized:
            return {"granted", "Microphone permission: granted"};
        default:
            return {"unknown", "Microphone permission: unknown"};
    }
}

// The query's error, or none when it succeeded.
std::optional<platform::PlatformError> queryShareableContent(platform::ScreenCapture& screenCapture) {
    // The content passed to the callback is ignored; only whether the query reported an error
    // matters, and that error is what wait() returns.
    platform::Continuation<std::optional<platform::PlatformError>> answer;
    screenCapture.getShareableContent(
        [&answer](const std::optional<platform::ShareableContent>& /*content*/,
                  std::optional<platform::PlatformError> error) { answer.resume(std::move(error)); });
    return answer.wait();
}

}  // namespace

std::string PermissionChecker::checkSonigrabPermission(const std::string& source, bool verbose,
                                                       const Services& services) {
    say(verbose, "Checking permission for source: " + source);
    // Only the exact string "microphone" selects the microphone; anything else, including an empty
    // string, is checked as system audio.
    if (source == "microphone") {
        return checkMicrophonePermission(verbose, services);
    }
    return checkSystemAudioPermission(verbose, services);
}

std::string PermissionChecker::checkMicrophonePermission(bool verbose, const Services& services) {
    const int status = services.captureDevices.authorizationStatus();
    say(verbose, "Microphone authorization status: " + std::to_string(status));
    const auto answer = microphoneAnswer(status);
    say(verbose, answer.line);
    return answer.word;
}

std::string PermissionChecker::checkSystemAudioPermission(bool verbose, const Services& services) {
    // Below 13.0 the answer is "unsupported" and screen capture is never touched.
    if (!services.system.isOperatingSystemAtLeast(13, 0)) {
        say(verbose, "macOS version does not support ScreenCaptureKit");
        return "unsupported";
    }
    say(verbose, "Checking screen recording permission");
    // A passing preflight answers at once; the slower content query runs only when it fails.
    if (services.screenCapture.preflightScreenCaptureAccess()) {
        say(verbose, "Screen recording permission: granted (preflight check)");
        return "granted";
    }
    say(verbose, "Preflight check failed, querying SCShareableContent");
    const auto error = queryShareableContent(services.screenCapture);
    if (!error) {
        say(verbose, "Screen recording permission: granted (content query)");
        return "granted";
    }
    say(verbose, "SCShareableContent error: " + error->domain + ", code: " + std::to_string(error->code));
    // Only this one domain and code pair counts as a refusal; any other error, such as one from
    // another domain, is reported as "prompt".
    if (error->domain == platform::kScreenCaptureErrorDomain && error->code == platform::kUserDeclinedErrorCode) {
        say(verbose, "Screen recording permission: denied");
        return "denied";
    }
    say(verbose, "Screen recording permission: not determined (will prompt)");
    return "prompt";
}

}  // namespace sonigrab
