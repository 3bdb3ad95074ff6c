#pragma once

#include "platform/DispatchQueue.hpp"
#include "platform/PlatformError.hpp"
#include "platform/SampleBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The error a capture service reports when the user declined screen recording.
inline constexpr std::string_view kScreenCaptureErrorDomain = "com.apple.screencapturekit";
inline constexpr long kUserDeclinedErrorCode = -3801;

// A sound output whose audio can be captured.
struct Display {
    std::uint32_t displayID = 0;
    std::string name;
};

struct ShareableContent {
    std::vector<Display> displays;
};

struct ContentFilter {
    Display display;
    std::vector<std::string> excludedApplications;
    std::vector<std::uint32_t> exceptingWindows;
};

struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
};

struct StreamConfiguration {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    MediaTime minimumFrameInterval{};
    std::uint32_t pixelFormat = 0;
    bool capturesAudio = false;
    int sampleRate = 48000;
    int channelCount = 2;
};

enum class StreamOutputType : int { screen = 0, audio = 1, microphone = 2 };

class CaptureStream;

class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    virtual void streamDidOutputSampleBuffer(CaptureStream& stream, const SampleBuffer& sampleBuffer,
                                             StreamOutputType type) = 0;
};

// A stream that records the default output moved to the one that became the
// default, or could not and records where it did.
struct OutputSwitch {
    Display display;  // where it moved, or tried to
    std::optional<PlatformError> error;
};

class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    // The stream stopped by itself; called on a queue of the service's choosing.
    virtual void streamDidStopWithError(CaptureStream& stream, const PlatformError& error) = 0;
    // On the same queue as a failure; the stream goes on recording either way.
    virtual void streamDidSwitchOutput(CaptureStream& /*stream*/, const OutputSwitch& /*change*/) {}
};

using StreamCompletion = std::function<void(std::optional<PlatformError> error)>;

class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Sample buffers of `type` go to `output` on `queue`. Throws PlatformException.
    virtual void addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type, DispatchQueue& queue) = 0;
    virtual void startCapture(StreamCompletion completion) = 0;
    virtual void stopCapture(StreamCompletion completion) = 0;
};

using CaptureStreamPtr = std::shared_ptr<CaptureStream>;

using ShareableContentCompletion =
    std::function<void(std::optional<ShareableContent> content, std::optional<PlatformError> error)>;

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // The completion runs once, on a thread of the service's choosing.
    virtual void getShareableContent(ShareableContentCompletion completion) = 0;
    virtual CaptureStreamPtr makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                        std::weak_ptr<StreamDelegate> delegate) = 0;
    // True when this process may capture, without asking the user.
    virtual bool preflightScreenCaptureAccess() = 0;
};

}  // namespace platform
