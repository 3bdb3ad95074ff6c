#include "sonigrab/StopSignal.hpp"

#include "platform/Task.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace sonigrab {

namespace {

constexpr std::size_t kReadChunk = std::size_t{16} * 1024;

// Blanks and line ends around a stop line: the Unicode separators (Zs, Zl,
// Zp), the controls U+0009 to U+000D and NEXT LINE.
bool isWhiteSpaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Strict decoding: overlong forms, surrogates and values past U+10FFFF fail.
std::optional<std::u32string> decodeUtf8(std::string_view text) {
    std::u32string decoded;
    decoded.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        char32_t c;
        char32_t smallest;
        if (lead < 0x80) {
            decoded.push_back(lead);
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, c = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, c = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, c = lead & 0x07, smallest = 0x10000;
        } else {
            return std::nullopt;
        }
        if (text.size() - i < length) {
            return std::nullopt;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            c = (c << 6) | (next & 0x3F);
        }
        if (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return std::nullopt;
        }
        decoded.push_back(c);
        i += length;
    }
    return decoded;
}

// platform::sleepFor counts in signed nanoseconds; a longer count is slept in parts.
constexpr auto kLongestSleep = std::chrono::nanoseconds::max();

void sleepNanoseconds(std::uint64_t nanoseconds, std::stop_token token) {
    const auto longest = static_cast<std::uint64_t>(kLongestSleep.count());
    for (; nanoseconds > longest; nanoseconds -= longest) {
        platform::sleepFor(kLongestSleep, token);
    }
    platform::sleepFor(std::chrono::nanoseconds(nanoseconds), token);
}

[[noreturn]] void sleepUntilCancelled(std::stop_token token) {
    for (;;) {
        platform::sleepFor(kLongestSleep, token);
    }
}

}  // namespace

LineSource::LineSource(int fd) : fd_(fd), buffer_(kReadChunk) {}

LineSource& LineSource::standardInput() {
    // Never destroyed: a reader may still be blocked in read() on its buffer
    // while the process exits.
    static LineSource* const source = new LineSource(STDIN_FILENO);
    return *source;
}

bool LineSource::fill() {
    if (atEnd_) {
        return false;
    }
    begin_ = end_ = 0;
    for (;;) {
        const ssize_t count = ::read(fd_, buffer_.data(), buffer_.size());
        if (count > 0) {
            end_ = static_cast<std::size_t>(count);
            return true;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A host may hand us a non-blocking descriptor; that is no end of input.
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) {
                continue;
            }
        }
        // A read error is the end of input: the capture stops instead of hanging.
        atEnd_ = true;
        return false;
    }
}

std::optional<LineSource::Line> LineSource::readLine() {
    std::lock_guard lock(mutex_);
    Line line;
    bool sawBytes = false;
    for (;;) {
        if (begin_ == end_ && !fill()) {
            if (!sawBytes) {
                return std::nullopt;
            }
            return line;
        }
        sawBytes = true;
        const char* first = buffer_.data() + begin_;
        const char* last = buffer_.data() + end_;
        const char* feed = std::find(first, last, '\n');
        const auto count = static_cast<std::size_t>(feed - first);
        if (!line.tooLong) {
            if (line.text.size() + count > kMaxLineLength) {
                line.tooLong = true;
                std::string().swap(line.text);
            } else {
                line.text.append(first, count);
            }
        }
        begin_ += count;
        if (feed != last) {
            ++begin_;
            return line;
        }
    }
}

bool isStopLine(std::string_view line) {
    const auto decoded = decodeUtf8(line);
    if (!decoded) {
        return false;
    }
    const auto first = std::find_if_not(decoded->begin(), decoded->end(), isWhiteSpaceOrNewline);
    const auto last = std::find_if_not(decoded->rbegin(), decoded->rend(), isWhiteSpaceOrNewline).base();
    if (first >= last || last - first != 4) {
        return false;
    }
    // No character outside ASCII lower-cases to one of these letters, so an
    // ASCII comparison gives the full Unicode case mapping's answer.
    constexpr std::u32string_view stop = U"stop";
    return std::equal(first, last, stop.begin(),
                      [](char32_t c, char32_t wanted) { return c == wanted || c + ('a' - 'A') == wanted; });
}

std::optional<std::uint64_t> timedStopNanoseconds(double duration) {
    const double nanoseconds = duration * 1000000000.0;
    constexpr double kTwoToThe64 = 18446744073709551616.0;
    if (!(nanoseconds < kTwoToThe64)) {
        return std::nullopt;
    }
    if (nanoseconds <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(nanoseconds);
}

// The waiting thread reads the input itself: nothing but the input ends the
// wait, so a reader task of its own would change nothing; cancellation needs
// only the handler.
void waitForStopSignal(const StopCapture& stopCapture, std::stop_token token, LineSource& input) {
    // Runs on the cancelling thread (or here, when already cancelled); the
    // stop may block, so it gets a task of its own.
    std::stop_callback onCancel(
        token, [stopCapture] { platform::detachTask([stopCapture](std::stop_token) { stopCapture(); }); });
    for (;;) {
        const auto line = input.readLine();
        if (!line || (!line->tooLong && isStopLine(line->text))) {
            break;
        }
    }
    stopCapture();
}

void recordUntilStopped(double duration, const StopCapture& stopCapture, std::stop_token token, LineSource& input) {
    if (duration > 0) {
        if (const auto nanoseconds = timedStopNanoseconds(duration)) {
            sleepNanoseconds(*nanoseconds, token);
        } else {
            // Too long to count: in timed mode only cancellation can end it.
            sleepUntilCancelled(token);
        }
        stopCapture();
    } else {
        waitForStopSignal(stopCapture, token, input);
    }
    platform::checkCancellation(token);
}

}  // namespace sonigrab
