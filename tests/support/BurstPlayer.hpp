#pragma once

#include "platform/linux/PulseConnection.hpp"
#include "support/ReferenceRecorder.hpp"
#include "support/SinkPlayback.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Plays silence into a sink from this process with a low latency, and on
// request a burst (20 ms of a 1 kHz sine at half scale), so a test knows when
// each burst left for the server.
class BurstPlayer {
public:
    using Clock = std::chrono::steady_clock;

    BurstPlayer(std::shared_ptr<platform::linux_audio::PulseConnection> connection, const std::string& sink);

    bool ok() const { return playback_.ok(); }
    void requestBurst() { pending_ = true; }
    // When the last requested burst was handed to the server; nothing before.
    std::optional<Clock::time_point> sentAt();
    void forget();

private:
    static void onWrite(pa_stream* stream, std::size_t bytes, void* userdata);

    std::atomic<bool> pending_ = false;
    std::mutex mutex_;
    std::optional<Clock::time_point> sentAt_;
    SinkPlayback playback_;
};

// How long bursts took from leaving for the server until they were heard,
// sorted: by the recorder under test, and by a reference recorder beside it
// (empty without one).
struct BurstDelays {
    std::vector<std::chrono::nanoseconds> ours;
    std::vector<std::chrono::nanoseconds> reference;
};

// Where a test listens for a burst: called before each one, it returns the
// wait for that burst (when it was heard; nothing when it never was).
using BurstWatch = std::function<std::function<std::optional<BurstPlayer::Clock::time_point>()>()>;

// Plays `rounds` bursts through `player`, one after the other, and times each.
// Nothing, with a failure, when a burst was not written or either recorder
// never heard it.
std::optional<BurstDelays> timeBursts(BurstPlayer& player, const BurstWatch& watch, const ReferenceRecorder* reference,
                                      int rounds = 5);

// Prints the delays in milliseconds after `label`.
void printDelays(std::string_view label, const std::vector<std::chrono::nanoseconds>& delays);

// Prints both delays after `label`, and expects the median of ours to exceed
// the reference's quickest by less than `budget`: the server's share (its
// cycle, the player's buffer) is the reference's, whatever the server's
// configuration.
void expectBurstDelaysWithin(const BurstDelays& delays, std::chrono::milliseconds budget, std::string_view label);

}  // namespace test_support
