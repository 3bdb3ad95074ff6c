#include "support/PinnedTonePlayer.hpp"

#include <cmath>
#include <numbers>
#include <vector>

namespace test_support {

namespace {
constexpr std::uint32_t kRate = 48000;
}

PinnedTonePlayer::PinnedTonePlayer(std::shared_ptr<platform::linux_audio::PulseConnection> connection,
                                   const std::string& sink, double hz, double gainDb)
    : connection_(std::move(connection)), hz_(hz), amplitude_(sineAmplitude(gainDb)) {
    connection_->withContext([&](pa_context* context) {
        if (context == nullptr) {
            return;
        }
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 2};
        stream_ = pa_stream_new(context, "pinned tone", &spec, nullptr);
        if (stream_ == nullptr) {
            return;
        }
        pa_stream_set_write_callback(stream_, &PinnedTonePlayer::onWrite, this);
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        // A generous buffer: a player that underruns leaves gaps that look like the recorder's.
        attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(200 * PA_USEC_PER_MSEC, &spec));
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_playback(stream_, sink.c_str(), &attributes, flags, nullptr, nullptr) < 0) {
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
    });
}

PinnedTonePlayer::~PinnedTonePlayer() {
    connection_->withContext([&](pa_context*) {
        if (stream_ != nullptr) {
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
    });
}

void PinnedTonePlayer::onWrite(pa_stream* stream, std::size_t bytes, void* userdata) {
    auto* self = static_cast<PinnedTonePlayer*>(userdata);
    std::vector<float> samples(bytes / sizeof(float));
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        const double phase = 2 * std::numbers::pi * self->hz_ * static_cast<double>(self->frame_++) / kRate;
        samples[i] = samples[i + 1] = static_cast<float>(self->amplitude_ * std::sin(phase));
    }
    pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

}  // namespace test_support
