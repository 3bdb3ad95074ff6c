/*
 * Decides whether a system-audio capture moves to the server's current default sink, and to which
 * one. The constructor settles once whether the capture follows. sinkToFollow then compares each
 * new default with the sink recorded now, which movedTo updates.
 */
#include "platform/linux/PulseSinkFollower.hpp"

#include <algorithm>

namespace platform::linux_audio {

namespace {

const SinkInfo* findSink(const std::string& name, const std::vector<SinkInfo>& sinks) {
    if (name.empty()) {
        return nullptr;
    }
    const auto found =
        std::find_if(sinks.begin(), sinks.end(), [&](const SinkInfo& sink) { return sink.name == name; });
    return found != sinks.end() ? &*found : nullptr;
}

}  // namespace

// The capture follows when its sink was listed as the default, is the default now, or the default
// names no existing sink. An empty defaultSink makes findSink return nullptr, so that case
// follows.
PulseSinkFollower::PulseSinkFollower(std::string recordedSink, const std::string& defaultSink,
                                     const std::vector<SinkInfo>& sinks, bool listedAsDefault)
    : recordedSink_(std::move(recordedSink)),
      follows_(listedAsDefault || recordedSink_ == defaultSink || findSink(defaultSink, sinks) == nullptr) {}

std::optional<SinkInfo> PulseSinkFollower::sinkToFollow(const std::string& defaultSink,
                                                        const std::vector<SinkInfo>& sinks) const {
    if (!follows_ || defaultSink == recordedSink_) {
        return std::nullopt;
    }
    const SinkInfo* sink = findSink(defaultSink, sinks);
    if (sink == nullptr || sink->monitorSourceName.empty()) {
        return std::nullopt;
    }
    return *sink;
}

}  // namespace platform::linux_audio
