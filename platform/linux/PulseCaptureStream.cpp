#include "platform/linux/PulseCaptureStream.hpp"

#include "platform/Deinterleave.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/linux/PulseScreenCapture.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>

namespace platform::linux_audio {

namespace {

// Audio format flags of a sample buffer: float, packed, non-interleaved.
constexpr std::uint32_t kFormatFlagIsFloat = 1U << 0;
constexpr std::uint32_t kFormatFlagIsPacked = 1U << 3;
constexpr std::uint32_t kFormatFlagIsNonInterleaved = 1U << 5;

PlatformError layerError(int code, std::string text) {
    return {std::string(kSoundServerErrorDomain), code, std::move(text)};
}

// A start or stop that throws (out of memory, say) is reported as its error:
// it runs on a thread nobody joins, where an exception would end the process.
std::optional<PlatformError> attempt(const char* what, const std::function<std::optional<PlatformError>()>& operation) {
    try {
        return operation();
    } catch (const std::exception& failure) {
        return layerError(PA_ERR_INTERNAL, std::string(what) + " failed: " + failure.what());
    } catch (...) {
        return layerError(PA_ERR_INTERNAL, std::string(what) + " failed");
    }
}

}  // namespace

PulseCaptureStream::PulseCaptureStream(std::shared_ptr<PulseConnection> connection, ContentFilter filter,
                                       StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate,
                                       bool listedAsDefault)
    : connection_(std::move(connection)),
      filter_(std::move(filter)),
      listedAsDefault_(listedAsDefault),
      configuration_(configuration),
      delegate_(std::move(delegate)) {}

PulseCaptureStream::~PulseCaptureStream() {
    stopWatching();
    capturing_ = false;
    if (record_) {
        record_->close();
    }
}

void PulseCaptureStream::addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                         DispatchQueue& queue) {
    std::lock_guard lock(outputsMutex_);
    outputs_.push_back({std::move(output), type, &queue});
}

void PulseCaptureStream::startCapture(StreamCompletion completion) {
    enqueue([this, completion = std::move(completion)] {
        completion(attempt("Starting the system audio capture", [this] { return start(); }));
    });
}

void PulseCaptureStream::stopCapture(StreamCompletion completion) {
    enqueue([this, completion = std::move(completion)] {
        completion(attempt("Stopping the system audio capture", [this] { return stop(); }));
    });
}

std::uint32_t PulseCaptureStream::grantedFragmentFrames() {
    std::lock_guard lock(recordMutex_);
    return record_ ? record_->grantedFragmentFrames() : 0;
}

void PulseCaptureStream::enqueue(std::function<void()> operation) {
    {
        std::lock_guard lock(controlMutex_);
        pending_.push_back(std::move(operation));
        if (draining_) {
            return;
        }
        draining_ = true;
    }
    // The thread holds the stream; the last holder may be it, and then the
    // stream ends on this thread, which nobody joins.
    std::thread([self = shared_from_this()] { self->drain(); }).detach();
}

void PulseCaptureStream::drain() {
    for (;;) {
        std::function<void()> operation;
        {
            std::lock_guard lock(controlMutex_);
            if (pending_.empty()) {
                draining_ = false;
                return;
            }
            operation = std::move(pending_.front());
            pending_.pop_front();
        }
        try {
            operation();
        } catch (...) {
            // Only a completion can throw here; the operations after it still run.
        }
    }
}

std::optional<PlatformError> PulseCaptureStream::start() {
    if (started_) {
        return layerError(PA_ERR_BADSTATE, "The stream is already capturing");
    }
    if (!configuration_.capturesAudio) {
        // Nothing of the screen is captured on Linux: a stream without audio delivers nothing.
        started_ = true;
        return std::nullopt;
    }
    if (configuration_.sampleRate <= 0 || configuration_.channelCount <= 0 ||
        configuration_.channelCount > static_cast<int>(PA_CHANNELS_MAX)) {
        return layerError(PA_ERR_INVALID, "The stream configuration asks for an invalid audio format (" +
                                              std::to_string(configuration_.sampleRate) + " Hz, " +
                                              std::to_string(configuration_.channelCount) + " channels)");
    }
    // Before the server is asked for its default: a change after the answer is not missed.
    watchDefaultSink();
    auto error = openOnDisplay();
    if (error) {
        stopWatching();
    }
    return error;
}

