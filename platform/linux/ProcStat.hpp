#pragma once

#include "platform/Processes.hpp"

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::linux_audio {

inline constexpr std::size_t kMaxCommandLength = 15;

// Cuts `text` to at most `limit` bytes without leaving half a UTF-8 character
// at the end: the kernel truncates names by bytes, and a torn character would
// make every JSON line that carries the name unencodable.
inline std::string truncateUtf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    std::size_t end = limit;
    // Step back over continuation bytes to the start of the character that
    // straddles the limit, and drop it.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end));
}

// Reads the parent pid and the command name from the text of /proc/PID/stat,
// "pid (comm) state ppid ...". The command name is whatever the process chose
// and may itself hold blanks and parentheses, so it runs to the last ')'.
// None when the text does not have that shape.
inline std::optional<KernelProcessRecord> parseProcStat(std::string_view text) {
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(close + 1);
    // After the name: a blank, the one-letter state, a blank, the parent pid.
    if (rest.size() < 4 || rest[0] != ' ' || rest[1] == ' ' || rest[2] != ' ') {
        return std::nullopt;
    }
    rest.remove_prefix(3);
    std::int32_t parent = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (error != std::errc() || end == rest.data() ||
        (end != rest.data() + rest.size() && *end != ' ' && *end != '\n')) {
        return std::nullopt;
    }
    KernelProcessRecord record;
    record.parentPid = parent;
    record.command = truncateUtf8(text.substr(open + 1, close - open - 1), kMaxCommandLength);
    return record;
}

}  // namespace platform::linux_audio
