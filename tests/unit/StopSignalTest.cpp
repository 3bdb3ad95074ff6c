/*
 * Tests how a capture's end is chosen and carried out: stop-line recognition, converting a
 * timed-stop duration to nanoseconds, the line reader over a file descriptor, and
 * recordUntilStopped. FakeCapture stands in for the stop callback and counts how many stops began
 * and how many completed. ContentFile gives a descriptor that already holds all its input and then
 * reports its end, while InputPipe feeds lines over time. The fixture runs recordUntilStopped on
 * platform::Task threads that share one pipe-backed LineSource. Its TearDown cancels those tasks
 * and closes the pipe, so a failed case cannot leave a reader blocked.
 */
#include "sonigrab/StopSignal.hpp"

#include "platform/Task.hpp"
#include "support/InputPipe.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using sonigrab::LineSource;
using sonigrab::recordUntilStopped;

namespace {

using Clock = std::chrono::steady_clock;

// Stands in for a capture's stopCapture(): counts the calls that began and
// those that completed; a delay makes it slow like a real teardown.
struct FakeCapture {
    // Atomic because the stop runs on task threads while the test reads the counts; a gap between
    // calls and completed shows a caller that returned before the stop finished.
    std::atomic<int> calls{0};
    std::atomic<int> completed{0};
    std::chrono::milliseconds delay{0};

