/*
 * Measures how long a short burst takes from a playback stream to a recorder. BurstPlayer's write
 * callback writes silence until requestBurst sets an atomic flag, then writes one burst and stores
 * its send time under a mutex. timeBursts runs rounds of arming a watch, requesting and reading
 * back, optionally timing the same burst on a ReferenceRecorder. expectBurstDelaysWithin compares
 * the two sorted series.
 */
#include "support/BurstPlayer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <numbers>
#include <thread>
#include <vector>

namespace test_support {

namespace {

using namespace std::chrono_literals;

constexpr double kBurstHz = 1000;
// Half the burst's amplitude.
constexpr float kHeardThreshold = 0.25F;

// Polls every millisecond for up to two seconds for a sample at or after `from` above the
// threshold; the burst's 0.5 peaks cross 0.25, silence does not.
std::optional<BurstPlayer::Clock::time_point> waitForReference(const ReferenceRecorder& reference, std::size_t from) {
    const auto deadline = BurstPlayer::Clock::now() + 2s;
    while (BurstPlayer::Clock::now() < deadline) {
        if (const auto heard = reference.arrivalOfLoudSample(from, kHeardThreshold)) {
            return heard;
        }
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

// Takes the middle of an already sorted, non-empty vector; with an even count it is the upper
// middle value, e.g. index 2 of 4.
std::chrono::nanoseconds median(const std::vector<std::chrono::nanoseconds>& sorted) {
    return sorted[sorted.size() / 2];
}

}  // namespace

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
    // exchange reads and clears the request in one step, so each request is served by exactly one
    // callback, and one made during this callback waits for the next.
    const bool burst = self->pending_.exchange(false);
    if (burst) {
        // Interleaved stereo, two floats per frame: 960 frames at 48000 Hz is 20 ms, cut short
        // when the server asks for fewer bytes; the rest of the block stays silent.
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
        // Taken after pa_stream_write returns, so it marks when the burst was handed to the server
        // rather than when it was generated.
        self->sentAt_ = Clock::now();
    }
}

std::optional<BurstDelays> timeBursts(BurstPlayer& player, const BurstWatch& watch, const ReferenceRecorder* reference,
                                      int rounds) {
    BurstDelays delays;
    for (int round = 0; round < rounds; ++round) {
        // The reference's length before this burst, so its search skips samples from earlier
        // rounds.
        const std::size_t referenceFrom = reference != nullptr ? reference->size() : 0;
        // The watch is armed and the previous send time cleared before the burst is requested, so
        // neither can pair this round with an older burst.
        const auto waitForOurs = watch();
        player.forget();
        player.requestBurst();
        const auto heard = waitForOurs();
        const auto sent = player.sentAt();
        if (!sent || !heard) {
            ADD_FAILURE() << "round " << round
                          << (sent ? ": the burst never arrived" : ": the burst was never written");
            return std::nullopt;
        }
        delays.ours.push_back(*heard - *sent);
        if (reference != nullptr) {
            const auto referenceHeard = waitForReference(*reference, referenceFrom);
            if (!referenceHeard) {
                ADD_FAILURE() << "round " << round << ": the reference recorder never heard the burst ("
                              << reference->describe() << ")";
                return std::nullopt;
            }
            delays.reference.push_back(*referenceHeard - *sent);
        }
        // Spaces the rounds so that one burst has passed both recorders before the next is
        // requested.
        std::this_thread::sleep_for(300ms);
    }
    std::sort(delays.ours.begin(), delays.ours.end());
    std::sort(delays.reference.begin(), delays.reference.end());
    return delays;
}

void printDelays(std::string_view label, const std::vector<std::chrono::nanoseconds>& delays) {
    std::cout << label << " (ms):";
    for (const auto delay : delays) {
        std::cout << ' ' << std::chrono::duration<double, std::milli>(delay).count();
    }
    std::cout << "\n";
}

void expectBurstDelaysWithin(const BurstDelays& delays, std::chrono::milliseconds budget, std::string_view label) {
    ASSERT_FALSE(delays.ours.empty());
    ASSERT_FALSE(delays.reference.empty());
    printDelays(std::string(label) + ": ours", delays.ours);
    printDelays(std::string(label) + ": reference", delays.reference);
    // The reference's quickest round is the server's share: its other rounds
    // include its own delivery's stalls, which reach hundreds of milliseconds
    // on PipeWire.
    EXPECT_LT(median(delays.ours), delays.reference.front() + budget)
        << label << ": more than " << budget.count() << " ms later than the reference recorder";
}

}  // namespace test_support
