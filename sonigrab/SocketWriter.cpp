/*
 * Streams 16-bit PCM buffers to a host over a Unix stream socket. connect() checks the path,
 * creates the socket, sets a send timeout and connects. write() turns a mono buffer, or an
 * interleaved stereo one, into little-endian bytes and sends all of them under writeLock_. A send
 * that times out marks the socket stalled; after that, a new buffer is only tried without
 * blocking, and it is counted as dropped while there is no room. Pending drops are reported once a
 * send goes through, or at finalize(). finalize() and the destructor close the socket under the
 * same lock.
 */
#include "sonigrab/SocketWriter.hpp"

#include "platform/LineOutput.hpp"
#include "sonigrab/DecimalText.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

namespace sonigrab {

namespace {

// strerror() may hand back a buffer shared between threads; writers fail on
// capture threads of their own.
std::string systemErrorText(int error) { return std::generic_category().message(error); }

// Prints only in verbose mode; the callers add their own tag.
void printVerbose(bool verbose, const std::string& line) {
    if (verbose) {
        platform::printLine(line);
    }
}

// The host reads little-endian samples whatever this machine's byte order is.
const void* littleEndianSamples(const std::int16_t* samples, std::size_t count, std::vector<std::int16_t>& scratch) {
    // On little-endian machines the caller's samples are sent as they are, with no copy. Otherwise
    // swapped copies go into `scratch`, which the caller keeps alive until the send is done.
    if constexpr (std::endian::native == std::endian::little) {
        return samples;
    } else {
        scratch.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto value = static_cast<std::uint16_t>(samples[i]);
            // Swaps the two bytes of each sample: 0x1234 becomes 0x3412.
            scratch[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>((value >> 8) | (value << 8)));
        }
        return scratch.data();
    }
}

}  // namespace

// Each name spells its enumerator; a value outside the listed cases gives "unknown".
std::string_view caseName(SocketError::Case errorCase) {
    switch (errorCase) {
        case SocketError::Case::socketCreationFailed:
            return "socketCreationFailed";
        case SocketError::Case::connectionFailed:
            return "connectionFailed";
        case SocketError::Case::notConnected:
            return "notConnected";
        case SocketError::Case::invalidData:
            return "invalidData";
        case SocketError::Case::writeFailed:
            return "writeFailed";
        case SocketError::Case::invalidSocketPath:
            return "invalidSocketPath";
    }
    return "unknown";
}

// Wraps the message in quotes after the case name and escapes quotes, backslashes, newlines,
// carriage returns and tabs. For example, a message `say "hi"` gives notConnected("say \"hi\"").
// Other characters pass through unchanged.
std::string SocketError::defaultTextualForm() const {
    std::string text(caseName(case_));
    text += "(\"";
    for (const char c : message_) {
        switch (c) {
            case '"':
                text += "\\\"";
                break;
            case '\\':
                text += "\\\\";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\r':
                text += "\\r";
                break;
            case '\t':
                text += "\\t";
                break;
            default:
                text += c;
        }
    }
    text += "\")";
    return text;
}

SocketWriter::SocketWriter(std::string socketPath, int sampleRate, int channels, bool verbose,
                           platform::LoggerPtr logger, std::chrono::seconds sendTimeout)
    : socketPath_(std::move(socketPath)),
      sampleRate_(sampleRate),
      channels_(channels),
      verbose_(verbose),
      logger_(std::move(logger)),
      sendTimeout_(sendTimeout) {}

SocketWriter::~SocketWriter() {
    writeLock_.withLock([&] {
        if (isWriting_) {
            platform::printLine("⚠️ SocketWriter deallocated during active write");
        }
        closeLocked();
    });
}

