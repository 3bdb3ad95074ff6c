/*
 * Accepts one client on a Unix socket from a background thread and, in collect mode, appends
 * everything read to a byte buffer shared with the test threads. The mutex guards the shared
 * state, and the condition variable is notified on each connection, read, end of stream and
 * completed close so waiters recheck their conditions. The destructor, startReading and
 * closeConnection change flags under the mutex and then write to a self-pipe, which wakes the
 * thread's poll so it acts on them. The received bytes can be read out as little-endian 16-bit
 * samples.
 */
#include "support/UnixSocketListener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {

namespace {

// Reads errno, so it must be called right after the failing call.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

UnixSocketListener::UnixSocketListener(std::string path, Mode mode) : path_(std::move(path)), mode_(mode) {
    sockaddr_un address{};
    // sun_path needs room for a terminating NUL; the zeroed address keeps one after the memcpy.
    if (path_.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long for the listener: " + path_);
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());

    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        fail("socket");
    }
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("bind " + path_);
    }
    // A backlog of 1, since only one client is ever accepted.
    if (::listen(listenFd_, 1) != 0) {
        fail("listen");
    }
    // Started last so that every descriptor the thread polls already exists.
    thread_ = std::thread([this] { run(); });
}

UnixSocketListener::~UnixSocketListener() {
    {
        std::lock_guard lock(mutex_);
        // The flag is set under the lock before the wake, so the thread returns at its next loop
        // top; the join comes before any descriptor is closed.
        stopRequested_ = true;
    }
    wake();
    thread_.join();
    if (connectionFd_ >= 0) {
        ::close(connectionFd_);
    }
    ::close(listenFd_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
    ::unlink(path_.c_str());
}

void UnixSocketListener::wake() {
    const char byte = 1;
    // One byte is enough to make the read end readable; the thread drains whatever has piled up.
    [[maybe_unused]] const auto written = ::write(wakePipe_[1], &byte, 1);
}

void UnixSocketListener::run() {
    for (;;) {
        int connection;
        bool reading;
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_) {
                return;
            }
            // The connection is closed on this thread, never while it is polled elsewhere;
            // notify_all releases closeConnection's wait.
            if (closeRequested_) {
                if (connectionFd_ >= 0) {
                    ::close(connectionFd_);
                    connectionFd_ = -1;
                }
                closeRequested_ = false;
                changed_.notify_all();
            }
            connection = connectionFd_;
            // A snapshot taken under the lock; the poll below uses only these copies.
            reading = mode_ == Mode::collect && connection >= 0 && !ended_;
        }

        pollfd fds[2] = {{wakePipe_[0], POLLIN, 0}, {-1, 0, 0}};
        // Before a client connects, the listening socket is polled. Afterwards the connection is
        // polled only while collecting, so data otherwise stays queued in the kernel, where
        // unreadBytes sees it. Otherwise fds[1] is -1, which poll ignores.
        if (!connected_) {
            fds[1] = {listenFd_, POLLIN, 0};
        } else if (reading) {
            fds[1] = {connection, POLLIN, 0};
        }
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Any other poll error ends the thread silently.
            return;
        }
        if (fds[0].revents != 0) {
            char drain[64];
            [[maybe_unused]] const auto drained = ::read(wakePipe_[0], drain, sizeof drain);
        }
        // Woken only through the pipe: loop to pick up the new state.
        if (fds[1].fd < 0 || fds[1].revents == 0) {
            continue;
        }

        if (!connected_) {
            // connected_ is never cleared, so after a close no second client is accepted.
            const int accepted = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                std::lock_guard lock(mutex_);
                connectionFd_ = accepted;
                connected_ = true;
                changed_.notify_all();
            }
            continue;
        }

        std::uint8_t chunk[65536];
        const ssize_t count = ::read(connection, chunk, sizeof chunk);
        std::lock_guard lock(mutex_);
        if (count > 0) {
            received_.insert(received_.end(), chunk, chunk + count);
        } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
            ended_ = true;
        }
        changed_.notify_all();
    }
}

bool UnixSocketListener::waitForConnection(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is checked first, so an existing connection returns true at once; false means
    // the timeout passed.
    return changed_.wait_for(lock, timeout, [this] { return connected_; });
}

bool UnixSocketListener::waitForBytes(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

bool UnixSocketListener::waitForEndOfStream(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return ended_; });
}

std::vector<std::uint8_t> UnixSocketListener::bytes() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::int16_t> UnixSocketListener::samples() const {
    const auto raw = bytes();
    std::vector<std::int16_t> result(raw.size() / 2);
    for (std::size_t i = 0; i < result.size(); ++i) {
        // Low byte first: bytes 0x00 0x80 give 0x8000, i.e. -32768; an odd trailing byte is left
        // out.
        result[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8)));
    }
    return result;
}

bool UnixSocketListener::endOfStream() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::size_t UnixSocketListener::unreadBytes() const {
    std::lock_guard lock(mutex_);
    int pending = 0;
    // FIONREAD counts bytes queued in the kernel but not yet read; without a connection, or on
    // error, this reports 0.
    if (connectionFd_ < 0 || ::ioctl(connectionFd_, FIONREAD, &pending) != 0) {
        return 0;
    }
    return static_cast<std::size_t>(pending);
}

void UnixSocketListener::startReading() {
    {
        std::lock_guard lock(mutex_);
        mode_ = Mode::collect;
    }
    // The wake makes the thread poll the connection from now on.
    wake();
}

void UnixSocketListener::closeConnection() {
    // Waits with waitForConnection's default timeout.
    if (!waitForConnection()) {
        throw std::runtime_error("no connection to close on " + path_);
    }
    std::unique_lock lock(mutex_);
    closeRequested_ = true;
    wake();
    // Returns only once the thread has closed the descriptor and cleared the flag, so the peer
    // already sees the socket closed.
    changed_.wait(lock, [this] { return !closeRequested_; });
}

}  // namespace test_support
