#pragma once

#include "platform/linux/PulseConnection.hpp"
#include "support/SinkPlayback.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

}  // namespace test_support
