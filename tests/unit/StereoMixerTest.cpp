/*
 * Exercises StereoMixer, which takes Int16 microphone and system buffers, pairs and sums them
 * through a soft limiter, and hands chunks to a SocketWriter connected to a UnixSocketListener
 * acting as the host. AnnouncingWriter prints a marker line before each write, so chunk sizes
 * appear in order among the mixer's own printed lines. Those lines are collected by
 * platform::CapturedLines, and ManualClock sets the time the mixer sees. Tests compare chunk
 * sizes, log lines and the samples the host received once the writer is finalized. Timeline tests
 * replay an hour of buffers with gaps and clock drift through FrameCountingWriter, and a lifetime
 * test checks that the mixer outlives its last owner while its queue is writing.
 */
#include "sonigrab/StereoMixer.hpp"

#include "platform/LineOutput.hpp"
#include "support/TempDirectory.hpp"
#include "support/UnixSocketListener.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::AudioFormat;
using platform::CommonFormat;
using platform::PcmBuffer;
using platform::PcmBufferPtr;
using sonigrab::SocketWriter;
using sonigrab::StereoMixer;
using test_support::TempDirectory;
using test_support::UnixSocketListener;

// chunks() reads the frame count that follows this prefix.
const std::string kWriteMark = "[test] write ";

// The real writer, announcing each buffer it is handed as a line, so the
// chunk sizes show up in order among the mixer's own lines.
class AnnouncingWriter : public SocketWriter {
public:
    using SocketWriter::SocketWriter;
    // The marker is printed before the real write, so it appears even when that write then fails,
    // as in BuffersAfterFinalizeFailToWriteAndAreDiscarded.
    void write(const PcmBuffer& buffer) override {
        platform::printLine(kWriteMark + std::to_string(buffer.frameLength()));
        SocketWriter::write(buffer);
    }
};

// Stands still unless a test moves it; read from the producers' threads.
class ManualClock {
public:
    // The returned function captures this, so the ManualClock must outlive every mixer it is
    // given. It reads an atomic, because the mixer calls it from other threads.
    StereoMixer::Clock clock() {
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_.load())); };
    }
    void set(std::int64_t milliseconds) { now_.store(milliseconds); }

private:
    // Starts at 1'000'000 ms, so tests write absolute times such as 1'000'200 for 200 ms after the
    // start.
    std::atomic<std::int64_t> now_{1'000'000};
};

// Holds its first write until released, as a slow host does.
class GatedWriter : public AnnouncingWriter {
public:
    using AnnouncingWriter::AnnouncingWriter;
    // Every write waits here until open() has been called. entered_ is set and announced before
    // waiting, so waitUntilEntered() wakes as soon as the first write arrives.
    void write(const PcmBuffer& buffer) override {
        {
            std::unique_lock lock(mutex_);
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
        }
        AnnouncingWriter::write(buffer);
    }
    // Returns false if no write began within 10 s.
    bool waitUntilEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
    }
    // Releases the held write and lets all later ones through at once.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// Collects error messages under a mutex, since the mixer may log from its own thread. Tests expect
// it to stay empty because warnings go to printed lines.
class RecordingLogger : public platform::Logger {
public:
    void error(const std::string& message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// A mono Int16 buffer at 16 kHz. Its capacity is at least one frame, so an empty sample list still
// yields a valid buffer with frameLength 0.
PcmBufferPtr int16Buffer(const std::vector<std::int16_t>& samples) {
    auto format = AudioFormat::make(CommonFormat::pcmFormatInt16, 16000.0, 1, false);
    auto buffer = PcmBuffer::make(*format, static_cast<std::uint32_t>(std::max<std::size_t>(samples.size(), 1)));
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->int16ChannelData()[0]);
    return buffer;
}

// Distinct, quiet values per source, so every output sample tells which
// frames were paired.
std::vector<std::int16_t> micSamples(std::size_t count, std::size_t from = 0) {
    // Values cycle through 1..3000, continuing from the frame index from: from = 2999 gives 3000,
    // then 1. None is zero.
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<std::int16_t>((from + i) % 3000 + 1);
    }
    return samples;
}

std::vector<std::int16_t> sysSamples(std::size_t count, std::size_t from = 0) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Values are 0, -7, -14, ... wrapping at -4000, so a mic and sys sum stays between -3999
        // and 3000, far below the limiter's knee, and mixed output equals the plain sum.
        samples[i] = static_cast<std::int16_t>(-static_cast<int>(((from + i) * 7) % 4000));
    }
    return samples;
}

// Only marker lines count; their order is the order of writes.
std::vector<std::int64_t> chunks(const std::vector<std::string>& lines) {
    std::vector<std::int64_t> sizes;
    for (const auto& line : lines) {
        if (line.starts_with(kWriteMark)) {
            sizes.push_back(std::stoll(line.substr(kWriteMark.size())));
        }
    }
    return sizes;
}

std::vector<std::string> linesContaining(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const std::string& line) { return line.find(part) != std::string::npos; });
    return found;
}

class StereoMixerTest : public ::testing::Test {
protected:
    void SetUp() override { connectNewHost(); }

    // A fresh host and writer, for tests that run several cases.
    void connectNewHost() {
        // Drops the previous writer and listener before making new ones. The counter gives each
        // host a fresh socket file, so cases never reuse a path.
        writer.reset();
        listener.reset();
        const std::string path = dir.file("host" + std::to_string(++hosts) + ".sock");
        listener = std::make_unique<UnixSocketListener>(path);
        writer = std::make_shared<AnnouncingWriter>(path, 16000, 1, false);
        writer->connect();
    }

