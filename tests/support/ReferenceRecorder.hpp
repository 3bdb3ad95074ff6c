#pragma once

#include "platform/linux/PulseConnection.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Records a source from this process as `parec --latency-msec=10` does, beside
// the program under test: what the server itself delivers. A glitch or a delay
// it hears too is the server's, not ours. It is a client of its own: PipeWire
// (pipewire-pulse 0.3.65) on a loaded machine stops sending a record stream's
// data for seconds when the same client started it after a playback stream.
class ReferenceRecorder {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kRate = 48000;

    explicit ReferenceRecorder(const std::string& source);
    ~ReferenceRecorder();
    ReferenceRecorder(const ReferenceRecorder&) = delete;
    ReferenceRecorder& operator=(const ReferenceRecorder&) = delete;

    // Waits up to two seconds for the stream to record; false when it failed.
    bool ok() const;
    // How much it recorded and how often the server dropped its data, for a
    // failure's message.
    std::string describe() const;
    // Mono samples at kRate, full scale 1.0.
    std::vector<float> samples() const;
    std::size_t size() const;
    // When the first sample from index `from` on louder than `threshold`
    // arrived in this process; nothing when none has yet.
    std::optional<Clock::time_point> arrivalOfLoudSample(std::size_t from, float threshold) const;

private:
    struct StreamState {
        pa_stream_state_t state = PA_STREAM_FAILED;
        bool suspended = false;
    };
    StreamState streamState() const;
    static void onRead(pa_stream* stream, std::size_t bytes, void* userdata);
    static void onOverflow(pa_stream* stream, void* userdata);
    void keep(const float* samples, std::size_t count);

    struct Fragment {
        std::size_t end;
        Clock::time_point arrival;
    };

    std::shared_ptr<platform::linux_audio::PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<float> samples_;
    std::vector<Fragment> fragments_;
    int overflows_ = 0;
};

}  // namespace test_support
