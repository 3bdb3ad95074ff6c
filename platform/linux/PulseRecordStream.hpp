#pragma once

#include "platform/linux/PulseConnection.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::linux_audio {

// One record stream on a source, pinned to it: when the source goes away or the
// server dies the stream fails (it is never moved to another device).
class PulseRecordStream {
public:
    struct Options {
        std::string source;  // source name; empty for the server's default
        pa_sample_spec spec{};
        // Asked of the server as the fragment size (adjusted latency): how much
        // it gathers before handing data over, so the delay this stream adds.
        std::uint32_t fragmentFrames = 0;
        // About 10 ms at `rate`, at least one frame: the host transcribes live,
        // and PipeWire delivers short fragments evenly where it now and then
        // holds several long ones back and hands them over together.
        static std::uint32_t shortFragmentFrames(std::uint32_t rate) { return std::max<std::uint32_t>(1, rate / 100); }
        std::string streamName;
        // Connected but held: the source does not run for it and nothing is
        // recorded, so nobody watching takes it for a recorder.
        bool startCorked = false;
    };

    // On the server's thread: copy, hand over, return. `bytes` holds whole frames.
    using DataHandler = std::function<void(const void* data, std::size_t bytes)>;
    // On the server's thread, at most once, when a running stream fails (a data
    // handler that throws fails it too).
    using FailureHandler = std::function<void(const PulseError& error)>;

    // Connects and waits until the server records, fails, or `timeout` passes.
    static PulseResult<std::unique_ptr<PulseRecordStream>> open(const std::shared_ptr<PulseConnection>& connection,
                                                                Options options, DataHandler onData,
                                                                FailureHandler onFailure,
                                                                std::chrono::milliseconds timeout = kServerTimeout);

    // After close() returns no handler runs or is running.
    void close();
    ~PulseRecordStream();

    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    const Options& options() const { return options_; }
    // The fragment size the server granted, in frames.
    std::uint32_t grantedFragmentFrames() const;

private:
    PulseRecordStream(std::shared_ptr<PulseConnection> connection, Options options, DataHandler onData,
                      FailureHandler onFailure);

    static void onState(pa_stream* stream, void* userdata);
    static void onRead(pa_stream* stream, std::size_t bytes, void* userdata);
    PulseError failure(pa_stream* stream) const;
    void deliver(const void* data, std::size_t bytes);
    void reportFailure(const PulseError& error);

    const std::shared_ptr<PulseConnection> connection_;
    const Options options_;
    const DataHandler onData_;
    const FailureHandler onFailure_;

    // Guarded by the main-loop lock.
    pa_stream* stream_ = nullptr;
    bool failureReported_ = false;

    // The outcome of connecting, for open().
    struct Startup;
    std::unique_ptr<Startup> startup_;
};

}  // namespace platform::linux_audio
