/*
 * Generates a continuous sine for a playback stream. The write callback fills each requested block
 * with stereo frames whose phase comes from a running frame counter, so consecutive blocks join
 * without a jump.
 */
#include "support/PinnedTonePlayer.hpp"

#include <cmath>
#include <numbers>
#include <vector>

namespace test_support {

// A generous buffer: a player that underruns leaves gaps that look like the recorder's.
PinnedTonePlayer::PinnedTonePlayer(std::shared_ptr<platform::linux_audio::PulseConnection> connection,
                                   const std::string& sink, double hz, double gainDb)
    : hz_(hz),
      amplitude_(sineAmplitude(gainDb)),
      playback_(std::move(connection), sink, "pinned tone", 200 * PA_USEC_PER_MSEC, PA_STREAM_DONT_MOVE,
                &PinnedTonePlayer::onWrite, this) {}

void PinnedTonePlayer::onWrite(pa_stream* stream, std::size_t bytes, void* userdata) {
    auto* self = static_cast<PinnedTonePlayer*>(userdata);
    std::vector<float> samples(bytes / sizeof(float));
    // i + 1 < size stops before an odd trailing float, which stays zero; each step writes both
    // channels of one frame and advances frame_ once.
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        const double phase =
            2 * std::numbers::pi * self->hz_ * static_cast<double>(self->frame_++) / SinkPlayback::kSpec.rate;
        samples[i] = samples[i + 1] = static_cast<float>(self->amplitude_ * std::sin(phase));
    }
    pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

}  // namespace test_support