void SocketWriter::connect() {
    // All path checks run before any socket exists, so a rejected path leaves nothing to close.
    if (!socketPath_.starts_with('/')) {
        throw SocketError::invalidSocketPath("Path must be absolute");
    }
    // Any ".." substring is refused, including one inside a name such as "a..b".
    if (socketPath_.find("..") != std::string::npos) {
        throw SocketError::invalidSocketPath("Path traversal not allowed");
    }
    // std::string holds the UTF-8 bytes, so size() counts bytes, not characters.
    if (socketPath_.size() > kMaxPathBytes) {
        throw SocketError::invalidSocketPath("Socket path too long (max " + std::to_string(kMaxPathBytes) + " bytes)");
    }

    // SOCK_CLOEXEC keeps the descriptor from passing into programs this process executes.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw SocketError::socketCreationFailed("Failed to create socket: " + systemErrorText(errno));
    }
    // Stored under the lock before set-up, so discardSocket() and closeLocked() find it.
    writeLock_.withLock([&] { socketFD_ = fd; });
    printVerbose(verbose_, "[SocketWriter] Created socket fd=" + std::to_string(fd));

    // A failed set-up leaves the writer closed, without the verbose close line.
    const auto discardSocket = [&] {
        writeLock_.withLock([&] {
            ::close(socketFD_);
            socketFD_ = -1;
        });
    };

    timeval timeout{};
    // Only whole seconds are used. A send blocked longer than this fails with EAGAIN or
    // EWOULDBLOCK, which writeAllBytes() takes as a stall.
    timeout.tv_sec = static_cast<time_t>(sendTimeout_.count());
    timeout.tv_usec = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        // The error text is taken before discardSocket(), because close() may change errno.
        const std::string reason = systemErrorText(errno);
        discardSocket();
        throw SocketError::socketCreationFailed("Failed to set socket timeout: " + reason);
    }
    printVerbose(verbose_, "[SocketWriter] Set write timeout: " + std::to_string(sendTimeout_.count()) + " seconds");

    // Linux has no length byte and a 108-byte path field; the 103-byte limit
    // above leaves room for the NUL, and connect() gets the whole structure.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static_assert(sizeof address.sun_path > kMaxPathBytes);
    std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
    address.sun_path[socketPath_.size()] = '\0';
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const std::string reason = systemErrorText(errno);
        discardSocket();
        throw SocketError::connectionFailed("Failed to connect to " + socketPath_ + ": " + reason);
    }

    // Set only after a successful connect, so write() throws notConnected until then.
    writeLock_.withLock([&] { isConnected_ = true; });
    printVerbose(verbose_, "[SocketWriter] Connected to socket: " + socketPath_);
    printVerbose(verbose_, "[SocketWriter] Configuration: " + std::to_string(sampleRate_) + "Hz, " +
                               std::to_string(channels_) + " channel(s)");
}

// Loops over partial sends until every byte has gone. It returns the count, or none when a stalled
// socket has no room for a new buffer.
std::optional<std::size_t> SocketWriter::writeAllBytes(const void* bytes, std::size_t count) {
    const auto* data = static_cast<const char*>(bytes);
    std::size_t sent = 0;
    while (sent < count) {
        // send() rather than write(): MSG_NOSIGNAL turns a receiver that has
        // gone into EPIPE instead of a SIGPIPE that would end the process.
        // A stalled socket is only asked whether it takes a new buffer now.
        const bool onlyIfRoom = stalled_ && sent == 0;
        const ssize_t result =
            ::send(socketFD_, data + sent, count - sent, MSG_NOSIGNAL | (onlyIfRoom ? MSG_DONTWAIT : 0));
        if (result < 0) {
            const int error = errno;
            const bool full = error == EAGAIN || error == EWOULDBLOCK;
            if (full && onlyIfRoom) {
                return std::nullopt;
            }
            // Out of time: the host has stopped reading.
            stalled_ = stalled_ || full;
            throw SocketError::writeFailed("Socket write failed after " + std::to_string(sent) + "/" +
                                           std::to_string(count) + " bytes: " + systemErrorText(error));
        }
        // A zero-byte result is taken as the receiver having closed its end.
        if (result == 0) {
            throw SocketError::writeFailed("Socket closed by receiver after " + std::to_string(sent) + "/" +
                                           std::to_string(count) + " bytes");
        }
        sent += static_cast<std::size_t>(result);
        // Any send that moves bytes ends a stall.
        stalled_ = false;
    }
    return sent;
}

// Prints and logs one summary of all drops since the last report, then resets the counters so each
// run of drops is reported once. For example, 3 buffers totalling 0.3 s give "Host not reading:
// dropped 3 buffers (0.3s of audio)".
void SocketWriter::reportDrops() {
    if (droppedBuffers_ == 0) {
        return;
    }
    const std::string text = "Host not reading: dropped " + std::to_string(droppedBuffers_) + " buffers (" +
                             fixedText(droppedSeconds_, 1) + "s of audio)";
    printVerbose(verbose_, "[SocketWriter] " + text);
    if (logger_) {
        logger_->error(text);
    }
    droppedBuffers_ = 0;
    droppedSeconds_ = 0;
}

