#pragma once

#include "platform/linux/PulseConnection.hpp"
#include "support/ToneCheck.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace test_support {

// Plays a sine (both channels) into one sink from this process until it is
// destroyed. The stream stays on that sink whatever the default does: a
// server moves the players of the old default sink to the new one, and a
// test of a recording that follows the default must tell the sinks apart.
class PinnedTonePlayer {
public:
    PinnedTonePlayer(std::shared_ptr<platform::linux_audio::PulseConnection> connection, const std::string& sink,
                     double hz, double gainDb = kToneGainDb);
    ~PinnedTonePlayer();
    PinnedTonePlayer(const PinnedTonePlayer&) = delete;
    PinnedTonePlayer& operator=(const PinnedTonePlayer&) = delete;

    bool ok() const { return stream_ != nullptr; }

private:
    static void onWrite(pa_stream* stream, std::size_t bytes, void* userdata);

    std::shared_ptr<platform::linux_audio::PulseConnection> connection_;
    const double hz_;
    const double amplitude_;
    pa_stream* stream_ = nullptr;
    std::uint64_t frame_ = 0;  // the server's thread's
};

}  // namespace test_support