    // The lambda holds the shared_ptr by value, so the counters stay alive as long as any copy of
    // the returned stop exists, even on a task thread after the test's own pointer is gone.
    static sonigrab::StopCapture stopOf(const std::shared_ptr<FakeCapture>& capture) {
        return [capture] {
            ++capture->calls;
            std::this_thread::sleep_for(capture->delay);
            ++capture->completed;
        };
    }
};

// Checks the condition first and the deadline second, sleeping 2 ms between tries; it returns
// false only once the deadline has passed, so a hung task fails the test instead of hanging it.
bool eventually(const std::function<bool()>& condition, Clock::duration timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A descriptor over fixed content, read from the start: a pipe whose writer has
// already written everything and closed, without a writer thread.
class ContentFile {
public:
    // memfd_create gives an anonymous in-memory file; after the write, seeking back to 0 makes
    // reads return the content and then 0 bytes, like a closed pipe. EXPECT is used rather than
    // ASSERT because gtest's ASSERT macros need a function returning void.
    explicit ContentFile(const std::string& content) : fd_(::memfd_create("input", 0)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::lseek(fd_, 0, SEEK_SET);
    }
    // Closes the descriptor, so any LineSource built on fd() must not be read after this object is
    // gone.
    ~ContentFile() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Drains the source until readLine returns an empty optional, which is how the end of input is
// reported.
std::vector<LineSource::Line> readAll(LineSource& source) {
    std::vector<LineSource::Line> lines;
    while (auto line = source.readLine()) {
        lines.push_back(std::move(*line));
    }
    return lines;
}

// A line of 1048576 bytes, used where a line well past LineSource::kMaxLineLength is needed.
const std::string kMegabyteLine(std::size_t{1024} * 1024, 'x');

}  // namespace

// Only "stop" in any letter case counts, after trimming white space, including UTF-8 encoded
// Unicode spaces, from both ends; any invalid UTF-8 makes the line no stop.
TEST(StopLineTest, TrimsUnicodeWhiteSpaceAndIgnoresLetterCase) {
    const struct {
        std::string line;
        bool stops;
    } cases[] = {
        {"stop", true},
        {"STOP", true},
        {"  StoP\t", true},
        {"stop\r", true},
        {"\v\f\r\nsTOp\n", true},
        {"\u00A0\u3000stop\u2028\u0085\u2029", true},  // no-break, ideographic, line/paragraph separators
        {"\u1680\u2000\u200A\u202F\u205Fstop", true},
        {"stop now", false},
        {"stpo", false},
        {"st op", false},
        {"", false},
        {" \t\r", false},
        {"start", false},
        {"stop.", false},
        {"stopstop", false},
        {"\u200Bstop", false},                // zero-width space is no white space
        {"\u017Ftop", false},                 // long s lower-cases to itself
        {"\uFF33\uFF34\uFF2F\uFF30", false},  // full-width STOP
        {std::string("stop\0", 5), false},    // NUL is no white space
        {"stop\xFF", false},                  // invalid UTF-8
        {"\xC0\xA0stop", false},              // overlong encoding of a space
        {"\xED\xA0\x80stop", false},          // encoded surrogate
        {"stop\xE3\x80", false},              // truncated sequence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.line));
        EXPECT_EQ(sonigrab::isStopLine(c.line), c.stops);
    }
}

// 1.8e10 s is 1.8e19 ns, which lies between 2^63 (about 9.22e18) and 2^64 (about 1.84e19), so it
// needs the unsigned range; 1.9e10 s gives 1.9e19 ns, which is past 2^64 and refused.
TEST(TimedStopNanosecondsTest, TruncatesAndRefusesWhatDoesNotFit) {
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        double duration;
        std::optional<std::uint64_t> nanoseconds;
    } cases[] = {
        {0.5, 500000000},
        {2.0, 2000000000},
        {1.0000000009, 1000000000},  // truncated, not rounded
        {1e-10, 0},
        {1.8e10, 18000000000000000000ULL},  // fits 64 bits unsigned, not signed
        {1.9e10, std::nullopt},             // past 2^64 ns
        {1e300, std::nullopt},
        {infinity, std::nullopt},
        {std::nan(""), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        EXPECT_EQ(sonigrab::timedStopNanoseconds(c.duration), c.nanoseconds);
    }
}

TEST(LineSourceTest, SplitsAtLineFeedsAndKeepsAnUnterminatedLastLine) {
    // A line of exactly the bound comes back whole and untouched; the next test shows that one
    // byte more marks the line tooLong.
    const std::string exactlyAtBound(LineSource::kMaxLineLength, 'y');
    const struct {
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\n\nlast", {"a\r", "", "last"}},
        {"stop", {"stop"}},
        {exactlyAtBound + "\nnext\n", {exactlyAtBound, "next"}},
    };
    // Only the line feed splits, so in "a\r\n" the carriage return stays part of the text.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.content.substr(0, 20)));
        ContentFile file(c.content);
        LineSource source(file.fd());
        std::vector<std::string> texts;
        for (const auto& line : readAll(source)) {
            EXPECT_FALSE(line.tooLong);
            texts.push_back(line.text);
        }
        EXPECT_EQ(texts, c.lines);
        EXPECT_FALSE(source.readLine()) << "the end of input is reported again to a later reader";
    }
}

TEST(LineSourceTest, DropsLinesPastTheBoundWithoutKeepingThem) {
    const std::string justPastBound(LineSource::kMaxLineLength + 1, 'y');
    // Four lines: one megabyte, one byte past the bound, "stop", and an unterminated megabyte
    // line; only the third must come back with its text.
    ContentFile file(kMegabyteLine + "\n" + justPastBound + "\nstop\n" + kMegabyteLine);
    LineSource source(file.fd());

    const auto lines = readAll(source);

    ASSERT_EQ(lines.size(), 4u);
    for (std::size_t i : {0, 1, 3}) {
        EXPECT_TRUE(lines[i].tooLong) << i;
        EXPECT_TRUE(lines[i].text.empty()) << i;
        // The capacity bound shows that the reader did not buffer an overlong line in full before
        // dropping it.
        EXPECT_LE(lines[i].text.capacity(), LineSource::kMaxLineLength) << i;
    }
    EXPECT_FALSE(lines[2].tooLong);
    EXPECT_EQ(lines[2].text, "stop");
}

// Both threads read the same source at once; if the sorted union of what they got equals what was
// sent, no line was split between readers, lost or delivered twice.
TEST(LineSourceTest, TwoReadersEachGetWholeLinesAndEveryLineOnce) {
    test_support::InputPipe pipe;
    LineSource source(pipe.readEnd());
    std::vector<std::string> sent;
    for (int i = 0; i < 3000; ++i) {
        // Lengths vary so lines straddle the reads of the pipe.
        sent.push_back("line-" + std::to_string(i) + "-" + std::string(static_cast<std::size_t>(i % 401), 'z'));
    }
    std::thread writer([&] {
        for (const auto& line : sent) {
            pipe.write(line + "\n");
        }
        pipe.closeWriteEnd();
    });
    std::vector<std::string> received[2];
    std::thread readers[2];
    for (int r = 0; r < 2; ++r) {
        readers[r] = std::thread([&, r] {
            for (const auto& line : readAll(source)) {
                received[r].push_back(line.text);
            }
        });
    }
    writer.join();
    readers[0].join();
    readers[1].join();

    std::vector<std::string> all = received[0];
    all.insert(all.end(), received[1].begin(), received[1].end());
    std::sort(all.begin(), all.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(all, sent);
}

TEST(LineSourceTest, WaitsOnANonBlockingDescriptorInsteadOfEndingTheInput) {
    test_support::InputPipe pipe;
    // With O_NONBLOCK a read on the empty pipe fails with EAGAIN, which readLine must treat as
    // nothing to read yet rather than as the end of input.
    ASSERT_EQ(::fcntl(pipe.readEnd(), F_SETFL, ::fcntl(pipe.readEnd(), F_GETFL) | O_NONBLOCK), 0);
    LineSource source(pipe.readEnd());

    platform::Task<std::optional<LineSource::Line>> reader([&](std::stop_token) { return source.readLine(); });
    // The reader starts on an empty pipe, so the line arrives only after it is already waiting.
    std::this_thread::sleep_for(50ms);
    pipe.write("late\n");

    const auto line = reader.value();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "late");
}

// The end step of a capture, driven through a pipe that stands in for
// standard input.
class RecordUntilStoppedTest : public ::testing::Test {
protected:
    // Cancelling first and then closing the write end lets every task blocked in readLine see the
    // end of input; value() may rethrow a task's error, which is dropped here.
    void TearDown() override {
        // Ends whatever a failed test left waiting before the pipe goes away.
        for (auto& task : tasks_) {
            task.cancel();
        }
        pipe.closeWriteEnd();
        for (auto& task : tasks_) {
            try {
                task.value();
            } catch (...) {
            }
        }
    }

