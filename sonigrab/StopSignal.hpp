#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace sonigrab {

// Whole lines from a file descriptor, shared by every capture that waits for
// the host's "stop": each line goes whole to exactly one caller of readLine().
class LineSource {
public:
    // Longer lines are read through and dropped, so a host that never sends a
    // line break cannot make us hold its whole output in memory.
    static constexpr std::size_t kMaxLineLength = std::size_t{64} * 1024;

    struct Line {
        std::string text;      // without its line feed; empty when tooLong
        bool tooLong = false;  // longer than kMaxLineLength; never a stop line
    };

    // Does not take ownership of `fd`.
    explicit LineSource(int fd);
    LineSource(const LineSource&) = delete;
    LineSource& operator=(const LineSource&) = delete;

    // The process's standard input. Both captures must share this one object:
    // bytes read ahead of a line sit in its buffer, not in the descriptor.
    static LineSource& standardInput();

    // Blocks until a whole line is there. A last line without a line feed
    // counts as a line; after that (and after a read error) every call yields
    // nothing.
    std::optional<Line> readLine();

private:
    bool fill();  // false at the end of input

    const int fd_;
    std::mutex mutex_;  // held across the blocking read so lines are never split
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
};

// True when the line, trimmed of Unicode white space and line breaks at both
// ends, reads "stop" in any letter case. Invalid UTF-8 is never a stop line.
bool isStopLine(std::string_view line);

// The timed stop's sleep: duration × 10⁹ truncated toward zero; nothing when
// that does not fit in 64 bits (2⁶⁴ ns or more, infinite, not a number).
std::optional<std::uint64_t> timedStopNanoseconds(double duration);

// The capture's own stop: blocking, never throws, and only the first of
// overlapping calls tears the capture down (the capture guarantees that).
// It is copied into a task that may outlive the wait, so it must keep alive
// what it uses.
using StopCapture = std::function<void()>;

// Reads lines until one is a stop line or the input ends, then calls
// stopCapture and returns once that call has completed. When `token` is
// cancelled meanwhile, a task calls stopCapture at once, but the wait still
// ends only through the input.
void waitForStopSignal(const StopCapture& stopCapture, std::stop_token token, LineSource& input);

// The last step of startCapture(): with duration > 0 sleeps that long and then
// stops (cancellation during the sleep throws CancellationError without
// stopping; `input` is not read), otherwise waitForStopSignal(). Afterwards it
// throws CancellationError when `token` was cancelled, although the capture
// has stopped.
void recordUntilStopped(double duration, const StopCapture& stopCapture, std::stop_token token,
                        LineSource& input = LineSource::standardInput());

}  // namespace sonigrab
