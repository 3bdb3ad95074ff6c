/*
 * Runs a program in the background for tests that talk to it. The constructor connects three
 * close-on-exec pipes to its standard streams and starts a reader thread. collectOutput splits
 * standard output into lines_ and gathers standard error, all under mutex_, and signals changed_
 * so that readLine and waitForLine can wait on it. reap, used by hasExited, waitForExit and kill,
 * collects the exit status and CPU time once. The destructor kills the program, closes its input
 * and joins the reader.
 */
#include "support/RunningProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

void closeIfOpen(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Copies this process's environment without any name in changes, then appends each change that has
// a value; a change without a value only removes the variable. E.g. {HOME: nullopt, LANG: "C"}
// drops HOME and replaces LANG.
std::vector<std::string> environmentWith(const RunningProcess::Environment& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        const std::string name = variable.substr(0, variable.find('='));
        if (!changes.contains(name)) {
            result.push_back(variable);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            result.push_back(name + "=" + *value);
        }
    }
    return result;
}

// The pointers point into `words`, which must stay alive and unchanged until the spawn has used
// them.
std::vector<char*> pointersTo(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (auto& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// tv_usec is in microseconds, so 1 s and 250000 us becomes 1.25 s.
std::chrono::nanoseconds fromTimeval(const timeval& time) {
    return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec);
}

}  // namespace

RunningProcess::RunningProcess(const std::string& path, const std::vector<std::string>& arguments,
                               const Environment& environment) {
    // Close-on-exec everywhere: a program started later by this process (a
    // player, another test's program) must not hold our ends open, or closing
    // standard input here would not reach this program as the end of input.
    int input[2];
    int output[2];
    int error[2];
    if (::pipe2(input, O_CLOEXEC) != 0) {
        fail("pipe", errno);
    }
    if (::pipe2(output, O_CLOEXEC) != 0) {
        // errno is saved first, because close may change it.
        const int saved = errno;
        ::close(input[0]);
        ::close(input[1]);
        fail("pipe", saved);
    }
    if (::pipe2(error, O_CLOEXEC) != 0) {
        const int saved = errno;
        for (int fd : {input[0], input[1], output[0], output[1]}) {
            ::close(fd);
        }
        fail("pipe", saved);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy the program keeps.
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);

    std::vector<std::string> argvWords{path};
    argvWords.insert(argvWords.end(), arguments.begin(), arguments.end());
    auto argv = pointersTo(argvWords);
    auto envWords = environmentWith(environment);
    auto envp = pointersTo(envWords);

    const int spawnError = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The child's ends are closed in the parent right away, so this process holds only its own
    // ends. The program then sees end of input when inputFd_ closes, and the reader sees end of
    // output once the program and anything it started have closed theirs.
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    ::close(error[1]);
    if (spawnError != 0) {
        ::close(input[1]);
        ::close(output[0]);
        ::close(error[0]);
        pid_ = -1;
        fail("cannot start " + path, spawnError);
    }
    inputFd_ = input[1];
    outputFd_ = output[0];
    errorFd_ = error[0];
    // Started last, once every descriptor it reads has been set.
    reader_ = std::thread([this] { collectOutput(); });
}

RunningProcess::~RunningProcess() {
    // kill reaps the program, so exitStatus_ is set and the reader's two-second grace period
    // starts before the join.
    kill();
    closeStandardInput();
    // The program is gone, so both pipes reach their end unless something it
    // started still holds them; the reader gives up on those after a moment.
    reader_.join();
    closeIfOpen(outputFd_);
    closeIfOpen(errorFd_);
}

