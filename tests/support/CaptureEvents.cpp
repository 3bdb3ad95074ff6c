/*
 * Picks the JSON event lines out of captured program output and reads their names. Lines not
 * starting with '{' are skipped; a line that starts with '{' but is not valid JSON makes
 * nlohmann::json::parse throw.
 */
#include "support/CaptureEvents.hpp"

namespace test_support {

std::vector<nlohmann::json> eventsIn(const std::vector<std::string>& lines) {
    std::vector<nlohmann::json> events;
    for (const auto& line : lines) {
        if (!line.empty() && line.front() == '{') {
            events.push_back(nlohmann::json::parse(line));
        }
    }
    return events;
}

std::vector<std::string> namesOf(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> names;
    for (const auto& event : events) {
        // An event without an "event" field yields an empty name, so names stay aligned with
        // events.
        names.push_back(event.value("event", std::string()));
    }
    return names;
}

std::function<bool(const std::string&)> isEvent(const std::string& name) {
    return [name](const std::string& line) {
        return !line.empty() && line.front() == '{' && nlohmann::json::parse(line).value("event", "") == name;
    };
}

}  // namespace test_support