    std::shared_ptr<StereoMixer> makeMixer(bool verbose) {
        // Every mixer made here shares the fixture's writer, logger and manual clock.
        return StereoMixer::make(writer, logger, verbose, clock.clock());
    }

    // Everything the host received once the writer has closed the stream.
    std::vector<std::int16_t> streamAfterClose() {
        // Finalizing the writer ends the stream, so the listener can tell it has everything.
        writer->finalize();
        EXPECT_TRUE(listener->waitForEndOfStream());
        return listener->samples();
    }

    std::vector<std::string> linesBefore(const std::string& marker) const {
        const auto all = captured.lines();
        // Stops at the first line starting with the marker; if there is none, all lines are
        // returned.
        const auto end = std::find_if(all.begin(), all.end(), [&](const auto& l) { return l.starts_with(marker); });
        return {all.begin(), end};
    }

    std::vector<std::string> linesFrom(const std::string& marker) const {
        const auto all = captured.lines();
        // From the first line starting with the marker to the end; if there is none, the result is
        // empty.
        const auto begin = std::find_if(all.begin(), all.end(), [&](const auto& l) { return l.starts_with(marker); });
        return {begin, all.end()};
    }

    // Declared first, so it is constructed before, and destroyed after, the listener and writer
    // whose lines it collects.
    platform::CapturedLines captured;
    TempDirectory dir;
    std::unique_ptr<UnixSocketListener> listener;
    std::shared_ptr<AnnouncingWriter> writer;
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    ManualClock clock;
    int hosts = 0;
};

// One microphone buffer, then one system buffer, then the final flush: what
// is mixed while running, what is left for the end, and what the host gets.
TEST_F(StereoMixerTest, ChunkingAndFinalFlush) {
    struct Case {
        std::size_t micFrames;
        std::size_t sysFrames;
        std::vector<std::int64_t> runChunks;
        std::string finalizing;  // the rings as the final flush finds them
        std::vector<std::int64_t> finalChunks;
        std::size_t mixedFrames;  // the first frames of the stream, mixed
        std::size_t aloneFrames;  // then the longer side's frames alone
    };
    // Worked examples: with 5000 mic and 2000 sys frames, adding the system buffer mixes 1600 +
    // 400 while running. The final flush then finds 3000 mic frames and sends them alone as 1600
    // and 1400. With 3300 each, the running mix stops after two 1600 chunks and the last 100 wait
    // for the final flush.
    const std::vector<Case> cases = {
        {1000, 150, {}, "Mic buffer: 1000, Sys buffer: 150", {150, 850}, 150, 850},
        {3500, 3500, {1600, 1600, 300}, "Mic buffer: 0, Sys buffer: 0", {}, 3500, 0},
        {3300, 3300, {1600, 1600}, "Mic buffer: 100, Sys buffer: 100", {100}, 3300, 0},
        {5000, 2000, {1600, 400}, "Mic buffer: 3000, Sys buffer: 0", {1600, 1400}, 2000, 3000},
        {100, 50, {}, "Mic buffer: 100, Sys buffer: 50", {50}, 50, 0},
        {5000, 0, {}, "Mic buffer: 5000, Sys buffer: 0", {1600, 1600, 1600, 200}, 0, 5000},
        {4900, 0, {}, "Mic buffer: 4900, Sys buffer: 0", {1600, 1600, 1600}, 0, 4800},
        {0, 5000, {}, "Mic buffer: 0, Sys buffer: 5000", {1600, 1600, 1600, 200}, 0, 5000},
        {2000, 5000, {1600, 400}, "Mic buffer: 0, Sys buffer: 3000", {1600, 1400}, 2000, 3000},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.micFrames) + " + " + std::to_string(c.sysFrames));
        connectNewHost();
        const auto mic = micSamples(c.micFrames);
        const auto sys = sysSamples(c.sysFrames);
        const std::size_t linesAtStart = captured.lines().size();
        {
            // A scope of its own, so the mixer is destroyed before its lines are read.
            auto mixer = makeMixer(true);
            if (!mic.empty()) {
                mixer->addMicrophoneBuffer(int16Buffer(mic));
            }
            if (!sys.empty()) {
                mixer->addSystemBuffer(int16Buffer(sys));
            }
            mixer->finalize();
        }
        const auto all = captured.lines();
        // Only the lines this case printed, since captured keeps every line of the test.
        const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(linesAtStart), all.end());
        const auto finalizing = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("[StereoMixer] Finalizing - ");
        });
        ASSERT_NE(finalizing, lines.end());
        EXPECT_EQ(*finalizing, "[StereoMixer] Finalizing - " + c.finalizing);
        // Chunks before the Finalizing line were written while running; those after it came from
        // the final flush.
        EXPECT_EQ(chunks({lines.begin(), finalizing}), c.runChunks);
        EXPECT_EQ(chunks({finalizing, lines.end()}), c.finalChunks);

        std::vector<std::int16_t> expected;
        for (std::size_t i = 0; i < c.mixedFrames; ++i) {
            // A plain sum, since these quiet values never reach the limiter's knee.
            expected.push_back(static_cast<std::int16_t>(mic[i] + sys[i]));
        }
        // The side with frames left after the mixed part supplies the lone tail. With equal sizes,
        // sys is picked, but aloneFrames is 0 then.
        const auto& longer = mic.size() > sys.size() ? mic : sys;
        expected.insert(expected.end(), longer.begin() + static_cast<std::ptrdiff_t>(c.mixedFrames),
                        longer.begin() + static_cast<std::ptrdiff_t>(c.mixedFrames + c.aloneFrames));
        EXPECT_EQ(streamAfterClose(), expected);
    }
}

