// The stop-line reader on any byte stream, delivered in reads of fuzzed sizes
// (a host writes its lines in whatever pieces it likes), and the stop-line
// test on every line it yields.
#include "sonigrab/StopSignal.hpp"
#include "FuzzCheck.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sched.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using sonigrab::isStopLine;
using sonigrab::LineSource;

// Writes `stream` in pieces of the given sizes (cycled), each only once the
// reader has drained the last, so every read returns exactly one piece.
void writeInPieces(int fd, std::string_view stream, const std::vector<std::size_t>& pieces) {
    std::size_t next = 0;
    while (!stream.empty()) {
        const std::size_t size = std::min(pieces[next++ % pieces.size()], stream.size());
        for (std::string_view piece = stream.substr(0, size); !piece.empty();) {
            const ssize_t written = ::write(fd, piece.data(), piece.size());
            FUZZ_CHECK(written > 0);
            piece.remove_prefix(static_cast<std::size_t>(written));
        }
        stream.remove_prefix(size);
        int unread = 1;
        while (::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) {
            sched_yield();
        }
    }
    ::close(fd);
}

std::vector<LineSource::Line> readAllLines(std::string_view stream, const std::vector<std::size_t>& pieces) {
    int fds[2];
    FUZZ_CHECK(::pipe(fds) == 0);
    std::thread writer(writeInPieces, fds[1], stream, pieces);
    std::vector<LineSource::Line> lines;
    {
        LineSource source(fds[0]);
        while (auto line = source.readLine()) {
            lines.push_back(std::move(*line));
        }
        FUZZ_CHECK(!source.readLine().has_value());
    }
    writer.join();
    ::close(fds[0]);
    return lines;
}

// Every line feed ends a line; bytes after the last one form a last line.
void checkLines(std::string_view stream, const std::vector<LineSource::Line>& lines) {
    std::size_t index = 0;
    while (!stream.empty()) {
        const std::size_t feed = std::min(stream.find('\n'), stream.size());
        const std::string_view expected = stream.substr(0, feed);
        FUZZ_CHECK(index < lines.size());
        const LineSource::Line& line = lines[index++];
        FUZZ_CHECK(line.tooLong == (expected.size() > LineSource::kMaxLineLength));
        FUZZ_CHECK(line.tooLong ? line.text.empty() : line.text == expected);
        stream.remove_prefix(std::min(feed + 1, stream.size()));
    }
    FUZZ_CHECK(index == lines.size());
}

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void checkStopLine(const std::string& text) {
    const bool stops = isStopLine(text);
    // Blanks and line breaks, ASCII or not, around a line change nothing.
    FUZZ_CHECK(isStopLine(" \t" + text + "\r\n\xE2\x80\xA8") == stops);
    FUZZ_CHECK(isStopLine("\xC2\xA0" + text + "\xE3\x80\x80") == stops);
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string_view trimmed = text;
        while (!trimmed.empty() && isAsciiSpace(trimmed.front())) {
            trimmed.remove_prefix(1);
        }
        while (!trimmed.empty() && isAsciiSpace(trimmed.back())) {
            trimmed.remove_suffix(1);
        }
        std::string lower(trimmed);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return c | (c >= 'A' && c <= 'Z' ? 0x20 : 0); });
        FUZZ_CHECK(stops == (lower == "stop"));
    }
}

void checkTimedStop(double duration) {
    const auto nanoseconds = sonigrab::timedStopNanoseconds(duration);
    const double exact = duration * 1e9;
    FUZZ_CHECK(nanoseconds.has_value() == (exact < 18446744073709551616.0));
    if (nanoseconds) {
        // Truncated toward zero; nothing to sleep for a duration of 0 or less.
        FUZZ_CHECK(static_cast<double>(*nanoseconds) == (exact > 0 ? std::floor(exact) : 0.0));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    checkTimedStop(data.ConsumeFloatingPoint<double>());
    // Most inputs are read once; a few are repeated into lines past the limit.
    const auto repeat = data.ConsumeIntegral<std::uint8_t>();
    const std::size_t copies = repeat >= 240 ? (repeat - 238u) * 4u : 1u;
    std::vector<std::size_t> pieces(data.ConsumeIntegralInRange<std::size_t>(1, 8));
    for (auto& piece : pieces) {
        piece = data.ConsumeIntegralInRange<std::size_t>(1, 3 * LineSource::kMaxLineLength / 2);
    }
    const std::string body = data.ConsumeRemainingBytesAsString();
    std::string stream;
    for (std::size_t i = 0; i < copies; ++i) {
        stream += body;
    }

    const auto lines = readAllLines(stream, pieces);
    checkLines(stream, lines);
    for (const auto& line : lines) {
        if (!line.tooLong && line.text.size() <= 64) {
            checkStopLine(line.text);
        }
    }
    return 0;
}