std::optional<PlatformError> PulseCaptureStream::openOnDisplay() {
    auto server = connection_->serverInfo();
    if (!server) {
        return captureError(server.error());
    }
    auto sinks = connection_->sinks();
    if (!sinks) {
        return captureError(sinks.error());
    }
    const auto sink = std::find_if(sinks.value().begin(), sinks.value().end(),
                                   [&](const SinkInfo& info) { return info.name == filter_.display.name; });
    if (sink == sinks.value().end()) {
        return layerError(PA_ERR_NOENTITY, "The sound output '" + filter_.display.name + "' is not available");
    }

    // Before the stream opens: from then on the server's thread owns these.
    fragmentFrames_ =
        PulseRecordStream::Options::shortFragmentFrames(static_cast<std::uint32_t>(configuration_.sampleRate));
    gathered_.clear();
    gathered_.reserve(static_cast<std::size_t>(fragmentFrames_) * 2 *
                      static_cast<std::size_t>(configuration_.channelCount));
    deliveryFailed_ = false;
    capturing_ = true;
    const std::uint64_t tag = ++lastTag_;
    activeRecord_ = tag;
    auto opened = openRecord(*sink, tag);
    if (!opened) {
        capturing_ = false;
        return captureError(opened.error());
    }
    {
        std::lock_guard lock(recordMutex_);
        record_ = std::move(opened.value());
    }
    follower_.emplace(sink->name, server->defaultSinkName, sinks.value(), listedAsDefault_);
    started_ = true;
    return std::nullopt;
}

PulseResult<std::unique_ptr<PulseRecordStream>> PulseCaptureStream::openRecord(const SinkInfo& sink,
                                                                               std::uint64_t tag) {
    PulseRecordStream::Options options;
    options.source = sink.monitorSourceName;
    options.spec.format = PA_SAMPLE_FLOAT32NE;
    options.spec.rate = static_cast<std::uint32_t>(configuration_.sampleRate);
    options.spec.channels = static_cast<std::uint8_t>(configuration_.channelCount);
    options.fragmentFrames = fragmentFrames_;
    options.streamName = "System audio";
    return PulseRecordStream::open(
        connection_, options,
        [this, tag, name = sink.name](const void* data, std::size_t bytes) { deliver(tag, name, data, bytes); },
        [this, tag, name = sink.name](const PulseError& error) { failed(tag, name, error); });
}

std::optional<PlatformError> PulseCaptureStream::stop() {
    if (!started_) {
        return layerError(PA_ERR_BADSTATE, "The stream is not capturing");
    }
    stopWatching();
    capturing_ = false;
    std::unique_ptr<PulseRecordStream> record;
    {
        std::lock_guard lock(recordMutex_);
        record = std::move(record_);
    }
    if (record) {
        record->close();
    }
    started_ = false;
    waitForOutputQueues();
    return std::nullopt;
}

void PulseCaptureStream::waitForOutputQueues() {
    std::vector<DispatchQueue*> queues;
    {
        std::lock_guard lock(outputsMutex_);
        for (const Output& output : outputs_) {
            if (std::find(queues.begin(), queues.end(), output.queue) == queues.end()) {
                queues.push_back(output.queue);
            }
        }
    }
    struct Barrier {
        std::mutex mutex;
        std::condition_variable passed;
        std::size_t remaining = 0;
    };
    auto barrier = std::make_shared<Barrier>();
    barrier->remaining = queues.size();
    // Behind everything queued before it: deliveries that were waiting find
    // capturing_ off and return at once; one that is running (perhaps blocked
    // in a socket write) is waited for, however long it takes.
    for (DispatchQueue* queue : queues) {
        queue->async([barrier] {
            {
                std::lock_guard lock(barrier->mutex);
                --barrier->remaining;
            }
            barrier->passed.notify_all();
        });
    }
    std::unique_lock lock(barrier->mutex);
    barrier->passed.wait(lock, [&] { return barrier->remaining == 0; });
}