TEST_F(StereoMixerTest, SoftLimiterOnTheWayToTheSocket) {
    struct Case {
        std::int16_t mic;
        std::int16_t sys;
        std::int16_t out;
    };
    // Sums up to 29491 in magnitude pass unchanged (20000 + 9491). Larger ones are bent: 40000
    // gives 32756, a single full-scale side 32767 gives 31986, and the most negative sum -65536
    // gives -32767.
    const std::vector<Case> cases = {
        {1000, 2000, 3000},      {20000, 9491, 29491},
        {-20000, -9491, -29491}, {20000, 20000, 32756},
        {32767, 32767, 32767},   {-32768, -32768, -32767},
        {32767, 0, 31986},       {0, -32768, -31986},
        {-32768, 32767, -1},     {0, 0, 0},
        {20000, 9492, 29492},
    };
    std::vector<std::int16_t> mic, sys, expected;
    for (const auto& c : cases) {
        mic.push_back(c.mic);
        sys.push_back(c.sys);
        expected.push_back(c.out);
    }
    auto mixer = makeMixer(false);
    mixer->addMicrophoneBuffer(int16Buffer(mic));
    mixer->addSystemBuffer(int16Buffer(sys));
    mixer->finalize();

    // All eleven pairs leave in a single write of eleven frames.
    EXPECT_EQ(chunks(captured.lines()), (std::vector<std::int64_t>{static_cast<std::int64_t>(cases.size())}));
    EXPECT_EQ(streamAfterClose(), expected);
}

TEST(SoftLimiterTest, BendsOnlyAboveTheKneeAndStaysInRange) {
    // Every possible sum, once.
    std::vector<std::int16_t> mic, sys;
    // Covers every sum two Int16 samples can make, from -65536 to 65534. Mic holds the sum clamped
    // to range and sys the rest: sum 40000 gives mic 32767 and sys 7233, and -65536 gives -32768
    // twice.
    for (int sum = -65536; sum <= 65534; ++sum) {
        mic.push_back(static_cast<std::int16_t>(std::clamp(sum, -32768, 32767)));
        sys.push_back(static_cast<std::int16_t>(sum - mic.back()));
    }
    std::vector<std::int16_t> out(mic.size());
    sonigrab::mixWithSoftLimiter(mic, sys, out);

    for (std::size_t i = 0; i < out.size(); ++i) {
        const int sum = mic[i] + sys[i];
        // At or below the knee the output must equal the sum exactly; above it, the output stays
        // in range, never exceeds the sum's magnitude and keeps its sign.
        if (std::abs(sum) <= 29491) {
            ASSERT_EQ(out[i], sum);
        } else {
            ASSERT_LE(std::abs(int{out[i]}), 32767) << sum;
            ASSERT_LE(std::abs(int{out[i]}), std::abs(sum)) << sum;
            ASSERT_EQ(out[i] > 0, sum > 0) << sum;
        }
        if (i > 0) {
            // Sums increase with i, so the output must never decrease.
            ASSERT_GE(out[i], out[i - 1]) << "not monotonic at the sum " << sum;
        }
    }
}

TEST_F(StereoMixerTest, WarningsArePrintedWithoutVerbose) {
    // Float32 buffers are rejected with a warning; they are never mixed and never stored.
    auto floatFormat = AudioFormat::make(CommonFormat::pcmFormatFloat32, 16000.0, 1, false);
    auto floatBuffer = PcmBuffer::make(*floatFormat, 1600);
    floatBuffer->setFrameLength(1600);

    auto mixer = makeMixer(false);
    mixer->addSystemBuffer(floatBuffer);
    mixer->addMicrophoneBuffer(floatBuffer);
    // 159500 + 1000 frames exceed the 160000-frame ring by 500, so those 500 are dropped. The 10
    // frames after them are dropped entirely.
    mixer->addMicrophoneBuffer(int16Buffer(micSamples(159500)));
    mixer->addMicrophoneBuffer(int16Buffer(micSamples(1000, 159500)));
    mixer->addMicrophoneBuffer(int16Buffer(micSamples(10, 160500)));
    // A null buffer is ignored and produces none of the expected warning lines.
    mixer->addSystemBuffer(nullptr);
    mixer->finalize();

    const auto lines = captured.lines();
    EXPECT_EQ(linesContaining(lines, "[StereoMixer]"),
              (std::vector<std::string>{
                  "[StereoMixer] Invalid system buffer format: expected Int16, got 1",
                  "[StereoMixer] Invalid microphone buffer format: expected Int16, got 1",
                  "[StereoMixer] Microphone ring buffer full, dropped 500 frames",
                  "[StereoMixer] Microphone ring buffer full, dropped 10 frames",
              }));
    // The float buffers were never mixed, so the full ring went out alone at
    // the end: all 100 chunks, holding the first frames offered.
    EXPECT_EQ(chunks(lines), std::vector<std::int64_t>(100, 1600));
    // What survives is the first 160000 frames offered: the first buffer plus the first 500 frames
    // of the second.
    EXPECT_EQ(streamAfterClose(), micSamples(160000));
    EXPECT_TRUE(logger->messages().empty());
}

TEST_F(StereoMixerTest, FullSystemRingWarnsToo) {
    auto mixer = makeMixer(false);
    // Fills the system ring exactly, so the one frame after it is dropped and reported.
    mixer->addSystemBuffer(int16Buffer(sysSamples(160000)));
    mixer->addSystemBuffer(int16Buffer(sysSamples(1)));
    mixer->finalize();
    EXPECT_EQ(linesContaining(captured.lines(), "[StereoMixer]"),
              (std::vector<std::string>{"[StereoMixer] System ring buffer full, dropped 1 frames"}));
    EXPECT_EQ(streamAfterClose(), sysSamples(160000));
}

