/*
 * Tests the writer that streams 16-bit PCM audio to a host over a Unix stream socket. Each test
 * starts a UnixSocketListener at a path in a temporary directory, connects a SocketWriter to it,
 * writes buffers, finalizes, and then inspects the bytes, samples and end of stream the listener
 * saw. Captured output lines and a fake logger show what a verbose writer reports. The cases cover
 * byte order and interleaving, path and connection checks, send timeouts, buffers dropped while
 * the host stays stalled, broken connections, and finalize racing a write.
 */
#include "sonigrab/SocketWriter.hpp"

#include "fake/FakeLogger.hpp"
#include "platform/LineOutput.hpp"
#include "support/TempDirectory.hpp"
#include "support/UnixSocketListener.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::AudioFormat;
using platform::CommonFormat;
using platform::PcmBuffer;
using platform::PcmBufferPtr;
using sonigrab::SocketError;
using sonigrab::SocketWriter;
using test_support::TempDirectory;
using test_support::UnixSocketListener;

// Builds a 16 kHz Int16 buffer with one channel per inner vector, each as long as the first. The
// capacity is at least one frame, so an empty channel still makes a buffer, and a larger capacity
// can be asked for while the frame length stays the data length.
PcmBufferPtr int16Buffer(const std::vector<std::vector<std::int16_t>>& channels, std::uint32_t capacity = 0) {
    const auto frames = static_cast<std::uint32_t>(channels.front().size());
    auto format =
        AudioFormat::make(CommonFormat::pcmFormatInt16, 16000.0, static_cast<std::uint32_t>(channels.size()), false);
    auto buffer = PcmBuffer::make(*format, std::max<std::uint32_t>({frames, capacity, 1}));
    buffer->setFrameLength(frames);
    for (std::size_t c = 0; c < channels.size(); ++c) {
        std::copy(channels[c].begin(), channels[c].end(), buffer->int16ChannelData()[c]);
    }
    return buffer;
}

PcmBufferPtr monoRamp(std::uint32_t frames, std::int16_t start = 0) {
    std::vector<std::int16_t> samples(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // Sample i is start plus i modulo 1000, so a 1600-frame ramp from 0 runs 0..999 and then
        // 0..599. At 16 kHz mono that is 0.1 s and 3200 bytes.
        samples[i] = static_cast<std::int16_t>(start + static_cast<std::int16_t>(i % 1000));
    }
    return int16Buffer({samples});
}

// Counts this process's open descriptors through /proc/self/fd, so a test can check that a refused
// connect leaves none open.
std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Turns a thrown SocketError into a returned value and success into nullopt, so loops can test
// each write in turn. Exceptions of other types still propagate.
std::optional<SocketError> writeError(SocketWriter& writer, const PcmBuffer& buffer) {
    try {
        writer.write(buffer);
    } catch (const SocketError& error) {
        return error;
    }
    return std::nullopt;
}

// A sender that writes into a receiver that never reads stops making progress
// once the socket's buffer is full; the unread byte count then stays put.
void waitUntilSenderIsStuck(const UnixSocketListener& listener) {
    std::size_t previous = 0;
    int stableRounds = 0;
    // Polls every 25 ms for at most 200 rounds, about 5 s, and stops after four polls in a row
    // that show the same nonzero unread count. A count of zero resets the run, because nothing has
    // been sent yet.
    for (int round = 0; round < 200 && stableRounds < 4; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const std::size_t now = listener.unreadBytes();
        stableRounds = (now > 0 && now == previous) ? stableRounds + 1 : 0;
        previous = now;
    }
    ASSERT_GE(stableRounds, 4) << "the sender never filled the socket";
}

// Writes `buffer` until a write fails, as one does once the host has stopped
// reading and the send timeout has run out.
std::optional<SocketError> writeUntilTimeout(SocketWriter& writer, const PcmBuffer& buffer) {
    // 100000 writes of 3200 bytes are 320 MB, far more than a socket buffer holds, so nullopt
    // means no write ever timed out.
    for (int i = 0; i < 100000; ++i) {
        if (auto failure = writeError(writer, buffer)) {
            return failure;
        }
    }
    return std::nullopt;
}

