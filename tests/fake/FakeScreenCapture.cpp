/*
 * FakeScreenCapture hands out content answers and FakeCaptureStream objects, taking queued answers
 * and settings before the defaults. Every stream shares the service's FakeScreenCaptureThreads
 * through a weak_ptr. Completions of content queries and of start and stop are posted to the
 * completions queue, while stopWithError runs the delegate on the delegate queue and waits for it.
 * deliver posts a buffer to each matching output's own queue and waits for all of them.
 * makeAudioSampleBuffer builds the planar buffers that deliver carries.
 */
#include "fake/FakeScreenCapture.hpp"

#include "fake/WaitUntil.hpp"

#include <atomic>
#include <cstring>
#include <future>
#include <stdexcept>

namespace platform::fake {

namespace {
// Float, packed, non-interleaved.
constexpr std::uint32_t kPlanarFloatFlags = 0x1 | 0x8 | 0x20;
}  // namespace

// The frame count comes from the first channel and channels are laid out one after another.
// Example: two channels of 3 frames give 24 bytes, the second channel starting at byte 12,
// numSamples 3. No channels give zero bytes, zero frames and zero channels.
SampleBuffer makeAudioSampleBuffer(const std::vector<std::vector<float>>& channels, double sampleRate) {
    const std::size_t frames = channels.empty() ? 0 : channels.front().size();
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(channels.size() * frames * sizeof(float));
    for (std::size_t c = 0; c < channels.size(); ++c) {
        // The length check runs before each copy, so a mismatched channel throws before anything
        // is written past its slot.
        if (channels[c].size() != frames) {
            throw std::invalid_argument("makeAudioSampleBuffer: channels of different lengths");
        }
        std::memcpy(bytes->data() + c * frames * sizeof(float), channels[c].data(), frames * sizeof(float));
    }
    SampleBuffer buffer;
    buffer.formatDescription =
        AudioStreamBasicDescription{sampleRate, static_cast<std::uint32_t>(channels.size()), 32, kPlanarFloatFlags};
    buffer.numSamples = static_cast<std::int64_t>(frames);
    buffer.dataBuffer = std::move(bytes);
    return buffer;
}

FakeCaptureStream::FakeCaptureStream(ContentFilter filter, StreamConfiguration configuration,
                                     std::weak_ptr<StreamDelegate> delegate, FakeStreamSettings settings,
                                     std::weak_ptr<FakeScreenCaptureThreads> threads)
    : filter_(std::move(filter)),
      configuration_(configuration),
      delegate_(std::move(delegate)),
      settings_(std::move(settings)),
      threads_(std::move(threads)) {}

// shared_from_this keeps the stream alive inside posted work, so the stream must be owned by a
// shared_ptr, as makeStream does. The counter is a shared atomic because the tasks run on other
// queues.
std::size_t FakeCaptureStream::deliver(const SampleBuffer& buffer, StreamOutputType type) {
    auto self = shared_from_this();
    auto delivered = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<std::future<void>> pending;
    // The queue belongs to the output: held here until the work has run, and
    // let go on this thread, never on the output's own queue.
    std::vector<std::shared_ptr<StreamOutput>> receivers;
    // outputs() returns a copy taken under the lock, so the loop runs without mutex_ and an output
    // added meanwhile is not seen.
    for (const auto& output : outputs()) {
        auto receiver = output.output.lock();
        if (output.type != type || !receiver) {
            continue;
        }
        receivers.push_back(std::move(receiver));
        // The task relocks its own weak_ptr, and only a successful lock counts toward the result.
        pending.push_back(postTracked(*output.queue, [self, delivered, buffer, type, target = output.output] {
            if (auto receiver = target.lock()) {
                receiver->streamDidOutputSampleBuffer(*self, buffer, type);
                ++*delivered;
            }
        }));
    }
    // Waits for every task in turn, so the returned count is final.
    for (auto& done : pending) {
        awaitTracked(done);
    }
    return *delivered;
}

// capturing_ is cleared before the delegate runs, so the delegate already sees isCapturing() as
// false.
bool FakeCaptureStream::stopWithError(const PlatformError& error) {
    {
        std::lock_guard lock(mutex_);
        capturing_ = false;
    }
    auto threads = threads_.lock();
    if (!threads) {
        throw std::logic_error("FakeCaptureStream used after its FakeScreenCapture");
    }
    // Shared because the flag is set on the delegate queue and read here after the wait.
    auto called = std::make_shared<bool>(false);
    runOnQueueAndWait(threads->delegate, [self = shared_from_this(), called, error] {
        if (auto delegate = self->delegate_.lock()) {
            delegate->streamDidStopWithError(*self, error);
            *called = true;
        }
    });
    return *called;
}

std::vector<FakeCaptureStream::Output> FakeCaptureStream::outputs() const {
    std::lock_guard lock(mutex_);
    return outputs_;
}

int FakeCaptureStream::addOutputCalls() const {
    std::lock_guard lock(mutex_);
    return addOutputCalls_;
}

int FakeCaptureStream::startCalls() const {
    std::lock_guard lock(mutex_);
    return startCalls_;
}

int FakeCaptureStream::stopCalls() const {
    std::lock_guard lock(mutex_);
    return stopCalls_;
}

bool FakeCaptureStream::isCapturing() const {
    std::lock_guard lock(mutex_);
    return capturing_;
}

// Counted before the error check, so a failing call shows in addOutputCalls() but registers
// nothing. Only the queue's address is kept, and deliver posts to it later.
void FakeCaptureStream::addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                        DispatchQueue& queue) {
    std::lock_guard lock(mutex_);
    ++addOutputCalls_;
    if (settings_.addOutputError) {
        throw PlatformException(*settings_.addOutputError);
    }
    outputs_.push_back({std::move(output), type, &queue});
}