    // The task is kept in tasks_ so that TearDown can end it; the source is captured by pointer
    // because the fixture owns it.
    platform::Task<void> start(double duration, const std::shared_ptr<FakeCapture>& capture) {
        platform::Task<void> task([duration, stop = FakeCapture::stopOf(capture), source = &source](
                                      std::stop_token token) { recordUntilStopped(duration, stop, token, *source); });
        tasks_.push_back(task);
        return task;
    }

    static bool finishes(const platform::Task<void>& task) {
        return eventually([&] { return task.isFinished(); });
    }

    // Long enough for a wrongly ended wait to show.
    static void settle() { std::this_thread::sleep_for(150ms); }

    // pipe is declared before source so the reader is built on an open read end; members are
    // destroyed in reverse order, so source goes before pipe.
    test_support::InputPipe pipe;
    LineSource source{pipe.readEnd()};

private:
    std::vector<platform::Task<void>> tasks_;
};

// A duration of 0 selects waiting for the stop signal. The 20 ms delay checks that the call
// returns only after the stop has completed, and reading the same source afterwards shows it
// consumed input only up to the line that stopped it.
TEST_F(RecordUntilStoppedTest, StopsOnAStopLineOrTheEndOfInputAndLeavesLaterLinesUnread) {
    const struct {
        std::string input;
        std::vector<std::string> leftUnread;  // lines past the one that stopped
    } cases[] = {
        {"stop\nafter\n", {"after"}},
        {"STOP\nafter\n", {"after"}},
        {"  StoP\t\nafter\n", {"after"}},
        {"stop\r\nafter\n", {"after"}},
        {"start\n\nstop now\nstpo\nst op\nstop\nafter\n", {"after"}},
        {kMegabyteLine + "\nstop\nafter\n", {"after"}},
        {"hello\nstop", {}},  // a last line without its line feed
        {"hello\n", {}},      // the end of input alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input.substr(0, 30)));
        ContentFile file(c.input);
        LineSource input(file.fd());
        auto capture = std::make_shared<FakeCapture>();
        capture->delay = 20ms;
        std::stop_source neverCancelled;

        // Runs on the test thread; ContentFile always reaches its end, so no case can block here.
        EXPECT_NO_THROW(recordUntilStopped(0, FakeCapture::stopOf(capture), neverCancelled.get_token(), input));

        EXPECT_EQ(capture->calls, 1);
        EXPECT_EQ(capture->completed, 1) << "returned before the stop had completed";
        std::vector<std::string> rest;
        for (const auto& line : readAll(input)) {
            rest.push_back(line.text);
        }
        EXPECT_EQ(rest, c.leftUnread);
    }
}

TEST_F(RecordUntilStoppedTest, InputClosedBeforeTheWaitStopsAtOnce) {
    // Closing before the wait begins means the reader meets the end of input on its first read,
    // and that alone stops the capture.
    pipe.closeWriteEnd();
    auto capture = std::make_shared<FakeCapture>();
    auto task = start(0, capture);

    ASSERT_TRUE(finishes(task));
    EXPECT_NO_THROW(task.value());
    EXPECT_EQ(capture->calls, 1);
}

TEST_F(RecordUntilStoppedTest, KeepsReadingPastOtherLinesWhenNoDurationIsGiven) {
    // Durations that are not above 0 select the stop signal.
    for (const double duration : {0.0, -0.0, std::nan("")}) {
        SCOPED_TRACE(duration);
        test_support::InputPipe input;
        LineSource lines(input.readEnd());
        auto capture = std::make_shared<FakeCapture>();
        platform::Task<void> task([&lines, stop = FakeCapture::stopOf(capture), duration](std::stop_token token) {
            recordUntilStopped(duration, stop, token, lines);
        });

        input.write("stop now\nstpo\nst op\n\nstart\n");
        // A separate thread writes the megabyte because the write blocks until the reader drains
        // the pipe.
        std::thread longLine([&] { input.write(kMegabyteLine + "\n"); });
        longLine.join();  // the pipe holds far less, so the reader has taken it
        // After the pause, neither the near-miss lines nor the overlong line may have stopped the
        // capture.
        settle();
        EXPECT_FALSE(task.isFinished());
        EXPECT_EQ(capture->calls, 0);

        input.write("stop\n");
        ASSERT_TRUE(finishes(task));
        EXPECT_NO_THROW(task.value());
        EXPECT_EQ(capture->calls, 1);
    }
}

TEST_F(RecordUntilStoppedTest, TimedStopIgnoresTheInputAndLeavesItUnread) {
    // The input holds a stop line and then ends, yet the timed stop must wait the full 0.3 s and
    // leave "stop" for a later reader.
    pipe.write("stop\n");
    pipe.closeWriteEnd();
    auto capture = std::make_shared<FakeCapture>();
    std::stop_source neverCancelled;

    const auto begin = Clock::now();
    recordUntilStopped(0.3, FakeCapture::stopOf(capture), neverCancelled.get_token(), source);
    const auto elapsed = Clock::now() - begin;

    EXPECT_GE(elapsed, 300ms);
    // The upper bound is loose, so a slow machine does not fail a wait that did end.
    EXPECT_LT(elapsed, 10s);
    EXPECT_EQ(capture->calls, 1);
    const auto line = source.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "stop");
}