// A verbose writer with a one-second send timeout whose host has stopped
// reading, past the write that timed out.
struct StalledHost {
    // Members are built in declaration order, so logger exists before the writer that takes it.
    // captured is built before connect runs in the body, so it records every line from the connect
    // on.
    explicit StalledHost(const std::string& path)
        : listener(path, UnixSocketListener::Mode::refuseToRead),
          writer(path, 16000, 1, true, logger, std::chrono::seconds(1)) {
        writer.connect();
        // The writes go on until the one-second send timeout fails one, so each test starts past
        // the stall with the socket full.
        timedOut = writeUntilTimeout(writer, *monoRamp(1600));
    }

    UnixSocketListener listener;
    std::shared_ptr<platform::fake::FakeLogger> logger = std::make_shared<platform::fake::FakeLogger>();
    platform::CapturedLines captured;
    SocketWriter writer;
    std::optional<SocketError> timedOut;
};

std::size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

class SocketWriterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A writer that lets SIGPIPE through must end this test process.
        std::signal(SIGPIPE, SIG_DFL);
    }

    // Each test gets a fresh TempDirectory, so the same file name cannot collide across tests.
    std::string socketPath() const { return dir.file("host.sock"); }

    TempDirectory dir;
};

TEST_F(SocketWriterTest, SamplesArriveAsLittleEndianBytesInOrder) {
    UnixSocketListener listener(socketPath());
    SocketWriter writer(socketPath(), 16000, 1, false);
    writer.connect();

    writer.write(*int16Buffer({{1, -2, 0x1234, -32768, 32767}}));
    writer.write(*int16Buffer({{7, 8}}));
    writer.finalize();

    ASSERT_TRUE(listener.waitForEndOfStream());
    // Each sample goes out low byte first: 1 is 01 00, -2 is FE FF, 0x1234 is 34 12, -32768 is 00
    // 80 and 32767 is FF 7F. The samples 7 and 8 of the second buffer follow with nothing between
    // the two writes.
    const std::vector<std::uint8_t> expected = {0x01, 0x00, 0xFE, 0xFF, 0x34, 0x12, 0x00,
                                                0x80, 0xFF, 0x7F, 0x07, 0x00, 0x08, 0x00};
    EXPECT_EQ(listener.bytes(), expected);
}

TEST_F(SocketWriterTest, TwoChannelBufferGoesOutInterleaved) {
    UnixSocketListener listener(socketPath());
    SocketWriter writer(socketPath(), 16000, 1, false);
    writer.connect();

    writer.write(*int16Buffer({{1, 2}, {3, 4}}));
    writer.finalize();

    ASSERT_TRUE(listener.waitForEndOfStream());
    // Channel 0 holds 1,2 and channel 1 holds 3,4, which interleave frame by frame to 1,3,2,4. The
    // buffer's own channel count decides the layout, although the writer was made with one
    // channel.
    EXPECT_EQ(listener.samples(), (std::vector<std::int16_t>{1, 3, 2, 4}));
}

TEST_F(SocketWriterTest, EmptyBufferSendsNothingAndCountsAsAWrite) {
    UnixSocketListener listener(socketPath());
    SocketWriter writer(socketPath(), 16000, 1, true);
    writer.connect();

    platform::CapturedLines lines;
    // A buffer of zero frames with room for 16 sends no bytes, but it is still counted as a write
    // and announced as the first buffer.
    writer.write(*int16Buffer({{}}, 16));
    writer.write(*monoRamp(1600));
    writer.finalize();

    ASSERT_TRUE(listener.waitForEndOfStream());
    // Only the ramp arrives: 1600 frames of 2 bytes.
    EXPECT_EQ(listener.bytes().size(), 3200u);
    // The 1600-frame buffer is not announced as the first one, and both count.
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                                 "[SocketWriter] Writing first buffer: 0 frames, 1 channels, 0 bytes",
                                 "[SocketWriter] Finalized: 2 total writes, 0.1s captured, 0.00 MB written",
                                 "[SocketWriter] Socket closed",
                             }));
}