void SocketWriter::write(const platform::PcmBuffer& buffer) {
    writeLock_.withLock([&] {
        // The guard clears isWriting_ on every exit from the body, throws included.
        isWriting_ = true;
        struct ClearWriting {
            bool& flag;
            ~ClearWriting() { flag = false; }
        } clearWriting{isWriting_};

        if (!isConnected_) {
            throw SocketError::notConnected("Socket is not connected");
        }
        const std::int16_t* const* channelData = buffer.int16ChannelData();
        if (channelData == nullptr) {
            throw SocketError::invalidData("Buffer does not contain Int16 data");
        }
        const std::uint32_t frames = buffer.frameLength();
        const std::uint32_t ch = buffer.format().channelCount();
        if (ch != 1 && ch != 2) {
            throw SocketError::invalidData("Invalid channel count: " + std::to_string(ch));
        }
        // 64-bit counts keep frames times channels from overflowing. Each sample takes 2 bytes, so
        // 1024 stereo frames make 2048 samples and 4096 bytes.
        const std::int64_t samples = std::int64_t{frames} * ch;
        const std::int64_t bytes = samples * 2;

        // writeCount_ still being 0 means no buffer has been sent yet, so this prints only for the
        // first one.
        if (verbose_ && writeCount_ == 0) {
            platform::printLine("[SocketWriter] Writing first buffer: " + std::to_string(frames) + " frames, " +
                                std::to_string(ch) + " channels, " + std::to_string(bytes) + " bytes");
        }

        std::vector<std::int16_t> scratch;
        std::optional<std::size_t> sent;
        if (ch == 1) {
            sent = writeAllBytes(littleEndianSamples(channelData[0], frames, scratch), static_cast<std::size_t>(bytes));
        } else {
            // Stereo goes out interleaved, left then right for each frame.
            std::vector<std::int16_t> interleaved(static_cast<std::size_t>(samples));
            for (std::uint32_t i = 0; i < frames; ++i) {
                interleaved[2 * std::size_t{i}] = channelData[0][i];
                interleaved[2 * std::size_t{i} + 1] = channelData[1][i];
            }
            sent = writeAllBytes(littleEndianSamples(interleaved.data(), interleaved.size(), scratch),
                                 static_cast<std::size_t>(bytes));
        }

        // None means the socket was stalled and had no room, so the buffer is dropped and its
        // length is added at the buffer's own rate. For example, 4800 frames at 48000 Hz add 0.1
        // s; a rate of 0 adds nothing.
        if (!sent) {
            droppedBuffers_ += 1;
            if (const double rate = buffer.format().sampleRate(); rate > 0) {
                droppedSeconds_ += static_cast<double>(frames) / rate;
            }
            return;
        }
        // An empty buffer sends nothing and leaves a stall in place, so drops then stay pending.
        if (!stalled_) {
            reportDrops();
        }
        totalBytesWritten_ += static_cast<std::int64_t>(*sent);
        totalSamplesWritten_ += samples;
        writeCount_ += 1;

        // Progress is printed each time the bytes since the last report reach kLogThresholdBytes.
        // Seconds are samples over rate times channels: 96000 samples at 48000 Hz in stereo give
        // 1.0 s.
        if (verbose_ && totalBytesWritten_ - lastLoggedBytes_ >= kLogThresholdBytes) {
            const double seconds = static_cast<double>(totalSamplesWritten_) / (static_cast<double>(sampleRate_) * ch);
            const double megabytes = static_cast<double>(totalBytesWritten_) / 1048576.0;
            const double kilobytes = static_cast<double>(totalBytesWritten_) / 1024.0;
            platform::printLine("[SocketWriter] Write #" + std::to_string(writeCount_) + ": " + fixedText(seconds, 1) +
                                "s captured, " + fixedText(megabytes, 2) + " MB (" + fixedText(kilobytes, 0) +
                                " KB) written");
            lastLoggedBytes_ = totalBytesWritten_;
        }
    });
}

void SocketWriter::finalize() {
    // Under the write lock: a close never lands in the middle of a send.
    writeLock_.withLock([&] {
        // Pending drops are reported before the socket closes; the summary appears only when
        // something was written.
        reportDrops();
        if (verbose_ && totalBytesWritten_ > 0) {
            // The configured channel count is used here, while write() uses each buffer's own
            // count.
            const double seconds =
                static_cast<double>(totalSamplesWritten_) / (static_cast<double>(sampleRate_) * channels_);
            const double megabytes = static_cast<double>(totalBytesWritten_) / 1048576.0;
            platform::printLine("[SocketWriter] Finalized: " + std::to_string(writeCount_) + " total writes, " +
                                fixedText(seconds, 1) + "s captured, " + fixedText(megabytes, 2) + " MB written");
        }
        closeLocked();
    });
}

// The caller holds writeLock_. A second call does nothing because the descriptor is already -1,
// and clearing isConnected_ makes any later write() throw notConnected.
void SocketWriter::closeLocked() {
    if (socketFD_ < 0) {
        return;
    }
    ::close(socketFD_);
    socketFD_ = -1;
    isConnected_ = false;
    printVerbose(verbose_, "[SocketWriter] Socket closed");
}

}  // namespace sonigrab