TEST_F(RecordUntilStoppedTest, CancellationDuringTheTimedSleepThrowsAtOnceWithoutStopping) {
    auto capture = std::make_shared<FakeCapture>();
    // An hour-long sleep that cancellation must cut short within 5 s without ever calling the
    // stop.
    auto task = start(3600, capture);
    std::this_thread::sleep_for(50ms);

    const auto cancelled = Clock::now();
    task.cancel();
    EXPECT_THROW(task.value(), platform::CancellationError);
    EXPECT_LT(Clock::now() - cancelled, 5s);

    // An already cancelled task does not even begin the sleep.
    std::stop_source stopped;
    // The token is stopped before the call begins.
    stopped.request_stop();
    EXPECT_THROW(recordUntilStopped(0.2, FakeCapture::stopOf(capture), stopped.get_token(), source),
                 platform::CancellationError);

    settle();
    // The pause gives any late stop call time to show up before the count is checked.
    EXPECT_EQ(capture->calls, 0);
}

TEST_F(RecordUntilStoppedTest, CancellationDuringTheTimedStopStillFailsAfterTheStop) {
    auto capture = std::make_shared<FakeCapture>();
    capture->delay = 300ms;
    // 0.05 s passes, the stop begins, and the cancel lands during its 300 ms delay; completed == 1
    // shows that the error is thrown only after the stop has run to its end.
    auto task = start(0.05, capture);
    ASSERT_TRUE(eventually([&] { return capture->calls == 1; }));

    task.cancel();

    EXPECT_THROW(task.value(), platform::CancellationError);
    EXPECT_EQ(capture->completed, 1);
}