TEST_F(StereoMixerTest, VerboseLines) {
    auto mixer = makeMixer(true);
    // 16000 frames each: the system buffer triggers ten 1600-frame chunks. The Streaming line then
    // reports one second.
    mixer->addMicrophoneBuffer(int16Buffer(micSamples(16000)));
    mixer->addSystemBuffer(int16Buffer(sysSamples(16000)));
    mixer->addMicrophoneBuffer(int16Buffer(micSamples(100)));
    mixer->addMicrophoneBuffer(int16Buffer(micSamples(100)));
    mixer->addMicrophoneBuffer(int16Buffer(micSamples(100)));
    mixer->addSystemBuffer(int16Buffer(sysSamples(250)));
    mixer->addSystemBuffer(int16Buffer(sysSamples(20)));
    mixer->finalize();

    std::vector<std::string> expected = {
        "[StereoMixer] Initialized with ring buffers (160000 samples capacity)",
        "[StereoMixer] First microphone buffer received: 16000 frames",
        "[StereoMixer] Mic buffer #1: +16000 frames, total: 16000",
        "[StereoMixer] First system audio buffer received: 16000 frames",
        "[StereoMixer] Sys buffer #1: +16000 frames, total: 16000",
    };
    for (int i = 0; i < 10; ++i) {
        expected.push_back(kWriteMark + "1600");
    }
    // "total" is a ring's fill after the add. The mic ring goes from 0 to 300 over three 100-frame
    // buffers; 250 of it pairs with the 250 system frames, leaving 50. 20 more pair at finalize,
    // leaving 30 reported as remaining, and 16000 + 250 + 20 = 16270 mixed frames in all.
    const std::vector<std::string> rest = {
        "[StereoMixer] Streaming: 1s (buffered: Mic 1600, Sys 1600 frames)",
        "[StereoMixer] Mic buffer #2: +100 frames, total: 100",
        "[StereoMixer] Mic buffer #3: +100 frames, total: 200",
        "[StereoMixer] Sys buffer #2: +250 frames, total: 250",
        kWriteMark + "250",
        "[StereoMixer] Sys buffer #3: +20 frames, total: 20",
        "[StereoMixer] Finalizing - Mic buffer: 50, Sys buffer: 20",
        kWriteMark + "20",
        "[StereoMixer] Flushed 20 matching frames",
        "[StereoMixer] Flushing 30 remaining microphone frames",
        "[StereoMixer] Finalized - Total mixed frames: 16270 (~1.0s)",
        "[StereoMixer] Mic buffers: 4, Sys buffers: 3",
    };
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(captured.lines(), expected);
    EXPECT_TRUE(logger->messages().empty());
}

TEST_F(StereoMixerTest, StarvationLines) {
    struct Case {
        std::size_t micFrames;
        std::size_t sysFrames;
        std::vector<std::string> lines;
    };
    // A side is reported starved when the other ring holds more than 80000 frames (80001 reports,
    // 80000 does not). With 81600 mic and 1600 sys frames, mixing leaves exactly 80000, so no
    // second line appears; with 81700 it leaves 80100, and one does.
    const std::vector<Case> cases = {
        {80000, 0, {}},
        {80001, 0, {"[StereoMixer] SYS_STARVED — Mic: 80001 frames, sys ring empty"}},
        {0, 90000, {"[StereoMixer] MIC_STARVED — Sys: 90000 frames, mic ring empty"}},
        {90000,
         100,
         {"[StereoMixer] SYS_STARVED — Mic: 90000 frames, sys ring empty",
          "[StereoMixer] Large buffer accumulation - Mic: 90000, Sys: 100"}},
        // Mixing runs first: 1600 frames of each leave the ring before the check.
        {81700,
         1600,
         {"[StereoMixer] SYS_STARVED — Mic: 81700 frames, sys ring empty",
          "[StereoMixer] SYS_STARVED — Mic: 80100 frames, sys ring empty"}},
        {81600, 1600, {"[StereoMixer] SYS_STARVED — Mic: 81600 frames, sys ring empty"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.micFrames) + " + " + std::to_string(c.sysFrames));
        connectNewHost();
        const std::size_t linesAtStart = captured.lines().size();
        auto mixer = makeMixer(true);
        if (c.micFrames > 0) {
            mixer->addMicrophoneBuffer(int16Buffer(micSamples(c.micFrames)));
        }
        if (c.sysFrames > 0) {
            mixer->addSystemBuffer(int16Buffer(sysSamples(c.sysFrames)));
        }
        mixer->finalize();
        const auto all = captured.lines();
        const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(linesAtStart), all.end());
        auto found = linesContaining(lines, "STARVED");
        const auto large = linesContaining(lines, "Large buffer");
        found.insert(found.end(), large.begin(), large.end());
        EXPECT_EQ(found, c.lines);
    }
}

