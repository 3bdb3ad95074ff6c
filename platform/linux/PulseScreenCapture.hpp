#pragma once

#include "platform/ScreenCapture.hpp"
#include "platform/linux/PulseConnection.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace platform::linux_audio {

// System audio as screen-capture content: each sound output (sink) is a
// "display", the default one first; a stream records its monitor.
class PulseScreenCapture final : public ScreenCapture {
public:
    explicit PulseScreenCapture(std::shared_ptr<PulseConnection> connection)
        : connection_(std::move(connection)), listedDefault_(std::make_shared<ListedDefault>()) {}

    // Answers on a thread of its own. A server that refuses this client gives
    // the declined error; one that cannot be reached an error of this layer.
    void getShareableContent(ShareableContentCompletion completion) override;
    CaptureStreamPtr makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                std::weak_ptr<StreamDelegate> delegate) override;
    // No server refused this client (true also while none answers).
    bool preflightScreenCaptureAccess() override;

    // Stable for a sink name across queries and server restarts, never 0.
    static std::uint32_t displayIdFor(const std::string& sinkName);

private:
    // The display the last content listed first, as the default. The server
    // may settle on another default (PipeWire does, a moment after a sink
    // goes) before a stream made for it starts: that stream still follows.
    struct ListedDefault {
        std::mutex mutex;
        std::string sinkName;
    };

    const std::shared_ptr<PulseConnection> connection_;
    const std::shared_ptr<ListedDefault> listedDefault_;
};

// The error a capture reports for a server failure: the declined error when the
// server refused this client, else this layer's error as it stands.
PlatformError captureError(const PulseError& error);

}  // namespace platform::linux_audio
