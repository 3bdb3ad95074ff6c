#pragma once

#include "platform/linux/PulseConnection.hpp"
#include "support/SinkPlayback.hpp"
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

    bool ok() const { return playback_.ok(); }

private:
    static void onWrite(pa_stream* stream, std::size_t bytes, void* userdata);

    const double hz_;
    const double amplitude_;
    std::uint64_t frame_ = 0;  // the server's thread's
    SinkPlayback playback_;
};

}  // namespace test_support