// Frames wait for the other side 0.2 s beyond the length of its last buffer;
// then the overdue ones go out, mixed with what the late side holds and zeros,
// until it delivers again.
TEST_F(StereoMixerTest, LateSide) {
    enum class Side { mic, sys };
    struct Step {
        Side side;
        std::size_t frames;
        std::int64_t atMs;  // after the mixer was made
    };
    // Output sample k is mic[micFrom + k] + sys[sysFrom + k], with a negative start giving zero
    // for that side.
    struct Segment {  // a run of output samples; a negative start stands for zeros
        std::ptrdiff_t micFrom;
        std::ptrdiff_t sysFrom;
        std::size_t count;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<std::int64_t> runChunks;
        std::vector<std::int64_t> finalChunks;
        std::vector<Segment> stream;
        std::vector<std::string> notes;
    };
    const std::string noSystem = "[StereoMixer] No system audio in time, mixing microphone audio with silence";
    const std::string noMicrophone = "[StereoMixer] No microphone audio in time, mixing system audio with silence";
    const std::string systemBack = "[StereoMixer] System audio resumed, mixing both sides";
    // First case traced: there is no system buffer yet, so the wait is 0.2 s. At 199 ms the first
    // 1000 frames still wait; at 200 ms they are overdue and go out as one chunk. At 500 ms the
    // 1100 frames handed over at 199 and 200 ms go out, and the final flush sends the last 200. In
    // the second case, the 1600-frame system buffer lasts 0.1 s, so mic frames handed over at 100
    // ms still wait at 399 ms.
    const std::vector<Case> cases = {
        {"the microphone waits 0.2 s for a system side that never delivered, then the overdue frames go on",
         {{Side::mic, 1000, 0}, {Side::mic, 1000, 199}, {Side::mic, 100, 200}, {Side::mic, 200, 500}},
         {1000, 1100},
         {200},
         {{0, -1, 2300}},
         {noSystem}},
        {"the wait grows by the other side's last buffer, here 0.1 s",
         {{Side::sys, 1600, 0}, {Side::mic, 1600, 0}, {Side::mic, 1000, 100}, {Side::mic, 100, 399}},
         {1600},
         {1100},
         {{0, 0, 1600}, {1600, -1, 1100}},
         {}},
        {"and once it has passed, the overdue frames go on",
         {{Side::sys, 1600, 0},
          {Side::mic, 1600, 0},
          {Side::mic, 1000, 100},
          {Side::mic, 100, 399},
          {Side::mic, 100, 400}},
         {1600, 1000},
         {200},
         {{0, 0, 1600}, {1600, -1, 1200}},
         {noSystem}},
        {"the system audio goes on while the microphone is silent",
         {{Side::sys, 3000, 0}, {Side::sys, 10, 200}},
         {1600, 1400},
         {},
         {{-1, 0, 3000}},
         {noMicrophone}},
        {"what the late side held goes first",
         {{Side::sys, 100, 0}, {Side::mic, 1000, 50}, {Side::mic, 1000, 260}},
         {1000},
         {1000},
         {{0, 0, 100}, {100, -1, 1900}},
         {noSystem}},
        {"overdue frames too few for a chunk go with the other side's next ones",
         {{Side::mic, 1100, 0}, {Side::sys, 1000, 0}, {Side::sys, 160, 10}, {Side::sys, 160, 210}},
         {1000, 160},
         {160},
         {{0, 0, 1000}, {1000, 1000, 100}, {-1, 1100, 220}},
         {}},
        {"when the late side delivers, what came before its audio goes alone, then mixing by arrival order resumes",
         {{Side::mic, 2000, 0}, {Side::mic, 400, 200}, {Side::sys, 500, 300}, {Side::mic, 1000, 350}},
         {1600, 400, 400, 500},
         {500},
         {{0, -1, 2400}, {2400, 0, 500}, {2900, -1, 500}},
         {noSystem, systemBack}},
        {"frames from within the resumed side's first buffer still pair with it",
         {{Side::mic, 2000, 0}, {Side::mic, 400, 200}, {Side::mic, 400, 280}, {Side::sys, 500, 300}},
         {1600, 400, 400, 400},
         {},
         {{0, -1, 2400}, {2400, 0, 400}},
         {noSystem, systemBack}},
        {"within the wait nothing goes out alone",
         {{Side::mic, 5000, 0}, {Side::mic, 100, 199}},
         {},
         {1600, 1600, 1600, 300},
         {{0, -1, 5100}},
         {}},
        {"the smallest chunk still holds for a side alone", {{Side::mic, 100, 1500}}, {}, {}, {}, {}},
    };

    // Every case restarts the clock at this base, so step times are relative to the mixer's
    // creation.
    constexpr std::int64_t start = 5'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connectNewHost();
        clock.set(start);
        const std::size_t linesAtStart = captured.lines().size();
        // Running totals, so each new buffer continues a side's numbering and every output sample
        // identifies its frames.
        std::size_t micFrames = 0, sysFrames = 0;
        {
            auto mixer = makeMixer(true);
            for (const auto& step : c.steps) {
                clock.set(start + step.atMs);
                if (step.side == Side::mic) {
                    mixer->addMicrophoneBuffer(int16Buffer(micSamples(step.frames, micFrames)));
                    micFrames += step.frames;
                } else {
                    mixer->addSystemBuffer(int16Buffer(sysSamples(step.frames, sysFrames)));
                    sysFrames += step.frames;
                }
            }
            mixer->finalize();
        }
        const auto all = captured.lines();
        const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(linesAtStart), all.end());
        const auto finalizing = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("[StereoMixer] Finalizing - ");
        });
        ASSERT_NE(finalizing, lines.end());
        EXPECT_EQ(chunks({lines.begin(), finalizing}), c.runChunks);
        EXPECT_EQ(chunks({finalizing, lines.end()}), c.finalChunks);
        // Silence notes come first in the expected list, followed by the resume notes.
        auto notes = linesContaining(lines, "audio in time");
        const auto resumed = linesContaining(lines, "resumed");
        notes.insert(notes.end(), resumed.begin(), resumed.end());
        EXPECT_EQ(notes, c.notes);

        const auto mic = micSamples(micFrames);
        const auto sys = sysSamples(sysFrames);
        std::vector<std::int16_t> expected;
        for (const auto& segment : c.stream) {
            for (std::size_t k = 0; k < segment.count; ++k) {
                // A negative start stands for zeros on that side.
                const int m = segment.micFrom < 0 ? 0 : mic.at(static_cast<std::size_t>(segment.micFrom) + k);
                const int y = segment.sysFrom < 0 ? 0 : sys.at(static_cast<std::size_t>(segment.sysFrom) + k);
                expected.push_back(static_cast<std::int16_t>(m + y));
            }
        }
        EXPECT_EQ(streamAfterClose(), expected);
    }
}

