/*
 * Sends every printed line through one process-wide, mutex-guarded sink. The sink either writes
 * the text plus a newline to standard output in a single fwrite or, while a CapturedLines object
 * exists, stores the bare text in a list instead. The same mutex guards switching stdout to
 * unbuffered mode and creating, reading and dropping the capture list. Separately,
 * escapeControlCharacters rewrites C0 controls, DEL and two-byte C1 controls as JSON-style escapes
 * so outside names stay on one line.
 */
#include "platform/LineOutput.hpp"

#include <array>
#include <cstdio>
#include <mutex>
#include <optional>

namespace platform {

namespace {

struct Output {
    std::mutex mutex;
    std::optional<std::vector<std::string>> captured;
};

Output& output() {
    // Allocated once and never freed, so it stays valid during static destruction at exit.
    static auto* instance = new Output();
    return *instance;
}

void write(std::string_view text, bool flush) {
    auto& out = output();
    std::lock_guard lock(out.mutex);
    if (out.captured) {
        out.captured->emplace_back(text);
        return;
    }
    // Text and newline go out in one fwrite while the lock is held, so no other thread's output
    // lands between them.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (flush) {
        std::fflush(stdout);
    }
}

// A C1 control (U+0080..U+009F) in UTF-8: this lead byte and a second byte up to 0x9F.
constexpr unsigned char kC1Lead = 0xC2;
constexpr unsigned char kC1FirstTrail = 0x80;
constexpr unsigned char kC1LastTrail = 0x9F;

bool isC1Control(std::string_view text, std::size_t at) {
    // A lead byte in the last position has no trail, so it is not a C1 control and is copied as
    // is.
    if (static_cast<unsigned char>(text[at]) != kC1Lead || at + 1 >= text.size()) {
        return false;
    }
    const auto trail = static_cast<unsigned char>(text[at + 1]);
    return trail >= kC1FirstTrail && trail <= kC1LastTrail;
}

// As a JSON string would write it.
void appendEscape(std::string& out, unsigned codePoint) {
    switch (codePoint) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    std::array<char, 7> escape{};
    std::snprintf(escape.data(), escape.size(), "\\u%04x", codePoint);
    out += escape.data();
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            appendEscape(out, byte);
        } else if (isC1Control(text, i)) {
            appendEscape(out, static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out;
}

void printLine(std::string_view text) { write(text, false); }

void printLineAndFlush(std::string_view text) { write(text, true); }

void makeStandardOutputUnbuffered() {
    // Under the lock, so no line is half in the old buffer when the mode changes.
    std::lock_guard lock(output().mutex);
    std::fflush(stdout);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

CapturedLines::CapturedLines() {
    std::lock_guard lock(output().mutex);
    // emplace replaces any list already present with an empty one, and the destructor's reset ends
    // capturing for every instance.
    output().captured.emplace();
}

CapturedLines::~CapturedLines() {
    std::lock_guard lock(output().mutex);
    output().captured.reset();
}

std::vector<std::string> CapturedLines::lines() const {
    std::lock_guard lock(output().mutex);
    // Returns a copy, or an empty list once capturing has ended.
    return output().captured ? *output().captured : std::vector<std::string>{};
}

}  // namespace platform
