/*
 * A test double for an audio engine that is also its own input node: its engine and node overrides
 * record each call under mutex_, and its push methods hand PCM buffers to whichever tap block is
 * installed. Buffers go through tapThread_, a serial queue, or run on the caller after that queue
 * is drained. Either way deliver() holds deliveryMutex_ so tap blocks never overlap, snapshots
 * tapBlock_ under mutex_, and stamps a steady-clock host time and a running sample time. The
 * factory builds engines from queued settings first, then from its defaults, and keeps each engine
 * it made.
 */
#include "fake/FakeAudioEngine.hpp"

#include "fake/WaitUntil.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace platform::fake {

namespace {

// Throws when AudioFormat::make yields no format, so bad settings fail when the engine is built or
// when they are handed to the factory, not at the first push.
AudioFormat inputFormatOf(const FakeEngineSettings& settings) {
    auto format = AudioFormat::make(CommonFormat::pcmFormatFloat32, settings.sampleRate, settings.channels, false);
    if (!format) {
        throw std::invalid_argument("FakeEngineSettings: no float format with that channel count");
    }
    return *format;
}

}  // namespace

FakeAudioEngine::FakeAudioEngine(const FakeEngineSettings& settings)
    : format_(inputFormatOf(settings)), startError_(settings.startError) {}

// tapThread_ is declared last and so is destroyed first; any deliver() it still runs then sees
// closing_ and returns without calling the tap block.
FakeAudioEngine::~FakeAudioEngine() {
    std::lock_guard lock(mutex_);
    closing_ = true;
}

void FakeAudioEngine::push(PcmBufferPtr buffer) {
    // The task captures this, so it relies on tapThread_ going away before the other members.
    tapThread_.async([this, buffer = std::move(buffer)] { deliver(buffer); });
}

bool FakeAudioEngine::pushAndWait(PcmBufferPtr buffer) {
    // Shared: a wait that times out must not leave the work writing to this frame.
    auto delivered = std::make_shared<bool>(false);
    // If the wait returns before the task has run, the flag is still false and the late task
    // writes into the heap copy that its own capture keeps alive.
    runOnQueueAndWait(tapThread_, [this, delivered, buffer = std::move(buffer)] { *delivered = deliver(buffer); });
    return *delivered;
}

bool FakeAudioEngine::pushOnThisThread(const PcmBufferPtr& buffer) {
    // Draining first keeps push order, so buffers pushed earlier reach the tap block before this
    // one.
    drainTapThread();
    return deliver(buffer);
}

void FakeAudioEngine::drainTapThread() {
    runOnQueueAndWait(tapThread_, [] {});
}

bool FakeAudioEngine::deliver(const PcmBufferPtr& buffer) {
    // deliveryMutex_ is held across the tap block, but mutex_ is released before the block is
    // called, so the block can call record methods, installTap or removeTap without deadlock.
    std::lock_guard delivering(deliveryMutex_);
    std::shared_ptr<const TapBlock> block;
    {
        std::lock_guard lock(mutex_);
        if (closing_) {
            return false;
        }
        // The copy keeps the block alive for this delivery even if removeTap or installTap
        // replaces tapBlock_ meanwhile.
        block = tapBlock_;
    }
    if (!block) {
        return false;
    }
    AudioTime when;
    when.hostTime = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    // Sample time is the sum of the frame lengths delivered before: buffers of 512 then 256 frames
    // get 0 and 512, and the next gets 768; a null buffer is delivered but does not advance it.
    when.sampleTime = sampleTime_;
    sampleTime_ += buffer ? buffer->frameLength() : 0;
    (*block)(buffer, when);
    return true;
}

// Unlike stop(), adds nothing to calls_.
void FakeAudioEngine::stopByItself() {
    std::lock_guard lock(mutex_);
    running_ = false;
}

PcmBufferPtr FakeAudioEngine::makeInputBuffer(std::uint32_t frames,
                                              const std::function<float(std::uint32_t, std::uint32_t)>& sample) const {
    auto buffer = PcmBuffer::make(format_, frames);
    if (!buffer) {
        return nullptr;
    }
    // The whole capacity is marked valid, so the buffer reports all `frames` frames.
    buffer->setFrameLength(frames);
    if (sample) {
        for (std::uint32_t channel = 0; channel < format_.channelCount(); ++channel) {
            for (std::uint32_t frame = 0; frame < frames; ++frame) {
                buffer->floatChannelData()[channel][frame] = sample(channel, frame);
            }
        }
    }
    return buffer;
}