TEST_F(StereoMixerTest, ASideAloneStillPassesTheLimiter) {
    // Full-scale peaks in the first frames: once overdue, this buffer goes out alone and must
    // still be limited.
    std::vector<std::int16_t> first(160, 1000);
    first[0] = 32767;
    first[1] = -32768;
    auto mixer = makeMixer(false);
    mixer->addSystemBuffer(int16Buffer(first));
    // 200 ms after the clock's start: the first buffer is overdue when the second is handed over.
    clock.set(1'000'200);
    mixer->addSystemBuffer(int16Buffer(std::vector<std::int16_t>(160, 1000)));
    mixer->finalize();

    // The final flush sends the rest alone, unlimited, as before.
    std::vector<std::int16_t> expected(320, 1000);
    // Matches the limiter's output for a single full-scale side: 32767 and -32768 each become
    // ±31986.
    expected[0] = 31986;
    expected[1] = -31986;
    EXPECT_EQ(chunks(captured.lines()), (std::vector<std::int64_t>{160, 160}));
    EXPECT_EQ(streamAfterClose(), expected);
}

// Silence is judged by when buffers were handed over: a queue held up by a
// slow host must not make a side look silent whose buffers wait in it.
TEST_F(StereoMixerTest, StalledQueueDoesNotMakeASideLookSilent) {
    // Its own host and a GatedWriter, so the first write blocks and later work piles up in the
    // mixer's queue.
    UnixSocketListener host(dir.file("slow.sock"));
    auto gated = std::make_shared<GatedWriter>(host.path(), 16000, 1, false);
    gated->connect();
    auto mixer = StereoMixer::make(gated, logger, false, clock.clock());
    mixer->addMicrophoneBuffer(int16Buffer(micSamples(160)));
    mixer->addSystemBuffer(int16Buffer(sysSamples(160)));
    // The first 160-frame pair is now held inside the write, and everything after it waits behind
    // it.
    ASSERT_TRUE(gated->waitUntilEntered());

    clock.set(1'000'100);
    mixer->addMicrophoneBuffer(int16Buffer(micSamples(1000, 160)));
    clock.set(1'000'500);
    // Both 1000-frame buffers are expected to pair in full, with no silence added.
    mixer->addSystemBuffer(int16Buffer(sysSamples(1000, 160)));
    clock.set(1'003'000);  // the queue gets to them only now
    gated->open();
    mixer->finalize();
    // The mixer is finalized first so its last chunks reach the writer before the writer ends the
    // stream.
    gated->finalize();
    ASSERT_TRUE(host.waitForEndOfStream());

    EXPECT_EQ(chunks(captured.lines()), (std::vector<std::int64_t>{160, 1000}));
    const auto mic = micSamples(1160);
    const auto sys = sysSamples(1160);
    std::vector<std::int16_t> expected;
    for (std::size_t i = 0; i < mic.size(); ++i) {
        expected.push_back(static_cast<std::int16_t>(mic[i] + sys[i]));
    }
    EXPECT_EQ(host.samples(), expected);
}

TEST_F(StereoMixerTest, BuffersAfterFinalizeFailToWriteAndAreDiscarded) {
    auto mixer = makeMixer(true);
    mixer->addMicrophoneBuffer(int16Buffer(micSamples(1600)));
    mixer->addSystemBuffer(int16Buffer(sysSamples(1600)));
    mixer->finalize();
    // Finalizes the writer, so every later write fails with notConnected.
    const auto sent = streamAfterClose();  // the writer is finalized here
    ASSERT_EQ(sent.size(), 1600u);

    // A capture that was cancelled without waiting still delivers.
    mixer->addMicrophoneBuffer(int16Buffer(micSamples(2000)));
    mixer->addSystemBuffer(int16Buffer(sysSamples(1600)));
    mixer->finalize();

    const std::string notConnected = R"(notConnected("Socket is not connected"))";
    EXPECT_EQ(linesFrom("[StereoMixer] Mic buffer #2"),
              (std::vector<std::string>{
                  "[StereoMixer] Mic buffer #2: +2000 frames, total: 2000",
                  "[StereoMixer] Sys buffer #2: +1600 frames, total: 1600",
                  kWriteMark + "1600",
                  "[StereoMixer] Socket write failed: " + notConnected,
                  "[StereoMixer] Discarding 1600 frames to prevent buffer overflow",
                  "[StereoMixer] Dropped 1600 frames due to write failure",
                  "[StereoMixer] Finalizing - Mic buffer: 400, Sys buffer: 0",
                  "[StereoMixer] Flushing 400 remaining microphone frames",
                  kWriteMark + "400",
                  "[StereoMixer] Failed to write mono flush buffer: " + notConnected,
                  "[StereoMixer] Finalized - Total mixed frames: 1600 (~0.1s)",
                  "[StereoMixer] Mic buffers: 2, Sys buffers: 2",
              }));
    // The host got only the first 1600 frames, at two bytes each.
    EXPECT_EQ(listener->bytes().size(), 3200u);
}

// The frames of an hour of both sides, each side's frames numbered so that the
// mixed stream tells which of them went out: microphone frames are multiples
// of 64, system frames 1 to 63, and no sum reaches the limiter's knee.
std::int16_t timelineMicSample(std::int64_t frame) { return static_cast<std::int16_t>((frame % 400 + 1) * 64); }
// 1 to 63, below the smallest mic value of 64, so a sum splits back into its two sides.
std::int16_t timelineSysSample(std::int64_t frame) { return static_cast<std::int16_t>(frame % 63 + 1); }