void PulseCaptureStream::watchDefaultSink() {
    listener_ = connection_->addEventListener([weakSelf = weak_from_this()](const ServerEvent& event) {
        // A new sink may be the default the server named before it existed,
        // and a sink or its monitor may become recordable only after the
        // server already named it the default (PipeWire): look again then.
        const bool mayMove = event.facility == ServerFacility::server ||
                             ((event.facility == ServerFacility::sink || event.facility == ServerFacility::source) &&
                              event.change != ServerChange::removed);
        if (!mayMove) {
            return;
        }
        if (auto self = weakSelf.lock()) {
            self->scheduleFollow();
        }
    });
}

void PulseCaptureStream::stopWatching() {
    if (listener_) {
        connection_->removeEventListener(*listener_);
        listener_.reset();
    }
}

// On the connection's event thread, which must not wait for the server: the
// move runs on the stream's own thread, in turn with start and stop, and a
// burst of changes asks for one move.
void PulseCaptureStream::scheduleFollow() {
    if (followQueued_.exchange(true)) {
        return;
    }
    try {
        enqueue([this] { follow(); });
    } catch (const std::exception&) {
        followQueued_ = false;  // no thread for it now: the next change tries again
    }
}

void PulseCaptureStream::follow() {
    followQueued_ = false;
    if (!started_ || !follower_ || !follower_->follows() || failedRecord_ == activeRecord_) {
        return;
    }
    // A server that does not answer fails the record stream too, and that is reported.
    auto server = connection_->serverInfoOfNewClient();
    auto sinks = connection_->sinks();
    if (!server || !sinks) {
        return;
    }
    const auto target = follower_->sinkToFollow(server->defaultSinkName, sinks.value());
    if (!target) {
        return;
    }
    const Display display{PulseScreenCapture::displayIdFor(target->name), target->name};
    const std::uint64_t tag = ++lastTag_;
    auto opened = openRecord(*target, tag);
    if (!opened) {
        tellDelegate(
            [change = OutputSwitch{display, captureError(opened.error())}](
                StreamDelegate& delegate, CaptureStream& stream) { delegate.streamDidSwitchOutput(stream, change); });
        return;
    }
    if (!makeActive(tag)) {
        opened.value()->close();
        return;
    }
    std::unique_ptr<PulseRecordStream> previous;
    {
        std::lock_guard lock(recordMutex_);
        previous = std::exchange(record_, std::move(opened.value()));
    }
    if (previous) {
        previous->close();
    }
    follower_->movedTo(target->name);
    tellDelegate([change = OutputSwitch{display, std::nullopt}](StreamDelegate& delegate, CaptureStream& stream) {
        delegate.streamDidSwitchOutput(stream, change);
    });
}

bool PulseCaptureStream::makeActive(std::uint64_t tag) {
    return connection_->withContext([&](pa_context*) {
        const std::uint64_t failed = failedRecord_;
        if (failed == activeRecord_ || failed == tag) {
            return false;
        }
        activeRecord_ = tag;
        return true;
    });
}

void PulseCaptureStream::deliver(std::uint64_t tag, const std::string& sink, const void* data,
                                 std::size_t bytes) noexcept {
    if (tag != activeRecord_) {
        return;  // the record stream being replaced, or its replacement before it takes over
    }
    // The server's thread runs libpulse's C code: nothing may be thrown through it.
    try {
        gatherAndHandOver(data, bytes);
    } catch (const std::exception& failure) {
        if (deliveryFailed_.exchange(true)) {
            return;
        }
        try {
            reportFailure(
                layerError(PA_ERR_INTERNAL, "System audio capture of '" + sink + "' lost its data: " + failure.what()));
        } catch (...) {
            // Out of memory for the report too: the delegate cannot be told.
        }
    }
}