std::vector<EngineCall> FakeAudioEngine::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

int FakeAudioEngine::count(EngineCall call) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

std::vector<FakeAudioEngine::TapInstall> FakeAudioEngine::tapInstalls() const {
    std::lock_guard lock(mutex_);
    return tapInstalls_;
}

std::vector<std::uint32_t> FakeAudioEngine::removedTapBuses() const {
    std::lock_guard lock(mutex_);
    return removedTapBuses_;
}

bool FakeAudioEngine::hasTap() const {
    std::lock_guard lock(mutex_);
    return tapBlock_ != nullptr;
}

std::vector<std::uint32_t> FakeAudioEngine::formatQueries() const {
    std::lock_guard lock(mutex_);
    return formatQueries_;
}

void FakeAudioEngine::prepare() {
    std::lock_guard lock(mutex_);
    calls_.push_back(EngineCall::prepare);
}

void FakeAudioEngine::start() {
    std::lock_guard lock(mutex_);
    calls_.push_back(EngineCall::start);
    // The call is recorded before the throw, so a failed start still shows in calls() while
    // running_ stays false.
    if (startError_) {
        throw PlatformException(*startError_);
    }
    running_ = true;
}

void FakeAudioEngine::stop() {
    std::lock_guard lock(mutex_);
    calls_.push_back(EngineCall::stop);
    running_ = false;
}

bool FakeAudioEngine::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

AudioFormat FakeAudioEngine::outputFormat(std::uint32_t bus) {
    std::lock_guard lock(mutex_);
    formatQueries_.push_back(bus);
    return format_;
}

void FakeAudioEngine::installTap(std::uint32_t bus, std::uint32_t bufferSize, const std::optional<AudioFormat>& format,
                                 TapBlock block) {
    std::lock_guard lock(mutex_);
    calls_.push_back(EngineCall::installTap);
    // Only one tap is held: a second install replaces the bus and block, but every install is
    // recorded.
    tapInstalls_.push_back({bus, bufferSize, format});
    tapBus_ = bus;
    tapBlock_ = std::make_shared<const TapBlock>(std::move(block));
}

void FakeAudioEngine::removeTap(std::uint32_t bus) {
    std::lock_guard lock(mutex_);
    calls_.push_back(EngineCall::removeTap);
    removedTapBuses_.push_back(bus);
    // A removal for another bus is recorded but leaves the installed tap in place.
    if (tapBus_ == bus) {
        tapBus_.reset();
        tapBlock_.reset();
    }
}

void FakeAudioEngineFactory::setDefaultSettings(const FakeEngineSettings& settings) {
    // Called only for its throw, before the lock, so invalid settings are never stored.
    inputFormatOf(settings);
    std::lock_guard lock(mutex_);
    defaultSettings_ = settings;
}

void FakeAudioEngineFactory::queueSettings(const FakeEngineSettings& settings) {
    inputFormatOf(settings);
    std::lock_guard lock(mutex_);
    queued_.push_back(settings);
}

AudioEnginePtr FakeAudioEngineFactory::makeEngine() {
    std::lock_guard lock(mutex_);
    ++makeCalls_;
    FakeEngineSettings settings = defaultSettings_;
    // Each queued setting is used once, oldest first; the defaults apply once the queue is empty.
    if (!queued_.empty()) {
        settings = queued_.front();
        queued_.pop_front();
    }
    // makeCalls_ has already been counted, but nothing is added to engines_.
    if (settings.yieldNoEngine) {
        return nullptr;
    }
    auto engine = std::make_shared<FakeAudioEngine>(settings);
    engines_.push_back(engine);
    return engine;
}

std::vector<std::shared_ptr<FakeAudioEngine>> FakeAudioEngineFactory::engines() const {
    std::lock_guard lock(mutex_);
    return engines_;
}

std::shared_ptr<FakeAudioEngine> FakeAudioEngineFactory::lastEngine() const {
    std::lock_guard lock(mutex_);
    return engines_.empty() ? nullptr : engines_.back();
}

int FakeAudioEngineFactory::makeCalls() const {
    std::lock_guard lock(mutex_);
    return makeCalls_;
}

}  // namespace platform::fake
