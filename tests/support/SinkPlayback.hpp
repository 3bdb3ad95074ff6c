#pragma once

#include "platform/linux/PulseConnection.hpp"

#include <memory>
#include <string>

namespace test_support {

// A playback stream of 48 kHz stereo floats into one sink from this process,
// filled by `onWrite` on the server's thread whenever the server asks for
// more. Destroying it stops the calls; declare it after what they use.
class SinkPlayback {
public:
    static constexpr pa_sample_spec kSpec{PA_SAMPLE_FLOAT32NE, 48000, 2};

    // `targetLatency` is how much the server keeps queued (ADJUST_LATENCY is
    // always asked for); `flags` are added.
    SinkPlayback(std::shared_ptr<platform::linux_audio::PulseConnection> connection, const std::string& sink,
                 const char* name, pa_usec_t targetLatency, pa_stream_flags_t flags, pa_stream_request_cb_t onWrite,
                 void* userdata);
    ~SinkPlayback();
    SinkPlayback(const SinkPlayback&) = delete;
    SinkPlayback& operator=(const SinkPlayback&) = delete;

    bool ok() const { return stream_ != nullptr; }

private:
    std::shared_ptr<platform::linux_audio::PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
};

}  // namespace test_support