TEST_F(SocketWriterTest, VerboseLinesTellTheWholeStory) {
    UnixSocketListener listener(socketPath());
    SocketWriter writer(socketPath(), 16000, 1, true);

    platform::CapturedLines captured;
    writer.connect();
    // 41 buffers of 0.1 s make 131200 bytes, shown as 0.13 MB and 128 KB (131200 / 1024 = 128.1).
    // A progress line appears only for write 41, not for writes 2 to 40.
    for (int i = 0; i < 41; ++i) {
        writer.write(*monoRamp(1600));
    }
    writer.finalize();

    const auto lines = captured.lines();
    ASSERT_EQ(lines.size(), 8u);
    // The descriptor number varies, so only the prefix and a non-negative number after '=' are
    // checked.
    EXPECT_TRUE(lines[0].starts_with("[SocketWriter] Created socket fd=")) << lines[0];
    EXPECT_GE(std::stoi(lines[0].substr(lines[0].find('=') + 1)), 0);
    // Without a timeout argument the writer reports a 5-second send timeout.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{
                  "[SocketWriter] Set write timeout: 5 seconds",
                  "[SocketWriter] Connected to socket: " + socketPath(),
                  "[SocketWriter] Configuration: 16000Hz, 1 channel(s)",
                  "[SocketWriter] Writing first buffer: 1600 frames, 1 channels, 3200 bytes",
                  "[SocketWriter] Write #41: 4.1s captured, 0.13 MB (128 KB) written",
                  "[SocketWriter] Finalized: 41 total writes, 4.1s captured, 0.13 MB written",
                  "[SocketWriter] Socket closed",
              }));
    ASSERT_TRUE(listener.waitForEndOfStream());
    EXPECT_EQ(listener.bytes().size(), 41u * 3200u);
}

TEST_F(SocketWriterTest, QuietWriterPrintsNothing) {
    UnixSocketListener listener(socketPath());
    platform::CapturedLines captured;
    {
        SocketWriter writer(socketPath(), 16000, 1, false);
        writer.connect();
        for (int i = 0; i < 41; ++i) {
            writer.write(*monoRamp(1600));
        }
        writer.finalize();
    }
    // A writer made with verbose false prints no lines through connect, 41 writes, finalize or
    // destruction.
    EXPECT_TRUE(captured.lines().empty());
}

TEST_F(SocketWriterTest, ReceiverThatNeverReadsMakesTheWriteTimeOut) {
    UnixSocketListener listener(socketPath(), UnixSocketListener::Mode::refuseToRead);
    SocketWriter writer(socketPath(), 16000, 1, false);
    writer.connect();

    // Small buffers fill the socket quickly; the one that finds it full makes
    // no progress at all and fails after the send timeout.
    const auto buffer = monoRamp(1600);
    std::optional<SocketError> failure;
    auto failedWriteStarted = std::chrono::steady_clock::now();
    for (int i = 0; i < 100000 && !failure; ++i) {
        // The start time is reset before every write, so after the loop it marks the start of the
        // write that failed.
        failedWriteStarted = std::chrono::steady_clock::now();
        failure = writeError(writer, *buffer);
    }
    const auto blocked = std::chrono::steady_clock::now() - failedWriteStarted;

    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->errorCase(), SocketError::Case::writeFailed);
    EXPECT_TRUE(failure->message().starts_with("Socket write failed after ")) << failure->message();
    // The number of bytes sent before the failure varies, so only the text around it is fixed.
    // EAGAIN is the errno a send timeout gives.
    EXPECT_TRUE(failure->message().ends_with("/3200 bytes: " + std::string(std::strerror(EAGAIN))))
        << failure->message();
    // The failing write waited out the 5-second default timeout; 4.5 s leaves some margin.
    EXPECT_GE(blocked, std::chrono::milliseconds(4500));
}

