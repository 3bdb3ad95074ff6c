#pragma once

#include "platform/linux/PulseConnection.hpp"

#include <optional>
#include <string>
#include <vector>

namespace platform::linux_audio {

// Where a system-audio capture records while the server's default sink
// changes. One made for the default sink follows the default: the sink listed
// as the default, or the default when the stream starts; so does one made
// while the server named no sink that exists (a server that has not yet
// settled on a new default). One made for another sink stays on it.
class PulseSinkFollower {
public:
    // `listedAsDefault`: the sink was offered as the default, though the
    // server may have moved its default on by the time the stream starts.
    PulseSinkFollower(std::string recordedSink, const std::string& defaultSink, const std::vector<SinkInfo>& sinks,
                      bool listedAsDefault = false);

    // The sink to move to now; nothing to stay (not following, already there,
    // or the default names no sink with a monitor to record).
    std::optional<SinkInfo> sinkToFollow(const std::string& defaultSink, const std::vector<SinkInfo>& sinks) const;
    void movedTo(std::string sink) { recordedSink_ = std::move(sink); }

    const std::string& recordedSink() const { return recordedSink_; }
    bool follows() const { return follows_; }

private:
    std::string recordedSink_;
    bool follows_;
};

}  // namespace platform::linux_audio
