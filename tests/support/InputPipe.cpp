/*
 * Owns a pipe's two ends. The constructor opens them and write loops until every byte is out.
 * closeWriteEnd marks the write end with -1, so repeated calls and the destructor close it only
 * once.
 */
#include "support/InputPipe.hpp"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace test_support {

InputPipe::InputPipe() {
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
}

InputPipe::~InputPipe() {
    closeWriteEnd();
    ::close(readFd_);
}

void InputPipe::write(std::string_view bytes) {
    if (writeFd_ < 0) {
        throw std::logic_error("write end already closed");
    }
    while (!bytes.empty()) {
        const ssize_t written = ::write(writeFd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "write");
        }
        // A short write removes only what went out, and the loop sends the rest.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void InputPipe::closeWriteEnd() {
    if (writeFd_ >= 0) {
        ::close(writeFd_);
        writeFd_ = -1;
    }
}

}  // namespace test_support