// After the one write that timed out, a producer is not held up again while
// the socket stays full: its buffers are dropped at once, without an error
// each, and reported once. A host that then goes away still fails writes.
TEST_F(SocketWriterTest, StalledHostCostsOneTimeoutThenBuffersAreDroppedAndReportedOnce) {
    using namespace std::chrono_literals;
    StalledHost host(socketPath());
    auto& [listener, logger, captured, writer, timedOut] = host;
    ASSERT_TRUE(timedOut.has_value());
    EXPECT_TRUE(timedOut->message().ends_with(std::strerror(EAGAIN))) << timedOut->message();
    const std::size_t unread = listener.unreadBytes();
    const auto buffer = monoRamp(1600);

    // Each would wait out the timeout if the stall were not remembered.
    const auto stallStarted = std::chrono::steady_clock::now();
    // 30 writes of 0.1 s each. If each waited out the one-second timeout they would take about 30
    // s, so staying under 15 s shows the writes are dropped at once.
    for (int i = 0; i < 30; ++i) {
        const auto error = writeError(writer, *buffer);
        ASSERT_FALSE(error.has_value()) << "write " << i << ": " << error->message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stallStarted, 15s);
    // Dropped buffers never reach the socket, so the unread count stays where it was.
    EXPECT_EQ(listener.unreadBytes(), unread);

    listener.closeConnection();
    // Once the host has closed, writes fail again instead of being dropped as stalled.
    const auto afterClose = writeError(writer, *buffer);
    ASSERT_TRUE(afterClose.has_value()) << "a closed host was taken for a full socket";
    const std::string prefix = "Socket write failed after 0/3200 bytes: ";
    // A close can show as EPIPE or as ECONNRESET, so both are accepted.
    EXPECT_TRUE(afterClose->message() == prefix + std::strerror(EPIPE) ||
                afterClose->message() == prefix + std::strerror(ECONNRESET))
        << afterClose->message();

    writer.finalize();
    // 30 dropped buffers of 1600 frames at 16 kHz make 3.0 s. After finalize the report appears
    // exactly once among the captured lines and once in the logger.
    const std::string report = "Host not reading: dropped 30 buffers (3.0s of audio)";
    EXPECT_EQ(countOf(captured.lines(), "[SocketWriter] " + report), 1u);
    EXPECT_EQ(logger->messages(), std::vector<std::string>{report});
}

// When a stalled host reads again, the next buffer goes out at once, none of
// the dropped ones arrive later, and the drops are reported when it resumes.
TEST_F(SocketWriterTest, StalledHostThatReadsAgainGetsTheNextBufferAtOnce) {
    StalledHost host(socketPath());
    auto& [listener, logger, captured, writer, timedOut] = host;
    ASSERT_TRUE(timedOut.has_value());
    // These are the bytes left unread from before the stall; once the listener has read them, the
    // socket has room again.
    const std::size_t stale = listener.unreadBytes();

    // Buffers filled with 1111 are dropped, and that value must never show up on the wire later.
    const auto dropped = int16Buffer({std::vector<std::int16_t>(1600, 1111)});
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(writeError(writer, *dropped).has_value());
    }
    listener.startReading();
    // Waiting for all the stale bytes drains the socket before the next write.
    ASSERT_TRUE(listener.waitForBytes(stale));

    // Two buffers of 800 frames of 7777 make up the final 1600 samples.
    const auto fresh = int16Buffer({std::vector<std::int16_t>(800, 7777)});
    for (int i = 0; i < 2; ++i) {
        const auto error = writeError(writer, *fresh);
        ASSERT_FALSE(error.has_value()) << error->message();
    }
    // 5 × 1600 frames = 8000 frames, 0.5 s at 16 kHz. The count is checked after the fresh writes
    // and before finalize, so the report must come as writing resumes.
    const std::string report = "Host not reading: dropped 5 buffers (0.5s of audio)";
    EXPECT_EQ(countOf(captured.lines(), "[SocketWriter] " + report), 1u) << "not reported when the host resumed";
    writer.finalize();

    ASSERT_TRUE(listener.waitForEndOfStream());
    const auto samples = listener.samples();
    EXPECT_EQ(std::count(samples.begin(), samples.end(), std::int16_t{1111}), 0);
    ASSERT_GE(samples.size(), 1600u);
    // The last 1600 samples come from the two fresh buffers; the earlier ones are the ramps sent
    // before the stall.
    EXPECT_TRUE(std::all_of(samples.end() - 1600, samples.end(), [](std::int16_t s) { return s == 7777; }));
    EXPECT_EQ(countOf(captured.lines(), "[SocketWriter] " + report), 1u);
    EXPECT_EQ(logger->messages(), std::vector<std::string>{report});
}

