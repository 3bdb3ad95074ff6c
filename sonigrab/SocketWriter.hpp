#pragma once

#include "platform/Logger.hpp"
#include "sonigrab/AudioWriter.hpp"
#include "sonigrab/NSLock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace sonigrab {

// What went wrong on the socket; each case carries its whole message.
class SocketError : public std::exception {
public:
    enum class Case {
        socketCreationFailed,
        connectionFailed,
        notConnected,
        invalidData,
        writeFailed,
        invalidSocketPath,
    };

    SocketError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {}

    static SocketError socketCreationFailed(std::string message) {
        return {Case::socketCreationFailed, std::move(message)};
    }
    static SocketError connectionFailed(std::string message) { return {Case::connectionFailed, std::move(message)}; }
    static SocketError notConnected(std::string message) { return {Case::notConnected, std::move(message)}; }
    static SocketError invalidData(std::string message) { return {Case::invalidData, std::move(message)}; }
    static SocketError writeFailed(std::string message) { return {Case::writeFailed, std::move(message)}; }
    static SocketError invalidSocketPath(std::string message) { return {Case::invalidSocketPath, std::move(message)}; }

    Case errorCase() const noexcept { return case_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // The case name and the quoted message, as diagnostics print an error
    // value: writeFailed("Socket write failed after 0/3200 bytes: Broken pipe").
    std::string defaultTextualForm() const;

private:
    Case case_;
    std::string message_;
};

std::string_view caseName(SocketError::Case errorCase);

// The client end of the host's Unix-domain stream socket: every buffer goes
// out as raw little-endian 16-bit samples, with nothing around them.
//
// A host that stops reading holds up the producer once, for the send timeout;
// that write fails. From then on, while the socket stays full, buffers are
// dropped whole without waiting, so no queue in front of the writer grows and
// a stop is not held up; the first buffer the socket takes again ends the
// stall, and the drops are reported once (verbose line and log).
class SocketWriter : public AudioWriter {
public:
    static constexpr std::chrono::seconds kSendTimeout{5};

    // `logger` may be null; `sendTimeout` is shortened only by tests.
    SocketWriter(std::string socketPath, int sampleRate, int channels, bool verbose,
                 platform::LoggerPtr logger = nullptr, std::chrono::seconds sendTimeout = kSendTimeout);
    // Warns when a write is still running, then closes the socket.
    ~SocketWriter() override;

    SocketWriter(const SocketWriter&) = delete;
    SocketWriter& operator=(const SocketWriter&) = delete;

    // Checks the path, opens the socket with the send timeout and connects;
    // throws SocketError. Called once.
    void connect();
    // Sends the buffer's samples (one or two channels, two interleaved);
    // throws SocketError and drops the rest of the buffer on failure. During
    // a stall a buffer the socket cannot take at once is dropped and counted.
    void write(const platform::PcmBuffer& buffer) override;
    // Reports the drops of a stall still going on, prints the summary and
    // closes the socket.
    void finalize() override;

    static constexpr std::size_t kMaxPathBytes = 103;

private:
    // Bytes sent, or nothing when a stall goes on and the socket took none.
    std::optional<std::size_t> writeAllBytes(const void* bytes, std::size_t count);
    // One verbose line and one log message for the buffers dropped since the
    // last report, if any; the count starts again.
    void reportDrops();
    void closeLocked();

    const std::string socketPath_;
    const int sampleRate_;
    const int channels_;
    int socketFD_ = -1;
    bool isConnected_ = false;
    const bool verbose_;
    const platform::LoggerPtr logger_;
    const std::chrono::seconds sendTimeout_;
    std::int64_t totalBytesWritten_ = 0;
    std::int64_t totalSamplesWritten_ = 0;
    std::int64_t writeCount_ = 0;
    std::int64_t lastLoggedBytes_ = 0;
    static constexpr std::int64_t kLogThresholdBytes = 131072;
    bool isWriting_ = false;
    // Set when a send timed out; cleared by the first send that makes progress.
    bool stalled_ = false;
    std::int64_t droppedBuffers_ = 0;
    double droppedSeconds_ = 0;
    NSLock writeLock_;
};

}  // namespace sonigrab
