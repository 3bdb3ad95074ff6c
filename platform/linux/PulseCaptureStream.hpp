#pragma once

#include "platform/ScreenCapture.hpp"
#include "platform/linux/PulseConnection.hpp"
#include "platform/linux/PulseRecordStream.hpp"
#include "platform/linux/PulseSinkFollower.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::linux_audio {

// A record stream on a sink's monitor. Start and stop run one after the other
// on a thread of the stream's own and complete there (a failure, an exception
// included, is the completion's error); each server delivery becomes one sample
// buffer for each audio output, on that output's queue. A stream on the default
// sink follows the default: when it changes, the recording moves to the new
// default's monitor (a new record stream replaces the old one once it records,
// so at most a fragment is lost) and the delegate is told where it went.
class PulseCaptureStream final : public CaptureStream, public std::enable_shared_from_this<PulseCaptureStream> {
public:
    // Make with std::make_shared: start and stop keep the stream alive until they complete.
    // `listedAsDefault`: the filter's display is the one content listed as the default.
    PulseCaptureStream(std::shared_ptr<PulseConnection> connection, ContentFilter filter,
                       StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate,
                       bool listedAsDefault = false);
    // Stops recording; each output queue must outlive the recording.
    ~PulseCaptureStream() override;

    void addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type, DispatchQueue& queue) override;
    void startCapture(StreamCompletion completion) override;
    // After its completion runs no output call is running or will run: the
    // stop waits, without a time limit, for a delivery that is running (one
    // blocked in a slow write, say). So never wait for a stop's completion on
    // an output queue of this stream.
    void stopCapture(StreamCompletion completion) override;

    // The record fragment the server granted while capturing, in frames; 0 otherwise.
    std::uint32_t grantedFragmentFrames();

private:
    struct Output {
        std::weak_ptr<StreamOutput> output;
        StreamOutputType type;
        DispatchQueue* queue;
    };

    void enqueue(std::function<void()> operation);
    void drain();
    std::optional<PlatformError> start();
    std::optional<PlatformError> openOnDisplay();
    std::optional<PlatformError> stop();
    void waitForOutputQueues();
    PulseResult<std::unique_ptr<PulseRecordStream>> openRecord(const SinkInfo& sink, std::uint64_t tag);

    void watchDefaultSink();
    void stopWatching();
    void scheduleFollow();
    void follow();
    // Makes the record `tag` the one that delivers, unless it or the current
    // one has failed.
    bool makeActive(std::uint64_t tag);

    // Server's thread; neither throws. `tag` names the record stream calling.
    void deliver(std::uint64_t tag, const std::string& sink, const void* data, std::size_t bytes) noexcept;
    void failed(std::uint64_t tag, const std::string& sink, const PulseError& error) noexcept;
    void gatherAndHandOver(const void* data, std::size_t bytes);
    static PlatformError describedFailure(const std::string& sink, const PulseError& error);
    void reportFailure(const PlatformError& reported);
    void tellDelegate(std::function<void(StreamDelegate&, CaptureStream&)> call);

    const std::shared_ptr<PulseConnection> connection_;
    const ContentFilter filter_;
    const bool listedAsDefault_;
    const StreamConfiguration configuration_;
    const std::weak_ptr<StreamDelegate> delegate_;

    std::mutex outputsMutex_;
    std::vector<Output> outputs_;

    // Start and stop, in the order they were asked for.
    std::mutex controlMutex_;
    std::deque<std::function<void()>> pending_;
    bool draining_ = false;

    // Used by the operation that runs, one at a time; recordMutex_ also guards
    // record_ against readers outside the operations.
    std::mutex recordMutex_;
    std::unique_ptr<PulseRecordStream> record_;
    bool started_ = false;
    std::optional<PulseSinkFollower> follower_;
    std::optional<ListenerId> listener_;
    std::uint64_t lastTag_ = 0;
    std::atomic<bool> followQueued_ = false;

    // Which record stream delivers, and the last one that failed; changed with
    // the main loop locked, so a swap and a failure never cross.
    std::atomic<std::uint64_t> activeRecord_ = 0;
    std::atomic<std::uint64_t> failedRecord_ = 0;

    // What the server's thread has gathered towards the next sample buffer.
    std::vector<float> gathered_;
    std::uint32_t fragmentFrames_ = 0;

    // Deliveries already queued when capture stops are dropped.
    std::atomic<bool> capturing_ = false;
    // A delivery that could not be handed over is reported once per start.
    std::atomic<bool> deliveryFailed_ = false;
};

}  // namespace platform::linux_audio