TEST_F(SocketWriterTest, ReceiverThatClosedMakesWritesFailWithoutEndingTheProcess) {
    UnixSocketListener listener(socketPath());
    SocketWriter writer(socketPath(), 16000, 1, false);
    writer.connect();
    writer.write(*monoRamp(1600));
    // 3200 bytes is the whole first buffer, so the connection carried data before the close.
    ASSERT_TRUE(listener.waitForBytes(3200));

    listener.closeConnection();

    const std::string brokenPipe = "Socket write failed after 0/3200 bytes: " + std::string(std::strerror(EPIPE));
    const auto buffer = monoRamp(1600);
    auto first = writeError(writer, *buffer);
    if (!first) {  // the first write after the close may still be accepted
        first = writeError(writer, *buffer);
    }
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->errorCase(), SocketError::Case::writeFailed);
    // SIGPIPE keeps its default action, set in SetUpTestSuite, so reaching this check shows that
    // the writer turns a broken pipe into an EPIPE error instead of a signal.
    EXPECT_EQ(first->message(), brokenPipe);

    // The writer stays connected and keeps failing the same way.
    const auto second = writeError(writer, *buffer);
    ASSERT_TRUE(second.has_value());
    // The writer does not fall back to not-connected after EPIPE; the next write fails with the
    // same message.
    EXPECT_EQ(second->message(), brokenPipe);
}

TEST_F(SocketWriterTest, PathChecks) {
    const std::string base = dir.path() + "/";
    // Builds an absolute path in the temporary directory of exactly totalBytes bytes by padding
    // with 'p' before the tail. For example, a base of 20 bytes and the tail '.sock' give 78 'p's
    // for 103 bytes.
    const auto padded = [&](std::size_t totalBytes, const std::string& tail) {
        return base + std::string(totalBytes - base.size() - tail.size(), 'p') + tail;
    };
    // The limit counts bytes: 103 bytes are accepted and 104 are refused.
    const std::string tooLong = "Socket path too long (max 103 bytes)";
    struct Case {
        std::string name;
        std::string path;
        std::string expectedError;  // empty: the path is accepted and connects
    };
    // As the case names say, some tails hold multi-byte letters, so the length checked is in
    // bytes, not letters. Two dots inside a name are refused even though they do not name a parent
    // directory.
    const std::vector<Case> cases = {
        {"relative", "tmp/host.sock", "Path must be absolute"},
        {"relative with dot", "./host.sock", "Path must be absolute"},
        {"parent directory", base + "../host.sock", "Path traversal not allowed"},
        {"two dots inside a name", base + "a..b.sock", "Path traversal not allowed"},
        {"103 bytes", padded(103, ".sock"), ""},
        {"104 bytes", padded(104, ".sock"), tooLong},
        {"103 bytes with two-byte letters", padded(103, "\xC3\xA9\xC3\xA9.sock"), ""},
        {"104 bytes with two-byte letters", padded(104, "\xC3\xA9\xC3\xA9.sock"), tooLong},
        {"100 letters but 104 bytes", padded(104, "\xE2\x82\xAC\xE2\x82\xAC.sock"), tooLong},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.path);
        if (c.expectedError.empty()) {
            UnixSocketListener listener(c.path);
            SocketWriter writer(c.path, 16000, 1, false);
            ASSERT_NO_THROW(writer.connect());
            writer.write(*int16Buffer({{5, 6}}));
            writer.finalize();
            ASSERT_TRUE(listener.waitForEndOfStream());
            EXPECT_EQ(listener.samples(), (std::vector<std::int16_t>{5, 6}));
            continue;
        }
        // A refused path must throw invalidSocketPath and leave the number of open descriptors
        // unchanged.
        const std::size_t descriptorsBefore = openDescriptorCount();
        SocketWriter writer(c.path, 16000, 1, false);
        try {
            writer.connect();
            ADD_FAILURE() << "connect() accepted the path";
        } catch (const SocketError& error) {
            EXPECT_EQ(error.errorCase(), SocketError::Case::invalidSocketPath);
            EXPECT_STREQ(error.what(), c.expectedError.c_str());
        }
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    }
}

