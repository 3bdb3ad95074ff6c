#include "platform/LineOutput.hpp"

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
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (flush) {
        std::fflush(stdout);
    }
}

}  // namespace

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
    output().captured.emplace();
}

CapturedLines::~CapturedLines() {
    std::lock_guard lock(output().mutex);
    output().captured.reset();
}

std::vector<std::string> CapturedLines::lines() const {
    std::lock_guard lock(output().mutex);
    return output().captured ? *output().captured : std::vector<std::string>{};
}

}  // namespace platform
