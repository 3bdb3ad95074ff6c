#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace test_support {

// The capture event lines among a program's output (the only lines that begin
// with "{"), parsed.
std::vector<nlohmann::json> eventsIn(const std::vector<std::string>& lines);
// Their "event" names, in order.
std::vector<std::string> namesOf(const std::vector<nlohmann::json>& events);
// Matches an output line that is the event `name`.
std::function<bool(const std::string&)> isEvent(const std::string& name);

}  // namespace test_support
