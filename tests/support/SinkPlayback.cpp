/*
 * Opens and closes a PulseAudio playback stream while holding the connection's context through
 * withContext. The constructor leaves stream_ null on any failure, and ok() reports that. The
 * destructor clears the write callback before disconnecting, so onWrite stops being called with
 * userdata.
 */
#include "support/SinkPlayback.hpp"

#include <cstdint>

namespace test_support {

SinkPlayback::SinkPlayback(std::shared_ptr<platform::linux_audio::PulseConnection> connection, const std::string& sink,
                           const char* name, pa_usec_t targetLatency, pa_stream_flags_t flags,
                           pa_stream_request_cb_t onWrite, void* userdata)
    : connection_(std::move(connection)) {
    connection_->withContext([&](pa_context* context) {
        // Without a context nothing is created and ok() is false.
        if (context == nullptr) {
            return;
        }
        stream_ = pa_stream_new(context, name, &kSpec, nullptr);
        if (stream_ == nullptr) {
            return;
        }
        pa_stream_set_write_callback(stream_, onWrite, userdata);
        pa_buffer_attr attributes{};
        // (uint32)-1 lets the server choose; only tlength comes from targetLatency, e.g. 20000 µs
        // at 48000 frames a second of 8 bytes each is 960 frames, 7680 bytes.
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(targetLatency, &kSpec));
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        const auto allFlags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | flags);
        if (pa_stream_connect_playback(stream_, sink.c_str(), &attributes, allFlags, nullptr, nullptr) < 0) {
            // On a failed connect the stream is released and stream_ cleared, so the destructor
            // skips it.
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
    });
}

SinkPlayback::~SinkPlayback() {
    connection_->withContext([&](pa_context*) {
        if (stream_ != nullptr) {
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
    });
}

}  // namespace test_support
