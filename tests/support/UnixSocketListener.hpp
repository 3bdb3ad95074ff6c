#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Plays the host application: listens on a Unix-domain stream socket, accepts
// one connection on a thread of its own and either collects every byte it
// receives or never reads (so the sender's buffer fills up).
class UnixSocketListener {
public:
    enum class Mode { collect, refuseToRead };

    // Binds and listens at once; throws std::runtime_error when it cannot.
    explicit UnixSocketListener(std::string path, Mode mode = Mode::collect);
    // Closes everything and joins the thread.
    ~UnixSocketListener();

    UnixSocketListener(const UnixSocketListener&) = delete;
    UnixSocketListener& operator=(const UnixSocketListener&) = delete;

    const std::string& path() const { return path_; }

    // Each waits at most `timeout` and tells whether the condition was reached.
    bool waitForConnection(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool waitForBytes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The sender closed its end and everything it sent has been read.
    bool waitForEndOfStream(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::vector<std::uint8_t> bytes() const;
    // The bytes read as little-endian 16-bit samples (a trailing odd byte is left out).
    std::vector<std::int16_t> samples() const;
    bool endOfStream() const;

    // Bytes the sender has queued that nobody has read yet (refuseToRead).
    std::size_t unreadBytes() const;

    // A host that stalled reads again: from now on everything is collected.
    void startReading();

    // Closes the accepted connection, as a host that goes away does; returns
    // once it is closed.
    void closeConnection();

private:
    void run();
    void wake();

    std::string path_;
    Mode mode_;  // guarded by mutex_
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int connectionFd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
    bool closeRequested_ = false;
    bool stopRequested_ = false;
    std::vector<std::uint8_t> received_;
    std::thread thread_;
};

}  // namespace test_support
