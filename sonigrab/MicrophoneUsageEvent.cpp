/*
 * Formats UTC time text and turns a usage event or a heartbeat into the single lines the monitor
 * prints. utcText does the time formatting for both timestamp forms, using gmtime_r so the local
 * time zone never enters. encodeEvent builds an ordered JSON object, so members come out in the
 * order they are inserted, while heartbeatLine assembles its line as plain text around the given
 * timestamp.
 */
#include "sonigrab/MicrophoneUsageEvent.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <ctime>

namespace sonigrab {

namespace {

// Floors to whole seconds first, so 17:00:00.9 becomes 17:00:00. strftime returns the number of
// bytes written, or 0 when the result does not fit in 64 bytes, which yields an empty string.
std::string utcText(std::chrono::system_clock::time_point time, const char* format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::array<char, 64> text{};
    return std::string(text.data(), std::strftime(text.data(), text.size(), format, &utc));
}

}  // namespace

std::string iso8601Timestamp(std::chrono::system_clock::time_point time) { return utcText(time, "%Y-%m-%dT%H:%M:%SZ"); }

std::string defaultDateText(std::chrono::system_clock::time_point time) {
    return utcText(time, "%Y-%m-%d %H:%M:%S +0000");
}

std::string encodeEvent(const MicrophoneUsageEvent& event) {
    // ordered_json keeps insertion order, so each process is written as bundleId, name, pid, and
    // the list keeps the order of event.processes.
    nlohmann::ordered_json processes = nlohmann::ordered_json::array();
    for (const auto& process : event.processes) {
        processes.push_back({{"bundleId", process.bundleId}, {"name", process.name}, {"pid", process.pid}});
    }
    const nlohmann::ordered_json json = {
        {"type", MicrophoneUsageEvent::type},
        {"deviceName", event.deviceName},
        {"processes", std::move(processes)},
        {"timestamp", event.timestamp},
    };
    // A process name read from the system may hold any bytes; one bad name must
    // not cost the host its event.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The timestamp is spliced in without JSON escaping, so it must hold no quote or backslash; the
// output of iso8601Timestamp holds neither.
std::string heartbeatLine(std::string_view timestamp) {
    return std::string(kAudioEventPrefix) + R"({"type":"ping","timestamp":")" + std::string(timestamp) + "\"}";
}

}  // namespace sonigrab
