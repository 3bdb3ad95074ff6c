#pragma once

#include "platform/AudioEngine.hpp"
#include "platform/linux/PulseConnection.hpp"
#include "platform/linux/PulseRecordStream.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::linux_audio {

// An engine that records the default source as it was when the engine was made.
// The server's thread only queues copies of what it records; the engine's tap
// thread cuts them into buffers of the tap's size and calls the tap.
class PulseAudioEngine final : public AudioEngine {
public:
    // What the engine records: a source and its format, or why there is none.
    struct Input {
        std::string sourceName;
        AudioFormat format;
        std::optional<PulseError> error;
    };
    // Opens the record stream; the server's own in production, a stand-in in tests.
    using StreamOpener = std::function<PulseResult<std::unique_ptr<PulseRecordStream>>(
        const PulseRecordStream::Options& options, PulseRecordStream::DataHandler onData,
        PulseRecordStream::FailureHandler onFailure)>;

    // Records the server's default source as it is now.
    explicit PulseAudioEngine(const std::shared_ptr<PulseConnection>& connection);
    PulseAudioEngine(Input input, StreamOpener openStream);
    ~PulseAudioEngine() override;

    static Input defaultInput(PulseConnection& connection);

    PulseAudioEngine(const PulseAudioEngine&) = delete;
    PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

    AudioInputNode& inputNode() override { return node_; }
    void prepare() override {}
    void start() override;
    void stop() override;
    bool isRunning() const override;

    // The record fragment the server granted while running, in frames; 0 otherwise.
    std::uint32_t grantedFragmentFrames();

private:
    class InputNode final : public AudioInputNode {
    public:
        explicit InputNode(PulseAudioEngine& engine) : engine_(engine) {}
        AudioFormat outputFormat(std::uint32_t bus) override;
        void installTap(std::uint32_t bus, std::uint32_t bufferSize, const std::optional<AudioFormat>& format,
                        TapBlock block) override;
        void removeTap(std::uint32_t bus) override;

    private:
        PulseAudioEngine& engine_;
    };

    struct Filled {
        PcmBufferPtr buffer;
        AudioTime when;
    };

    void collect(const void* data, std::size_t bytes);  // server's thread
    void runTapThread(std::stop_token stop);
    std::unique_ptr<PulseRecordStream> openStream(const AudioFormat& format, std::uint32_t fragmentFrames);
    static void finish(std::unique_ptr<PulseRecordStream> stream, std::jthread thread);

    const Input input_;
    const StreamOpener openStream_;
    InputNode node_{*this};

    // The tap, guarded by tapMutex_.
    mutable std::mutex tapMutex_;
    std::shared_ptr<const TapBlock> tap_;
    std::uint32_t tapBufferSize_ = 4096;
    std::optional<AudioFormat> tapFormat_;

    // Start and stop; never held while the server is waited for.
    enum class Phase { idle, starting, stopRequested, running };
    std::mutex controlMutex_;
    Phase phase_ = Phase::idle;
    std::unique_ptr<PulseRecordStream> stream_;
    std::jthread tapThread_;
    // Read by the tap thread and isRunning() without the control lock.
    std::atomic<bool> running_ = false;
    std::atomic<bool> failed_ = false;
    // From the start until stop(): tap buffers may go to the tap.
    std::atomic<bool> delivering_ = false;

    // The server's thread fills tap-sized buffers; only full ones wake the tap
    // thread. Set before the stream opens, then the server's thread's own.
    AudioFormat streamFormat_;
    PcmBufferPtr filling_;
    std::uint64_t framesCollected_ = 0;

    // From the server's thread to the tap thread.
    std::mutex queueMutex_;
    std::condition_variable_any queueChanged_;
    std::deque<Filled> queue_;
    std::uint64_t queuedFrames_ = 0;
};

class PulseAudioEngineFactory final : public AudioEngineFactory {
public:
    explicit PulseAudioEngineFactory(std::shared_ptr<PulseConnection> connection)
        : connection_(std::move(connection)) {}
    // Always an engine: without a server or a default source its start() says why.
    AudioEnginePtr makeEngine() override;

private:
    const std::shared_ptr<PulseConnection> connection_;
};

}  // namespace platform::linux_audio
