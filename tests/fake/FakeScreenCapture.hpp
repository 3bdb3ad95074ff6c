#pragma once

#include "platform/ScreenCapture.hpp"
#include "platform/SerialQueue.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace platform::fake {

// What a stream does; each stream takes the settings current when it is made.
struct FakeStreamSettings {
    // addStreamOutput() throws PlatformException with it (and registers nothing).
    std::optional<PlatformError> addOutputError = std::nullopt;
    // The completions of startCapture() / stopCapture() carry it.
    std::optional<PlatformError> startError = std::nullopt;
    std::optional<PlatformError> stopError = std::nullopt;
};

// A planar 32-bit float sample buffer, one vector per channel (all of one length).
SampleBuffer makeAudioSampleBuffer(const std::vector<std::vector<float>>& channels, double sampleRate = 48000);

// The threads the service answers on; shared by the service and its streams.
struct FakeScreenCaptureThreads {
    SerialQueue completions{"FakeScreenCapture.Completions"};
    SerialQueue delegate{"FakeScreenCapture.Delegate"};
};

// A stream as made: filter, configuration and delegate, its outputs and its
// start/stop calls. The test hands it sample buffers and makes it fail.
// Completions run on the service's completion thread.
class FakeCaptureStream final : public CaptureStream, public std::enable_shared_from_this<FakeCaptureStream> {
public:
    struct Output {
        std::weak_ptr<StreamOutput> output;
        StreamOutputType type = StreamOutputType::audio;
        DispatchQueue* queue = nullptr;
    };

    FakeCaptureStream(ContentFilter filter, StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate,
                      FakeStreamSettings settings, std::weak_ptr<FakeScreenCaptureThreads> threads);

    // Driving.
    // Hands the buffer to every output of `type` on that output's queue, whether
    // or not the stream captures, and waits until they have returned; returns
    // how many outputs still existed and got it. Never call it from an output's queue.
    std::size_t deliver(const SampleBuffer& buffer, StreamOutputType type = StreamOutputType::audio);
    // The stream stops by itself: it stops capturing and its delegate is told on
    // the service's delegate thread. Returns once the delegate has returned;
    // false when the delegate no longer exists.
    bool stopWithError(const PlatformError& error);

    // Records.
    const ContentFilter& filter() const { return filter_; }
    const StreamConfiguration& configuration() const { return configuration_; }
    std::shared_ptr<StreamDelegate> delegate() const { return delegate_.lock(); }
    std::vector<Output> outputs() const;
    int addOutputCalls() const;
    int startCalls() const;
    int stopCalls() const;
    // Started without error and neither stopped without error nor failed since.
    bool isCapturing() const;

    void addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type, DispatchQueue& queue) override;
    void startCapture(StreamCompletion completion) override;
    void stopCapture(StreamCompletion completion) override;

private:
    void complete(StreamCompletion completion, std::optional<PlatformError> error);

    const ContentFilter filter_;
    const StreamConfiguration configuration_;
    const std::weak_ptr<StreamDelegate> delegate_;
    const FakeStreamSettings settings_;
    const std::weak_ptr<FakeScreenCaptureThreads> threads_;

    mutable std::mutex mutex_;
    std::vector<Output> outputs_;
    int addOutputCalls_ = 0;
    int startCalls_ = 0;
    int stopCalls_ = 0;
    bool capturing_ = false;
};

// The screen-capture service. Content queries take the queued answers first,
// one per query, in order, then the default answer (one display, id 1).
// Streams take the queued settings first, then the default settings (all
// succeed). Preflight answers true unless set.
class FakeScreenCapture final : public ScreenCapture {
public:
    using ContentAnswer = std::variant<ShareableContent, PlatformError>;

    static ShareableContent oneDisplay();
    // The error of a user who declined screen recording.
    static PlatformError userDeclinedError();

    FakeScreenCapture();
    ~FakeScreenCapture() override;

    // Knobs.
    void setContentAnswer(ContentAnswer answer);
    void queueContentAnswer(ContentAnswer answer);
    void setStreamSettings(const FakeStreamSettings& settings);
    void queueStreamSettings(const FakeStreamSettings& settings);
    void setPreflightAnswer(bool granted);

    // Records.
    int contentQueries() const;
    int preflightCalls() const;
    std::vector<std::shared_ptr<FakeCaptureStream>> streams() const;
    std::shared_ptr<FakeCaptureStream> lastStream() const;

    void getShareableContent(ShareableContentCompletion completion) override;
    CaptureStreamPtr makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                std::weak_ptr<StreamDelegate> delegate) override;
    bool preflightScreenCaptureAccess() override;

private:
    mutable std::mutex mutex_;
    ContentAnswer defaultAnswer_;
    std::deque<ContentAnswer> queuedAnswers_;
    FakeStreamSettings defaultSettings_;
    std::deque<FakeStreamSettings> queuedSettings_;
    bool preflight_ = true;
    int contentQueries_ = 0;
    int preflightCalls_ = 0;
    std::vector<std::shared_ptr<FakeCaptureStream>> streams_;

    // Last: stopped first, running what is still queued while the rest lives.
    std::shared_ptr<FakeScreenCaptureThreads> threads_;
};

}  // namespace platform::fake
