#include "sonigrab/StatusReporter.hpp"

#include "platform/LineOutput.hpp"

#include <nlohmann/json.hpp>

namespace sonigrab {

void emitCaptureEvent(const std::string& event, const CaptureEventData& data) {
    nlohmann::json object = nlohmann::json::object();
    object["event"] = event;
    for (const auto& [key, value] : data) {
        object[key] = value;
    }

    // Compact, UTF-8 kept as it is. Texts from the system need not be UTF-8:
    // their invalid bytes become U+FFFD, so the event is never lost.
    const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    // The host's reader expects every solidus escaped. Outside strings compact
    // JSON holds no solidus, so every one in the text belongs to a string.
    std::string line;
    line.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '/') {
            line += '\\';
        }
        line += c;
    }
    platform::printLineAndFlush(line);
}

}  // namespace sonigrab