// Counts the frames of each side in the mixed stream, checking that they come
// in order, and lets the feeding thread wait for them.
class FrameCountingWriter : public SocketWriter {
public:
    // The writer is never connected; write() is overridden, so no data reaches a socket.
    FrameCountingWriter() : SocketWriter("/unused", 16000, 1, false) {}

    // Mic samples are multiples of 64 from 64 to 25600 and sys samples 1 to 63, so division and
    // remainder by 64 split a sum. For example, 133 gives a mic part of 128 and a sys part of 5. A
    // zero part means that side was silence-filled.
    void write(const PcmBuffer& buffer) override {
        const std::int16_t* samples = buffer.int16ChannelData()[0];
        std::lock_guard lock(mutex_);
        for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
            const int mic = samples[i] / 64;
            const int sys = samples[i] % 64;
            if (mic != 0) {
                // Each mic frame must match the next expected frame number; outOfOrder_ stays set
                // once any frame does not.
                outOfOrder_ |= samples[i] - sys != timelineMicSample(mic_++);
            }
            if (sys != 0) {
                outOfOrder_ |= sys != timelineSysSample(sys_++);
            }
        }
        // Includes silence-filled frames, so the test can bound how much silence was added.
        total_ += buffer.frameLength();
        changed_.notify_all();
    }

    // False when the frames up to these counts are not out within the time.
    bool waitUntilOut(std::int64_t mic, std::int64_t sys) {
        // Waits up to 10 s of real time for the mixer's thread to write the due frames.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return mic_ >= mic && sys_ >= sys; });
    }

    struct Counts {
        std::int64_t mic, sys, total;
        bool outOfOrder;
    };
    Counts counts() const {
        std::lock_guard lock(mutex_);
        return {mic_, sys_, total_, outOfOrder_};
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t mic_ = 0, sys_ = 0, total_ = 0;
    bool outOfOrder_ = false;
};

enum class TimelineSide { mic, sys };

struct TimelineCase {
    const char* name;
    TimelineSide gapSide;
    // For example, 0.001 makes system fragments arrive 0.1 % more often.
    double drift;  // how much faster the system clock runs
};

struct TimelineOutcome {
    // Holds the time and the missing frame counts of the first frame found overdue.
    std::string late;  // where a frame waited too long; empty when none did
    FrameCountingWriter::Counts out;
    // Frames each side actually handed over, mic first: a side's index is its TimelineSide value.
    std::array<std::int64_t, 2> delivered;
};

constexpr std::int64_t kSecond = 1'000'000'000;

// An hour of both sides handed to a mixer on a simulated clock: the
// microphone in 4096-frame buffers of 48 kHz (1365 or 1366 frames here), the
// system audio in 10 ms fragments, the k-th of every 15 s without the gap
// side's buffers for 0.1 to 0.9 s. After each hand-over, the frames handed
// over more than `bound` before must be out.
TimelineOutcome runHour(const TimelineCase& c, std::chrono::nanoseconds bound) {
    using std::chrono::nanoseconds;
    constexpr std::int64_t kHour = 3600 * kSecond;
    constexpr std::int64_t kGapEvery = 15 * kSecond;
    std::atomic<std::int64_t> now{0};
    auto writer = std::make_shared<FrameCountingWriter>();
    auto mixer = StereoMixer::make(writer, nullptr, false,
                                   [&now] { return std::chrono::steady_clock::time_point(nanoseconds(now.load())); });
    // Window k covers [15k, 15k + 15) s, and its gap is the first (k % 9 + 1) tenths of a second.
    // Window 0 has none. At 30.2 s, k is 2, the gap is 0.3 s long, and the side is silent.
    const auto inGap = [&](TimelineSide side, std::int64_t at) {
        const std::int64_t k = at / kGapEvery;
        const std::int64_t length = (k % 9 + 1) * kSecond / 10;
        return side == c.gapSide && k > 0 && at - k * kGapEvery < length;
    };
    // The 10 ms fragment period, shortened or lengthened by the drift.
    const double sysPeriod = 0.01 * kSecond / (1 + c.drift);
    // Per side, when each buffer was handed over and the frames handed over
    // by then.
    std::array<std::deque<std::pair<std::int64_t, std::int64_t>>, 2> handedOver;
    TimelineOutcome outcome{};
    std::array<std::int64_t, 2> due{};
    std::int64_t micBuffer = 0, sysFragment = 0;
    while (outcome.late.empty()) {
        // Mic buffers of 4096 frames at 48 kHz, about 85.3 ms apart.
        const auto micAt = static_cast<std::int64_t>((micBuffer + 1) * 4096 * kSecond / 48000);
        const auto sysAt = static_cast<std::int64_t>(static_cast<double>(sysFragment + 1) * sysPeriod);
        // On a tie, the microphone goes first.
        const TimelineSide side = micAt <= sysAt ? TimelineSide::mic : TimelineSide::sys;
        const std::int64_t at = std::min(micAt, sysAt);
        if (at > kHour) {
            break;
        }
        now = at;
        const auto index = static_cast<std::size_t>(side);
        const bool mic = side == TimelineSide::mic;
        // The difference of the floors of n * 4096 / 3, so the running total never drifts: buffer
        // sizes run 1365, 1365, 1366, and the total after three buffers is exactly 4096.
        const std::int64_t frames = mic ? (micBuffer + 1) * 4096 / 3 - micBuffer * 4096 / 3 : 160;
        ++(mic ? micBuffer : sysFragment);
        // The buffer's time passes but nothing is handed over, so that side falls behind, as a
        // silent device would.
        if (inGap(side, at)) {
            continue;  // the mixer acts only when handed a buffer
        }
        auto& delivered = outcome.delivered[index];
        std::vector<std::int16_t> samples;
        // Numbering continues from the frames already delivered, letting the writer check their
        // order.
        for (std::int64_t f = delivered; f < delivered + frames; ++f) {
            samples.push_back(mic ? timelineMicSample(f) : timelineSysSample(f));
        }
        delivered += frames;
        handedOver[index].emplace_back(at, delivered);
        if (mic) {
            mixer->addMicrophoneBuffer(int16Buffer(samples));
        } else {
            mixer->addSystemBuffer(int16Buffer(samples));
        }
        for (std::size_t i = 0; i < 2; ++i) {
            // Every buffer handed over at least bound ago is due, so due[i] rises to the frame
            // count reached by then.
            while (!handedOver[i].empty() && handedOver[i].front().first <= at - bound.count()) {
                due[i] = handedOver[i].front().second;
                handedOver[i].pop_front();
            }
        }
        if (!writer->waitUntilOut(due[0], due[1])) {
            const auto counts = writer->counts();
            outcome.late = "at " + std::to_string(static_cast<double>(at) / kSecond) +
                           " s, still waiting: microphone " +
                           std::to_string(std::max<std::int64_t>(due[0] - counts.mic, 0)) + " frames, system " +
                           std::to_string(std::max<std::int64_t>(due[1] - counts.sys, 0));
        }
    }
    mixer->finalize();
    outcome.out = writer->counts();
    return outcome;
}