TEST_F(SocketWriterTest, ConnectionFailureNamesPathAndSystemText) {
    // A socket file that nobody listens on any more.
    const std::string stalePath = dir.file("stale.sock");
    {
        // A socket bound and closed without listening leaves a socket file behind that refuses
        // connections, which gives ECONNREFUSED.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, stalePath.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    const std::vector<std::pair<std::string, int>> cases = {
        {dir.file("missing.sock"), ENOENT},
        {stalePath, ECONNREFUSED},
    };

    for (const auto& [path, expectedErrno] : cases) {
        SCOPED_TRACE(path);
        const std::size_t descriptorsBefore = openDescriptorCount();
        SocketWriter writer(path, 16000, 1, false);
        try {
            writer.connect();
            ADD_FAILURE() << "connect() succeeded";
        } catch (const SocketError& error) {
            EXPECT_EQ(error.errorCase(), SocketError::Case::connectionFailed);
            EXPECT_EQ(error.message(), "Failed to connect to " + path + ": " + std::strerror(expectedErrno));
        }
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
        // After a failed connect the writer is still unconnected, so a write is refused as
        // notConnected rather than tried.
        const auto afterwards = writeError(writer, *monoRamp(10));
        ASSERT_TRUE(afterwards.has_value());
        EXPECT_EQ(afterwards->errorCase(), SocketError::Case::notConnected);
    }
}

TEST_F(SocketWriterTest, WriteOutsideTheConnectedStateIsRefused) {
    UnixSocketListener listener(socketPath());
    SocketWriter writer(socketPath(), 16000, 1, false);
    const auto buffer = monoRamp(160);

    const auto beforeConnect = writeError(writer, *buffer);
    writer.connect();
    writer.finalize();
    // After finalize, writes are refused as they are before connect, and the listener sees end of
    // stream with no bytes.
    const auto afterFinalize = writeError(writer, *buffer);

    for (const auto& error : {beforeConnect, afterFinalize}) {
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->errorCase(), SocketError::Case::notConnected);
        EXPECT_STREQ(error->what(), "Socket is not connected");
    }
    ASSERT_TRUE(listener.waitForEndOfStream());
    EXPECT_TRUE(listener.bytes().empty());
}

TEST_F(SocketWriterTest, BuffersOfTheWrongKindSendNothing) {
    UnixSocketListener listener(socketPath());
    SocketWriter writer(socketPath(), 16000, 1, false);
    writer.connect();

    // Float samples and three channels are both refused as invalidData; Int16 with one or two
    // channels is accepted.
    auto floatFormat = AudioFormat::make(CommonFormat::pcmFormatFloat32, 16000.0, 1, false);
    auto floatBuffer = PcmBuffer::make(*floatFormat, 4);
    floatBuffer->setFrameLength(4);
    const auto threeChannels = int16Buffer({{1, 2}, {3, 4}, {5, 6}});

    const std::vector<std::pair<PcmBufferPtr, std::string>> cases = {
        {floatBuffer, "Buffer does not contain Int16 data"},
        {threeChannels, "Invalid channel count: 3"},
    };
    for (const auto& [buffer, message] : cases) {
        const auto error = writeError(writer, *buffer);
        ASSERT_TRUE(error.has_value()) << message;
        EXPECT_EQ(error->errorCase(), SocketError::Case::invalidData);
        EXPECT_EQ(error->message(), message);
    }

    // Still connected: a good buffer follows without anything before it.
    writer.write(*int16Buffer({{9}}));
    // The refused buffers sent nothing, so only the sample 9 arrives.
    writer.finalize();
    ASSERT_TRUE(listener.waitForEndOfStream());
    EXPECT_EQ(listener.samples(), (std::vector<std::int16_t>{9}));
}

