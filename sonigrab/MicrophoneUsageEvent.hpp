#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonigrab {

// Every machine-readable line of the monitor begins with this.
inline constexpr std::string_view kAudioEventPrefix = "AUDIO_EVENT: ";

// One application using the microphone, as the monitor reports it.
struct ProcessInfo {
    std::string bundleId;
    std::string name;
    std::int32_t pid = 0;
    bool operator==(const ProcessInfo&) const = default;
};

// The usage event: the microphone came into use, its users changed, or it is
// no longer used (no processes).
struct MicrophoneUsageEvent {
    static constexpr std::string_view type = "microphone_usage_detected";
    std::string deviceName = "Microphone";
    std::vector<ProcessInfo> processes;
    std::string timestamp;
};

// "2026-12-12T17:00:00Z": UTC whatever the local time zone, whole seconds.
std::string iso8601Timestamp(std::chrono::system_clock::time_point time);

// A date as the platform writes one by default: "2026-12-12 17:00:00 +0000".
std::string defaultDateText(std::chrono::system_clock::time_point time);

// The event as one line of JSON, members in declared order, "/" unescaped,
// text other than ASCII as UTF-8 (bytes that are not UTF-8 become U+FFFD).
// Throws std::exception when it cannot be encoded.
std::string encodeEvent(const MicrophoneUsageEvent& event);

// The heartbeat line, prefix included.
std::string heartbeatLine(std::string_view timestamp);

}  // namespace sonigrab
