#pragma once

#include "platform/AudioEngine.hpp"
#include "platform/linux/PulseConnection.hpp"
#include "platform/linux/PulseRecordStream.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform::linux_audio {

// An engine that records the default source as it was when the engine was made.
// The server's thread only queues copies of what it records; the engine's tap
// thread cuts them into buffers of the tap's size and calls the tap.
class PulseAudioEngine final : public AudioEngine {
public:
    explicit PulseAudioEngine(std::shared_ptr<PulseConnection> connection);
    ~PulseAudioEngine() override;

    PulseAudioEngine(const PulseAudioEngine&) = delete;
    PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

    AudioInputNode& inputNode() override { return node_; }
    void prepare() override {}
    void start() override;
    void stop() override;
    bool isRunning() const override;

    // The source this engine records; empty when there was none.
    const std::string& sourceName() const { return sourceName_; }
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

    struct Chunk {
        std::vector<std::uint8_t> bytes;
        std::uint32_t frames = 0;
    };

    void queueChunk(const void* data, std::size_t bytes);
    void runTapThread(std::stop_token stop);
    static void finish(std::unique_ptr<PulseRecordStream> stream, std::jthread thread);

    const std::shared_ptr<PulseConnection> connection_;
    InputNode node_{*this};
    std::string sourceName_;
    AudioFormat sourceFormat_;
    std::optional<PulseError> sourceError_;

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

    // From the server's thread to the tap thread.
    std::mutex queueMutex_;
    std::condition_variable_any queueChanged_;
    std::deque<Chunk> queue_;
    std::uint32_t queuedFrames_ = 0;
    AudioFormat streamFormat_;  // set before the stream opens, constant while it runs
    std::uint64_t framesDelivered_ = 0;  // tap thread only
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