void RunningProcess::collectOutput() {
    bool outputOpen = true;
    bool errorOpen = true;
    std::optional<Clock::time_point> exitedAt;
    while (outputOpen || errorOpen) {
        {
            std::lock_guard lock(mutex_);
            // The first pass after reap records the exit time; output still open two seconds
            // later, held by something the program started, is abandoned.
            if (exitStatus_ && !exitedAt) {
                exitedAt = Clock::now();
            }
        }
        if (exitedAt && Clock::now() - *exitedAt > std::chrono::seconds(2)) {
            break;
        }
        // poll ignores an entry with a negative fd, so a closed stream is not polled again; the 50
        // ms timeout lets the loop notice an exit even when no output arrives.
        pollfd fds[2] = {{outputOpen ? outputFd_ : -1, POLLIN, 0}, {errorOpen ? errorFd_ : -1, POLLIN, 0}};
        if (::poll(fds, 2, 50) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        char chunk[4096];
        if (outputOpen && fds[0].revents != 0) {
            const ssize_t count = ::read(outputFd_, chunk, sizeof chunk);
            std::lock_guard lock(mutex_);
            if (count > 0) {
                partialLine_.append(chunk, static_cast<std::size_t>(count));
                std::size_t start = 0;
                // Splits off every complete line and leaves the unfinished tail in partialLine_;
                // e.g. "a\nb\nc" pushes "a" and "b" and keeps "c".
                for (std::size_t feed; (feed = partialLine_.find('\n', start)) != std::string::npos; start = feed + 1) {
                    lines_.push_back(partialLine_.substr(start, feed - start));
                }
                partialLine_.erase(0, start);
            } else if (count == 0 || errno != EINTR) {
                outputOpen = false;
            }
            changed_.notify_all();
        }
        if (errorOpen && fds[1].revents != 0) {
            const ssize_t count = ::read(errorFd_, chunk, sizeof chunk);
            std::lock_guard lock(mutex_);
            if (count > 0) {
                error_.append(chunk, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                errorOpen = false;
            }
        }
    }
    std::lock_guard lock(mutex_);
    // A last line without a newline is still delivered once output has ended.
    if (!partialLine_.empty()) {
        lines_.push_back(std::move(partialLine_));
        partialLine_.clear();
    }
    outputEnded_ = true;
    changed_.notify_all();
}

bool RunningProcess::write(std::string_view bytes) {
    if (inputFd_ < 0) {
        return false;
    }
    // A program that has stopped reading would raise SIGPIPE and end the test:
    // keep it pending on this thread only, then discard it.
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    bool written = true;
    while (!bytes.empty()) {
        const ssize_t count = ::write(inputFd_, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EPIPE) {
                const timespec immediately{0, 0};
                // Consumes the pending SIGPIPE without waiting, so it is not delivered when the
                // old mask is restored.
                while (sigtimedwait(&pipeSignal, nullptr, &immediately) == SIGPIPE) {
                }
            }
            written = false;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

void RunningProcess::closeStandardInput() { closeIfOpen(inputFd_); }

std::size_t RunningProcess::unreadInputBytes() const {
    int pending = 0;
    // FIONREAD on the write end reports bytes written but not yet read by the program; the result
    // is 0 once input is closed or the ioctl fails.
    if (inputFd_ < 0 || ::ioctl(inputFd_, FIONREAD, &pending) != 0) {
        return 0;
    }
    return static_cast<std::size_t>(pending);
}

std::optional<std::string> RunningProcess::readLine(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns nothing on timeout, and also when output has ended with every line already read;
    // each line is returned once, in order.
    if (!changed_.wait_for(lock, timeout, [this] { return nextUnread_ < lines_.size() || outputEnded_; }) ||
        nextUnread_ >= lines_.size()) {
        return std::nullopt;
    }
    return lines_[nextUnread_++];
}

std::optional<std::size_t> RunningProcess::waitForLine(const std::function<bool(const std::string&)>& predicate,
                                                       std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // `checked` persists across wakeups, so lines already tested are not passed to the predicate
    // again.
    std::size_t checked = 0;
    std::optional<std::size_t> found;
    changed_.wait_for(lock, timeout, [&] {
        // Scans from the start of lines_, including lines readLine already returned, and yields
        // the index of the first match.
        for (; checked < lines_.size(); ++checked) {
            if (predicate(lines_[checked])) {
                found = checked;
                return true;
            }
        }
        return outputEnded_;
    });
    return found;
}

std::vector<std::string> RunningProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string RunningProcess::standardError() const {
    std::lock_guard lock(mutex_);
    return error_;
}

bool RunningProcess::reap(bool block) {
    {
        std::lock_guard lock(mutex_);
        // Reaps only once: later calls return true without waiting, and a process that never
        // started counts as reaped.
        if (exitStatus_ || pid_ < 0) {
            return true;
        }
    }
    int status = 0;
    rusage usage{};
    pid_t reaped;
    do {
        // wait4 returns the child's resource usage along with its status, giving a CPU time after
        // /proc no longer has one.
        reaped = ::wait4(pid_, &status, block ? 0 : WNOHANG, &usage);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0) {
        return false;
    }
    std::lock_guard lock(mutex_);
    // A failed wait (a result other than pid_) and a death by signal both record -1.
    exitStatus_ = reaped == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    finalCpuTime_ = fromTimeval(usage.ru_utime) + fromTimeval(usage.ru_stime);
    changed_.notify_all();
    return true;
}

bool RunningProcess::hasExited() { return reap(false); }

std::optional<int> RunningProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!reap(false)) {
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::unique_lock lock(mutex_);
    // Then waits, until the same deadline, for the reader to finish, so lines() is complete when
    // the status is returned; the status is returned even if that wait times out.
    changed_.wait_until(lock, deadline, [this] { return outputEnded_; });
    return exitStatus_;
}

std::optional<std::chrono::nanoseconds> RunningProcess::cpuTime() const {
    {
        std::lock_guard lock(mutex_);
        // Once the process is reaped, /proc no longer holds it, so the figure wait4 gave is used.
        if (exitStatus_) {
            return finalCpuTime_;
        }
    }
    std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The command name may hold blanks and parentheses; the fields follow the last ')'.
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    // Fields 3 to 13, then utime (14) and stime (15), in clock ticks.
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (!(fields >> user >> system)) {
        return std::nullopt;
    }
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    // Clock ticks to nanoseconds: at 100 ticks per second, 250 ticks is 2.5 s.
    return std::chrono::nanoseconds((user + system) * 1'000'000'000ULL /
                                    static_cast<unsigned long long>(ticksPerSecond));
}

void RunningProcess::kill() {
    if (pid_ < 0 || reap(false)) {
        return;
    }
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so the blocking reap returns once the program dies.
    reap(true);
}

}  // namespace test_support