// Each of these durations must neither finish on its own nor stop the capture; only cancellation
// ends the call.
TEST_F(RecordUntilStoppedTest, DurationsTooLongToCountWaitUntilCancelled) {
    const double infinity = std::numeric_limits<double>::infinity();
    // 1e10 s fits the 64-bit count but overflows a signed clock reading.
    for (const double duration : {1e10, 1.9e10, 1e300, infinity}) {
        SCOPED_TRACE(duration);
        auto capture = std::make_shared<FakeCapture>();
        auto task = start(duration, capture);

        settle();
        EXPECT_FALSE(task.isFinished());
        task.cancel();

        ASSERT_TRUE(finishes(task));
        EXPECT_THROW(task.value(), platform::CancellationError);
        EXPECT_EQ(capture->calls, 0);
    }
}

// With cancellation during a stop-signal wait, the stop runs at once, but the call keeps waiting
// until the input delivers a stop line or ends, and only then throws.
TEST_F(RecordUntilStoppedTest, CancellationDuringTheWaitStopsAtOnceButEndsOnlyThroughTheInput) {
    const std::function<void(test_support::InputPipe&)> endings[] = {
        [](test_support::InputPipe& input) { input.write("stop\n"); },
        [](test_support::InputPipe& input) { input.closeWriteEnd(); },
    };
    for (const auto& end : endings) {
        test_support::InputPipe input;
        LineSource lines(input.readEnd());
        auto capture = std::make_shared<FakeCapture>();
        capture->delay = 50ms;
        platform::Task<void> task([&lines, stop = FakeCapture::stopOf(capture)](std::stop_token token) {
            recordUntilStopped(0, stop, token, lines);
        });
        input.write("ignored\n");
        settle();

        task.cancel();
        ASSERT_TRUE(eventually([&] { return capture->completed == 1; })) << "the handler did not stop";
        settle();
        EXPECT_FALSE(task.isFinished());

        end(input);
        ASSERT_TRUE(finishes(task));
        EXPECT_THROW(task.value(), platform::CancellationError);
        EXPECT_EQ(capture->calls, 2) << "the reader stops too; the capture makes it a no-op";
    }
}

// With a token already stopped, the call throws, yet the reading side still consumes exactly one
// line; completed is polled rather than checked at once.
TEST_F(RecordUntilStoppedTest, AlreadyCancelledWaitStopsAtOnceAndStillReads) {
    pipe.write("stop\nafter\n");
    auto capture = std::make_shared<FakeCapture>();
    std::stop_source stopped;
    stopped.request_stop();

    EXPECT_THROW(recordUntilStopped(0, FakeCapture::stopOf(capture), stopped.get_token(), source),
                 platform::CancellationError);

    EXPECT_TRUE(eventually([&] { return capture->completed == 2; }));
    const auto line = source.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "after");
}

// Two tasks share one LineSource, so a single stop line reaches only one reader and stops exactly
// one capture; the second ending must then end the other task.
TEST_F(RecordUntilStoppedTest, TwoCapturesOnOneInputStopOnePerStopLine) {
    const std::function<void(test_support::InputPipe&)> secondEndings[] = {
        [](test_support::InputPipe& input) { input.write("stop\n"); },
        [](test_support::InputPipe& input) { input.closeWriteEnd(); },
    };
    for (const auto& secondEnd : secondEndings) {
        test_support::InputPipe input;
        LineSource lines(input.readEnd());
        auto microphone = std::make_shared<FakeCapture>();
        auto system = std::make_shared<FakeCapture>();
        auto run = [&lines](const std::shared_ptr<FakeCapture>& capture) {
            return platform::Task<void>([&lines, stop = FakeCapture::stopOf(capture)](std::stop_token token) {
                recordUntilStopped(0, stop, token, lines);
            });
        };
        auto microphoneTask = run(microphone);
        auto systemTask = run(system);
        settle();

        input.write("stop\n");
        ASSERT_TRUE(eventually([&] { return microphone->calls + system->calls == 1; }));
        settle();
        EXPECT_EQ(microphone->calls + system->calls, 1);
        // Exactly one of the two tasks has finished after the first stop line.
        EXPECT_NE(microphoneTask.isFinished(), systemTask.isFinished());

        secondEnd(input);
        ASSERT_TRUE(finishes(microphoneTask));
        ASSERT_TRUE(finishes(systemTask));
        EXPECT_NO_THROW(microphoneTask.value());
        EXPECT_NO_THROW(systemTask.value());
        EXPECT_EQ(microphone->calls, 1);
        EXPECT_EQ(system->calls, 1);
    }
}
