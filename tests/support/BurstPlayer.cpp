#include "support/BurstPlayer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace test_support {

namespace {
constexpr double kBurstHz = 1000;
}

BurstPlayer::BurstPlayer(std::shared_ptr<platform::linux_audio::PulseConnection> connection, const std::string& sink)
    : playback_(std::move(connection), sink, "burst", 5000, PA_STREAM_NOFLAGS, &BurstPlayer::onWrite, this) {}

std::optional<BurstPlayer::Clock::time_point> BurstPlayer::sentAt() {
    std::lock_guard lock(mutex_);
    return sentAt_;
}

void BurstPlayer::forget() {
    std::lock_guard lock(mutex_);
    sentAt_.reset();
}

void BurstPlayer::onWrite(pa_stream* stream, std::size_t bytes, void* userdata) {
    auto* self = static_cast<BurstPlayer*>(userdata);
    std::vector<float> samples(bytes / sizeof(float), 0.0F);
    const bool burst = self->pending_.exchange(false);
    if (burst) {
        const std::size_t frames = std::min<std::size_t>(samples.size() / 2, 960);
        for (std::size_t i = 0; i < frames; ++i) {
            const auto value =
                static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * kBurstHz * static_cast<double>(i) / 48000.0));
            samples[2 * i] = value;
            samples[2 * i + 1] = value;
        }
    }
    pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    if (burst) {
        std::lock_guard lock(self->mutex_);
        self->sentAt_ = Clock::now();
    }
}

}  // namespace test_support