// capturing_ turns true only without a start error; the completion is posted outside the lock and
// carries that error.
void FakeCaptureStream::startCapture(StreamCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        ++startCalls_;
        if (!settings_.startError) {
            capturing_ = true;
        }
    }
    complete(std::move(completion), settings_.startError);
}

// A stop error leaves capturing_ as it was.
void FakeCaptureStream::stopCapture(StreamCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        ++stopCalls_;
        if (!settings_.stopError) {
            capturing_ = false;
        }
    }
    complete(std::move(completion), settings_.stopError);
}

// While the threads exist, completions never run on the caller's thread.
void FakeCaptureStream::complete(StreamCompletion completion, std::optional<PlatformError> error) {
    if (auto threads = threads_.lock()) {
        threads->completions.async(
            [completion = std::move(completion), error = std::move(error)] { completion(error); });
        return;
    }
    // The service is gone (test teardown): answering here beats leaving a waiter hanging.
    completion(std::move(error));
}

ShareableContent FakeScreenCapture::oneDisplay() { return ShareableContent{{Display{1, "Speakers"}}}; }

PlatformError FakeScreenCapture::userDeclinedError() {
    return {std::string(kScreenCaptureErrorDomain), kUserDeclinedErrorCode, "The user declined screen recording"};
}

// The default answer starts as one display, and the threads created here are shared with every
// stream.
FakeScreenCapture::FakeScreenCapture()
    : defaultAnswer_(oneDisplay()), threads_(std::make_shared<FakeScreenCaptureThreads>()) {}

FakeScreenCapture::~FakeScreenCapture() = default;

void FakeScreenCapture::setContentAnswer(ContentAnswer answer) {
    std::lock_guard lock(mutex_);
    defaultAnswer_ = std::move(answer);
}

// Queued answers are consumed one per query, first in first out, before the default applies.
void FakeScreenCapture::queueContentAnswer(ContentAnswer answer) {
    std::lock_guard lock(mutex_);
    queuedAnswers_.push_back(std::move(answer));
}

void FakeScreenCapture::setStreamSettings(const FakeStreamSettings& settings) {
    std::lock_guard lock(mutex_);
    defaultSettings_ = settings;
}

void FakeScreenCapture::queueStreamSettings(const FakeStreamSettings& settings) {
    std::lock_guard lock(mutex_);
    queuedSettings_.push_back(settings);
}

void FakeScreenCapture::setPreflightAnswer(bool granted) {
    std::lock_guard lock(mutex_);
    preflight_ = granted;
}

int FakeScreenCapture::contentQueries() const {
    std::lock_guard lock(mutex_);
    return contentQueries_;
}

int FakeScreenCapture::preflightCalls() const {
    std::lock_guard lock(mutex_);
    return preflightCalls_;
}

std::vector<std::shared_ptr<FakeCaptureStream>> FakeScreenCapture::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::shared_ptr<FakeCaptureStream> FakeScreenCapture::lastStream() const {
    std::lock_guard lock(mutex_);
    return streams_.empty() ? nullptr : streams_.back();
}

// Every query is counted. The default is copied, then replaced by the front queued answer if any.
// The variant decides which completion argument is nullopt.
void FakeScreenCapture::getShareableContent(ShareableContentCompletion completion) {
    ContentAnswer answer;
    {
        std::lock_guard lock(mutex_);
        ++contentQueries_;
        answer = defaultAnswer_;
        if (!queuedAnswers_.empty()) {
            answer = std::move(queuedAnswers_.front());
            queuedAnswers_.pop_front();
        }
    }
    threads_->completions.async([completion = std::move(completion), answer = std::move(answer)] {
        if (const auto* content = std::get_if<ShareableContent>(&answer)) {
            completion(*content, std::nullopt);
        } else {
            completion(std::nullopt, std::get<PlatformError>(answer));
        }
    });
}

// Settings are fixed when the stream is made, so later setStreamSettings calls leave existing
// streams alone; streams_ keeps each stream alive for the test.
CaptureStreamPtr FakeScreenCapture::makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                               std::weak_ptr<StreamDelegate> delegate) {
    std::lock_guard lock(mutex_);
    FakeStreamSettings settings = defaultSettings_;
    if (!queuedSettings_.empty()) {
        settings = queuedSettings_.front();
        queuedSettings_.pop_front();
    }
    auto stream = std::make_shared<FakeCaptureStream>(filter, configuration, std::move(delegate), settings, threads_);
    streams_.push_back(stream);
    return stream;
}

bool FakeScreenCapture::preflightScreenCaptureAccess() {
    std::lock_guard lock(mutex_);
    ++preflightCalls_;
    return preflight_;
}

}  // namespace platform::fake
