#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace test_support {

// A program running alongside the test, as a host application runs it: its
// standard input, output and error are pipes. Output is collected on a thread
// of its own as it arrives, so the program never blocks on a full pipe.
// Destroying the object kills the program if it still runs and reaps it.
// One test thread drives it; the output may be read from any thread.
class RunningProcess {
public:
    // Changes to this process's environment for the program: a value sets the
    // variable, nullopt removes it; every other variable is inherited.
    using Environment = std::map<std::string, std::optional<std::string>>;

    // Starts `path` with `arguments` (without the program name). Throws
    // std::runtime_error when it cannot start.
    RunningProcess(const std::string& path, const std::vector<std::string>& arguments,
                   const Environment& environment = {});
    ~RunningProcess();

    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes all of `bytes` to standard input. False when the program no
    // longer reads it (it closed it or ended) or it was closed here.
    bool write(std::string_view bytes);
    bool writeLine(std::string_view line) { return write(std::string(line) + "\n"); }
    void closeStandardInput();
    // Bytes written to standard input that the program has not read yet.
    std::size_t unreadInputBytes() const;

    // The next line of standard output not yet taken by readLine, without its
    // line feed; nothing when none arrives within `timeout` or the output ended.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Waits until a line of standard output (any, read or not) satisfies
    // `predicate`; its index in lines(), or nothing after `timeout`.
    std::optional<std::size_t> waitForLine(const std::function<bool(const std::string&)>& predicate,
                                           std::chrono::milliseconds timeout);
    // Every whole line of standard output so far (a last line without a line
    // feed once the output has ended).
    std::vector<std::string> lines() const;
    std::string standardError() const;

    // Waits for the program to end and for its output to be read to the end.
    // The exit status, -1 when a signal ended it; nothing after `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    bool hasExited();

    // User plus system CPU time used so far (while it runs, from /proc).
    std::optional<std::chrono::nanoseconds> cpuTime() const;

    // Ends the program at once (SIGKILL) and reaps it.
    void kill();

private:
    void collectOutput();
    bool reap(bool block);

    pid_t pid_ = -1;
    int inputFd_ = -1;
    int outputFd_ = -1;
    int errorFd_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string partialLine_;
    std::vector<std::string> lines_;
    std::size_t nextUnread_ = 0;
    std::string error_;
    bool outputEnded_ = false;
    std::optional<int> exitStatus_;
    std::chrono::nanoseconds finalCpuTime_{};
    std::thread reader_;
};

}  // namespace test_support