TEST_F(SocketWriterTest, SecondFinalizeClosesNothing) {
    UnixSocketListener listener(socketPath());
    SocketWriter writer(socketPath(), 16000, 1, true);
    platform::CapturedLines captured;
    writer.connect();
    const std::string created = captured.lines().at(0);
    // Reads the writer's descriptor number from the 'Created socket fd=' line.
    const int writerFd = std::stoi(created.substr(created.find('=') + 1));
    writer.write(*monoRamp(1600));
    writer.finalize();
    ASSERT_TRUE(listener.waitForEndOfStream());

    // Whatever now sits on the writer's old descriptor number is not its own.
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    // Afterwards writerFd refers to /dev/null; the fcntl check below succeeds only if that number
    // is still open.
    ASSERT_EQ(::dup2(devNull, writerFd), writerFd);
    const std::size_t linesBefore = captured.lines().size();

    // A second finalize prints the summary again but no 'Socket closed' line.
    writer.finalize();

    EXPECT_NE(::fcntl(writerFd, F_GETFD), -1) << "the second finalize closed a descriptor it no longer owns";
    const auto lines = captured.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end()),
              (std::vector<std::string>{"[SocketWriter] Finalized: 1 total writes, 0.1s captured, 0.00 MB written"}));
    ::close(writerFd);
    // If open already picked writerFd, dup2 changed nothing and one close is enough.
    if (devNull != writerFd) {
        ::close(devNull);
    }
}

TEST_F(SocketWriterTest, FinalizeWaitsForTheWriteInProgress) {
    UnixSocketListener listener(socketPath(), UnixSocketListener::Mode::refuseToRead);
    SocketWriter writer(socketPath(), 16000, 1, false);
    writer.connect();

    std::optional<SocketError> writerFailure;
    std::thread producer([&] {
        const auto buffer = monoRamp(1600);
        // Writes until one fails; because the listener refuses to read, a send blocks once the
        // socket is full.
        while (!writerFailure) {
            writerFailure = writeError(writer, *buffer);
        }
    });
    waitUntilSenderIsStuck(listener);

    std::atomic<bool> finalized{false};
    std::thread closer([&] {
        writer.finalize();
        finalized = true;
    });
    // 200 ms is well inside the 5-second send timeout, so finalize must still be waiting on the
    // blocked write.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(finalized) << "finalize() closed the socket under a running write";

    // The host goes away: the stuck send fails at once, then the close runs.
    listener.closeConnection();
    producer.join();
    closer.join();

    // A host that leaves unread bytes behind resets the connection; either
    // way the write that was stuck fails instead of meeting a closed socket.
    ASSERT_TRUE(writerFailure.has_value());
    const std::string prefix = "Socket write failed after 0/3200 bytes: ";
    EXPECT_TRUE(writerFailure->message() == prefix + std::strerror(ECONNRESET) ||
                writerFailure->message() == prefix + std::strerror(EPIPE))
        << writerFailure->message();
    // After finalize the writer refuses writes as notConnected.
    const auto afterwards = writeError(writer, *monoRamp(10));
    ASSERT_TRUE(afterwards.has_value());
    EXPECT_EQ(afterwards->errorCase(), SocketError::Case::notConnected);
}

TEST(SocketErrorTest, MessageAndDefaultTextualForm) {
    struct Case {
        SocketError error;
        std::string textualForm;
    };
    // The textual form is the case name with the message in double quotes, and a quote or
    // backslash inside it is escaped with a backslash, as the connectionFailed case shows.
    const std::vector<Case> cases = {
        {SocketError::writeFailed("Socket write failed after 0/3200 bytes: Broken pipe"),
         R"(writeFailed("Socket write failed after 0/3200 bytes: Broken pipe"))"},
        {SocketError::notConnected("Socket is not connected"), R"(notConnected("Socket is not connected"))"},
        {SocketError::connectionFailed(R"(Failed to connect to /tmp/a"b\c: No such file or directory)"),
         R"(connectionFailed("Failed to connect to /tmp/a\"b\\c: No such file or directory"))"},
        {SocketError::socketCreationFailed("x"), R"(socketCreationFailed("x"))"},
        {SocketError::invalidData("x"), R"(invalidData("x"))"},
        {SocketError::invalidSocketPath("x"), R"(invalidSocketPath("x"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.defaultTextualForm(), c.textualForm);
        // what() returns the same text as message().
        EXPECT_EQ(std::string(c.error.what()), c.error.message());
    }
}

}  // namespace