void PulseCaptureStream::gatherAndHandOver(const void* data, std::size_t bytes) {
    const std::uint32_t channels = static_cast<std::uint32_t>(configuration_.channelCount);
    const auto* samples = static_cast<const float*>(data);
    gathered_.insert(gathered_.end(), samples, samples + bytes / sizeof(float));
    // The server may hand data over in pieces of a few milliseconds; one sample
    // buffer per fragment keeps the hand-overs (and wake-ups) at about 100 a second.
    const std::size_t frames = gathered_.size() / channels;
    if (frames < fragmentFrames_) {
        return;
    }
    // Interleaved from the server; the sample buffer holds one channel after the other.
    auto block = std::make_shared<std::vector<std::uint8_t>>(frames * channels * sizeof(float));
    auto* samplesOut = reinterpret_cast<float*>(block->data());
    std::vector<float*> planes(channels);
    for (std::uint32_t channel = 0; channel < channels; ++channel) {
        planes[channel] = samplesOut + std::size_t{channel} * frames;
    }
    platform::deinterleave(gathered_.data(), channels, static_cast<std::uint32_t>(frames), planes.data());
    gathered_.erase(gathered_.begin(), gathered_.begin() + static_cast<std::ptrdiff_t>(frames * channels));
    SampleBuffer buffer;
    buffer.formatDescription =
        AudioStreamBasicDescription{static_cast<double>(configuration_.sampleRate), channels, 32,
                                    kFormatFlagIsFloat | kFormatFlagIsPacked | kFormatFlagIsNonInterleaved};
    buffer.numSamples = static_cast<std::int64_t>(frames);
    buffer.dataBuffer = std::move(block);

    std::weak_ptr<PulseCaptureStream> weakSelf = weak_from_this();
    std::lock_guard lock(outputsMutex_);
    for (const Output& output : outputs_) {
        if (output.type != StreamOutputType::audio) {
            continue;
        }
        output.queue->async([weakSelf, target = output.output, buffer] {
            auto self = weakSelf.lock();
            auto receiver = target.lock();
            if (self && receiver && self->capturing_.load()) {
                receiver->streamDidOutputSampleBuffer(*self, buffer, StreamOutputType::audio);
            }
        });
    }
}

void PulseCaptureStream::failed(std::uint64_t tag, const std::string& sink, const PulseError& error) noexcept {
    failedRecord_ = tag;
    if (tag != activeRecord_) {
        return;  // a replacement that never took over
    }
    try {
        reportFailure(describedFailure(sink, error));
    } catch (...) {
        // Out of memory for a few strings: the delegate cannot be told.
    }
}

PlatformError PulseCaptureStream::describedFailure(const std::string& sink, const PulseError& error) {
    PlatformError reported = captureError(error);
    if (error.code == PA_ERR_KILLED || error.code == PA_ERR_NOENTITY) {
        reported.localizedDescription = "The sound output '" + sink + "' went away (" + pa_strerror(error.code) + ")";
    } else {
        reported.localizedDescription = "System audio capture of '" + sink + "' stopped: " + error.text;
    }
    return reported;
}

void PulseCaptureStream::reportFailure(const PlatformError& reported) {
    tellDelegate([reported](StreamDelegate& delegate, CaptureStream& stream) {
        delegate.streamDidStopWithError(stream, reported);
    });
}

void PulseCaptureStream::tellDelegate(std::function<void(StreamDelegate&, CaptureStream&)> call) {
    globalUserInitiatedQueue().async([weakSelf = weak_from_this(), delegate = delegate_, call = std::move(call)] {
        auto self = weakSelf.lock();
        auto receiver = delegate.lock();
        if (self && receiver) {
            try {
                call(*receiver, *self);
            } catch (...) {
                // The delegate's own failure; the shared queue must go on.
            }
        }
    });
}

}  // namespace platform::linux_audio
