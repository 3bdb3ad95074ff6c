#pragma once

#include "platform/linux/PulseConnection.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::linux_audio {

// A property's text; none when it is missing or empty (an empty name names nothing).
inline std::optional<std::string> property(const Properties& properties, const char* key) {
    const auto found = properties.find(key);
    if (found == properties.end() || found->second.empty()) {
        return std::nullopt;
    }
    return found->second;
}

// The process id a client gave the server; none unless it is a plain positive
// number.
inline std::optional<std::int32_t> clientProcessId(const Properties& properties) {
    const auto text = property(properties, PA_PROP_APPLICATION_PROCESS_ID);
    if (!text) {
        return std::nullopt;
    }
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), pid);
    if (error != std::errc() || end != text->data() + text->size() || pid < 1) {
        return std::nullopt;
    }
    return pid;
}

}  // namespace platform::linux_audio
