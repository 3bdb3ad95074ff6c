#pragma once

#include "platform/AudioEngine.hpp"
#include "platform/PlatformError.hpp"
#include "platform/SerialQueue.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::fake {

// What an engine is like; each engine takes the settings current when it is made.
struct FakeEngineSettings {
    // The input node's format: 32-bit float, non-interleaved.
    double sampleRate = 48000;
    std::uint32_t channels = 1;
    // start() throws PlatformException with this error.
    std::optional<PlatformError> startError = std::nullopt;
    // makeEngine() yields no engine for this call.
    bool yieldNoEngine = false;
};

enum class EngineCall { installTap, removeTap, prepare, start, stop };

// An engine whose input node is itself. Records its calls in order; the test
// pushes buffers into the installed tap. Buffers reach the tap block one at a
// time and in push order, whether or not the engine runs, so tests can reach
// paths a real engine never takes; with no tap installed a push does nothing.
class FakeAudioEngine final : public AudioEngine, public AudioInputNode {
public:
    struct TapInstall {
        std::uint32_t bus = 0;
        std::uint32_t bufferSize = 0;
        std::optional<AudioFormat> format;
    };

    explicit FakeAudioEngine(const FakeEngineSettings& settings);
    ~FakeAudioEngine() override;

    // Driving.
    // Queues the buffer for the engine's tap thread and returns at once.
    void push(PcmBufferPtr buffer);
    // Delivers on the tap thread and returns once the tap block has returned;
    // false when no tap was installed. Never call it from the tap block.
    bool pushAndWait(PcmBufferPtr buffer);
    // Delivers on the calling thread, after everything already pushed.
    bool pushOnThisThread(const PcmBufferPtr& buffer);
    // Returns once the tap thread has delivered everything pushed so far.
    void drainTapThread();
    // The engine stops by itself (its device vanished, the server failed).
    void stopByItself();
    // A float buffer in the input format, frameLength = frames, filled by
    // sample(channel, frame) (silence without one).
    PcmBufferPtr makeInputBuffer(std::uint32_t frames,
                                 const std::function<float(std::uint32_t, std::uint32_t)>& sample = {}) const;

    // Records.
    std::vector<EngineCall> calls() const;
    int count(EngineCall call) const;
    std::vector<TapInstall> tapInstalls() const;
    std::vector<std::uint32_t> removedTapBuses() const;
    bool hasTap() const;
    // The buses outputFormat() was asked about.
    std::vector<std::uint32_t> formatQueries() const;

    // AudioEngine
    AudioInputNode& inputNode() override { return *this; }
    void prepare() override;
    void start() override;
    void stop() override;
    bool isRunning() const override;

    // AudioInputNode
    AudioFormat outputFormat(std::uint32_t bus) override;
    void installTap(std::uint32_t bus, std::uint32_t bufferSize, const std::optional<AudioFormat>& format,
                    TapBlock block) override;
    void removeTap(std::uint32_t bus) override;

private:
    bool deliver(const PcmBufferPtr& buffer);

    const AudioFormat format_;
    const std::optional<PlatformError> startError_;

    mutable std::mutex mutex_;
    std::vector<EngineCall> calls_;
    std::vector<TapInstall> tapInstalls_;
    std::vector<std::uint32_t> removedTapBuses_;
    std::vector<std::uint32_t> formatQueries_;
    std::optional<std::uint32_t> tapBus_;
    std::shared_ptr<const TapBlock> tapBlock_;
    bool running_ = false;
    // Set by the destructor: what is still queued is dropped, not delivered.
    bool closing_ = false;

    // Held while a tap block runs, so deliveries never overlap.
    std::mutex deliveryMutex_;
    double sampleTime_ = 0;

    // Last: destroyed first, delivering what is still queued while the rest lives.
    SerialQueue tapThread_{"FakeAudioEngine.TapThread"};
};

// Makes engines from settings: the queued settings first, one per engine, in
// order; then the default settings. Keeps every engine it made, in order.
class FakeAudioEngineFactory final : public AudioEngineFactory {
public:
    // Throws std::invalid_argument when the format cannot be made.
    void setDefaultSettings(const FakeEngineSettings& settings);
    void queueSettings(const FakeEngineSettings& settings);

    AudioEnginePtr makeEngine() override;

    // Every engine made, in order (calls that yielded none are not in it).
    std::vector<std::shared_ptr<FakeAudioEngine>> engines() const;
    // The newest engine, or null.
    std::shared_ptr<FakeAudioEngine> lastEngine() const;
    // makeEngine() calls, those that yielded no engine included.
    int makeCalls() const;

private:
    mutable std::mutex mutex_;
    FakeEngineSettings defaultSettings_;
    std::deque<FakeEngineSettings> queued_;
    std::vector<std::shared_ptr<FakeAudioEngine>> engines_;
    int makeCalls_ = 0;
};

}  // namespace platform::fake
