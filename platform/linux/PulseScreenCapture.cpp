#include "platform/linux/PulseScreenCapture.hpp"

#include "platform/linux/PulseCaptureStream.hpp"

#include <thread>

namespace platform::linux_audio {

PlatformError captureError(const PulseError& error) {
    if (error.accessRefused()) {
        return {std::string(kScreenCaptureErrorDomain), kUserDeclinedErrorCode, error.text};
    }
    return error.toPlatformError();
}

std::uint32_t PulseScreenCapture::displayIdFor(const std::string& sinkName) {
    // FNV-1a: the same name gives the same id in every process and after a restart.
    std::uint32_t hash = 2166136261U;
    for (const char c : sinkName) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619U;
    }
    return hash != 0 ? hash : 1;
}

namespace {

PulseResult<ShareableContent> listShareableContent(PulseConnection& connection) {
    auto server = connection.serverInfo();
    if (!server) {
        return server.error();
    }
    auto sinks = connection.sinks();
    if (!sinks) {
        return sinks.error();
    }
    ShareableContent content;
    for (const SinkInfo& sink : sinks.value()) {
        Display display{PulseScreenCapture::displayIdFor(sink.name), sink.name};
        if (sink.name == server->defaultSinkName) {
            content.displays.insert(content.displays.begin(), std::move(display));
        } else {
            content.displays.push_back(std::move(display));
        }
    }
    return content;
}

}  // namespace

void PulseScreenCapture::getShareableContent(ShareableContentCompletion completion) {
    std::thread([connection = connection_, listedDefault = listedDefault_,
                 completion = std::move(completion)]() mutable {
        // The caller waits for the completion: it runs once, whatever fails.
        std::optional<PulseResult<ShareableContent>> listed;
        try {
            listed = listShareableContent(*connection);
        } catch (const std::exception& error) {
            listed = PulseError{PA_ERR_INTERNAL, error.what()};
        }
        // Let go first: once woken, the caller may end the process or connect
        // anew, and this thread must not still be closing a connection then.
        connection.reset();
        if (listed->ok()) {
            if (!listed->value().displays.empty()) {
                const std::lock_guard lock(listedDefault->mutex);
                listedDefault->sinkName = listed->value().displays.front().name;
            }
            completion(std::move(listed->value()), std::nullopt);
        } else {
            completion(std::nullopt, captureError(listed->error()));
        }
    }).detach();
}

CaptureStreamPtr PulseScreenCapture::makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                                std::weak_ptr<StreamDelegate> delegate) {
    bool listedAsDefault = false;
    {
        const std::lock_guard lock(listedDefault_->mutex);
        listedAsDefault = filter.display.name == listedDefault_->sinkName;
    }
    return std::make_shared<PulseCaptureStream>(connection_, filter, configuration, std::move(delegate),
                                                listedAsDefault);
}

// Only a refusal denies: with no server to ask, nothing refused this client,
// as the microphone authorization reads too; a capture then names the cause.
bool PulseScreenCapture::preflightScreenCaptureAccess() {
    const auto error = connection_->waitUntilReady();
    return !(error && error->accessRefused());
}

}  // namespace platform::linux_audio