// However the gaps and a drift of 0.1 % between the clocks pile up over an
// hour, no frame of either side waits in the mixer longer than 0.2 s beyond
// the longest buffer period, none is lost, and silence fills in only for what
// a side is late: the stream is no longer than the faster side's clock ran.
TEST(StereoMixerTimelineTest, NeitherSideFallsBehindOverAnHourOfGapsAndDrift) {
    const std::vector<TimelineCase> cases = {
        {"system gaps, system clock fast", TimelineSide::sys, 0.001},
        {"system gaps, system clock slow", TimelineSide::sys, -0.001},
        {"microphone gaps, system clock fast", TimelineSide::mic, 0.001},
        {"microphone gaps, system clock slow", TimelineSide::mic, -0.001},
    };
    constexpr std::int64_t kLongestBuffer = 1366;
    // 200 ms plus the time of a 1366-frame buffer at 16 kHz, about 85.4 ms, for a bound of roughly
    // 285.4 ms.
    const auto bound = std::chrono::milliseconds(200) + std::chrono::nanoseconds(kLongestBuffer * kSecond / 16000);

    // Each hour on a thread of its own: they share nothing.
    std::vector<std::future<TimelineOutcome>> runs;
    for (const auto& c : cases) {
        // c refers into cases, which lives until every future's get() below has returned.
        runs.push_back(std::async(std::launch::async, [&c, bound] { return runHour(c, bound); }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto outcome = runs[i].get();
        EXPECT_EQ(outcome.late, "") << "frames handed over more than "
                                    << std::chrono::duration<double, std::milli>(bound).count() << " ms before";
        EXPECT_FALSE(outcome.out.outOfOrder);
        if (!outcome.late.empty()) {
            continue;
        }
        EXPECT_EQ(outcome.out.mic, outcome.delivered[0]) << "microphone frames lost";
        EXPECT_EQ(outcome.out.sys, outcome.delivered[1]) << "system frames lost";
        // Frames of an hour at 16 kHz on the faster clock, for example 57.6 million × 1.001 with
        // positive drift. One 1600-frame chunk of slack is added on top.
        const double fasterClock = 16000.0 * 3600 * std::max(1.0, 1 + cases[i].drift);
        EXPECT_LE(static_cast<double>(outcome.out.total), fasterClock + 1600)
            << "more silence than the sides were late";
    }
}

// The last owner can let go while the mixer's queue is busy with one of its
// buffers; the mixer then ends on its own queue's thread.
TEST(StereoMixerLifetimeTest, ReleasedWhileItsQueueWritesEndsCleanly) {
    TempDirectory dir;
    // The host never reads, so the socket fills and a write blocks.
    UnixSocketListener listener(dir.file("host.sock"), UnixSocketListener::Mode::refuseToRead);
    auto writer = std::make_shared<SocketWriter>(dir.file("host.sock"), 16000, 1, false);
    writer->connect();
    // No clock and no logger: the mixer's defaults are used.
    auto mixer = StereoMixer::make(writer, nullptr, false);

    // Far more than the socket holds: the queue gets stuck in a write.
    mixer->addMicrophoneBuffer(int16Buffer(micSamples(160000)));
    mixer->addSystemBuffer(int16Buffer(sysSamples(160000)));
    mixer->addSystemBuffer(int16Buffer(sysSamples(1600)));
    std::size_t previous = 0;
    // Polls every 25 ms until the unread byte count is non-zero and unchanged for four polls in a
    // row, meaning the writer is stuck. It gives up after 200 polls.
    for (int stable = 0, round = 0; stable < 4 && round < 200; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const std::size_t now = listener.unreadBytes();
        stable = (now > 0 && now == previous) ? stable + 1 : 0;
        previous = now;
    }
    ASSERT_GT(previous, 0u);

    std::weak_ptr<StereoMixer> watch = mixer;
    mixer.reset();
    // Still alive after the last outside reference is dropped: the queued work holds a strong
    // reference to the mixer.
    EXPECT_FALSE(watch.expired()) << "the queue's work item no longer holds the mixer";
    writer.reset();

    // The host goes away: the stuck write fails, the remaining chunks fail at
    // once, and the work item lets go of the last reference.
    listener.closeConnection();
    // Gives the failing writes up to 5 s to finish and release the mixer.
    for (int i = 0; i < 500 && !watch.expired(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
