/*
 * End-to-end tests of ProcProcesses over a PulseAudioObjects connection to the test sound server.
 * Child forks helper processes that either exec a program or rename themselves and wait. A pipe
 * lets the parent block until the child is ready. The tests check the kernel record of a child
 * (parent pid and command), the empty record and missing path of a reaped pid, and executable
 * paths. They also check that runningApplication finds a parec client and drops it after it ends.
 */
#include "platform/linux/ProcProcesses.hpp"
#include "platform/linux/PulseAudioObjects.hpp"
#include "platform/linux/PulseConnection.hpp"
#include "support/SoundServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform::linux_audio {
namespace {

using namespace std::chrono_literals;

// A child process, ended and reaped with the object.
class Child {
public:
    // Runs `program` (an absolute path) with one argument.
    static Child exec(const char* program, const char* argument) {
        int ready[2];
        // O_CLOEXEC closes the child's write end on a successful exec. If the exec fails, _exit
        // closes it instead. Either way, the parent's read sees end of file.
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execl(program, program, argument, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The pipe closes when the exec has happened.
        ::close(ready[1]);
        char byte;
        // No byte is ever written, so this loop only returns at end of file, once the exec has
        // happened.
        while (::read(ready[0], &byte, 1) > 0) {
        }
        ::close(ready[0]);
        return Child(pid);
    }

    // Renames itself to `name` and waits to be ended.
    static Child named(const char* name) {
        int ready[2];
        // Here the child writes a byte itself after renaming, so no close-on-exec is needed.
        EXPECT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_NAME, name, 0, 0, 0);
            const char byte = 1;
            (void)::write(ready[1], &byte, 1);
            // The child idles in pause() until end() sends SIGTERM.
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char byte;
        (void)::read(ready[0], &byte, 1);
        ::close(ready[0]);
        return Child(pid);
    }

    // The moved-from Child gets -1, so only one of the two destructors signals and reaps the
    // process.
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    ~Child() { end(); }

    pid_t pid() const { return pid_; }
    // The child is reaped after SIGTERM, and pid_ goes to -1 so a second end() does nothing.
    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

// A pid that belonged to a process that has ended and been reaped.
pid_t vanishedPid() {
    // The child exits at once and waitpid reaps it, so the returned pid names no live process
    // unless the system reuses it.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Device and inode are compared, so two different paths to one file still match. The result is
// false if either stat fails.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

class LinuxProcessesTest : public testing::Test {
protected:
    static void SetUpTestSuite() { test_support::SoundServer::instance().useInThisProcess(); }
    void SetUp() override { ASSERT_TRUE(test_support::SoundServer::instance().ensure()); }

    // Member initializers run before SetUp, so this connection is made before ensure() has checked
    // the server.
    ProcProcesses processes{std::make_shared<PulseAudioObjects>(PulseConnection::make())};
};

TEST_F(LinuxProcessesTest, KernelRecordOfAChildNamesItsParentAndCommand) {
    struct Case {
        const char* name;     // what the child calls itself
        const char* command;  // what the record should say
    };
    // The parentheses, spaces and "S 1" in the names check that command parsing is not misled by
    // text inside the name. The third name is cut to 15 characters by the kernel.
    const Case cases[] = {
        {"a) (b c", "a) (b c"},
        {"x) S 1 (", "x) S 1 ("},
        {"abcdefghijklmnopqrstu", "abcdefghijklmno"},
    };
    for (const auto& c : cases) {
        Child child = Child::named(c.name);
        const auto record = processes.kernelProcessRecord(child.pid());
        ASSERT_TRUE(record.has_value()) << c.name;
        EXPECT_EQ(record->parentPid, ::getpid()) << c.name;
        EXPECT_EQ(record->command, c.command);
    }

    // After exec, the record's command is the new program's name.
    Child sleeper = Child::exec("/bin/sleep", "30");
    const auto record = processes.kernelProcessRecord(sleeper.pid());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->parentPid, ::getpid());
    EXPECT_EQ(record->command, "sleep");
}

TEST_F(LinuxProcessesTest, VanishedProcessHasAnEmptyRecordAndNoPath) {
    const pid_t pid = vanishedPid();
    const auto record = processes.kernelProcessRecord(pid);
    ASSERT_TRUE(record.has_value()) << "the query failed instead of reporting a vanished process";
    // A reaped pid still yields a record, but with parent 0 and an empty command instead of
    // nullopt.
    EXPECT_EQ(record->parentPid, 0);
    EXPECT_EQ(record->command, "");
    EXPECT_FALSE(processes.executablePath(pid).has_value());
}

TEST_F(LinuxProcessesTest, ExecutablePathIsTheFileThatRuns) {
    const auto own = processes.executablePath(::getpid());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(std::filesystem::path(*own).filename(), "LinuxProcessesTest");
    // Comparing with /proc/self/exe shows that the path is the running test binary itself.
    EXPECT_TRUE(sameFile(*own, "/proc/self/exe"));

    Child sleeper = Child::exec("/bin/sleep", "30");
    // canonical resolves any symlink on the way, such as /bin linking to /usr/bin, to match the
    // resolved path expected.
    EXPECT_EQ(processes.executablePath(sleeper.pid()), std::filesystem::canonical("/bin/sleep").string());
}

TEST_F(LinuxProcessesTest, RunningApplicationIsAClientOfTheSoundServer) {
    Child recorder = Child::exec("/usr/bin/parec", "--device=builtin_mic");
    std::optional<RunningApplication> application;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // The recorder needs time to connect to the server, so this polls every 20 ms for up to two
    // seconds.
    while (!(application = processes.runningApplication(recorder.pid())) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(application.has_value()) << "the recorder is not known as an application";
    EXPECT_EQ(application->localizedName, "parec");
    // parec names no application id; the binary it runs from stands in.
    EXPECT_EQ(application->bundleIdentifier, std::filesystem::canonical("/usr/bin/parec").filename().string());

    Child sleeper = Child::exec("/bin/sleep", "30");
    // A process with no connection to the sound server is not an application.
    EXPECT_FALSE(processes.runningApplication(sleeper.pid()).has_value()) << "a process without a connection";
    const pid_t gone = recorder.pid();
    recorder.end();
    // The server drops the client once it has seen the connection close.
    const auto until = std::chrono::steady_clock::now() + 2s;
    // This polls in the same way until the application is gone or two seconds have passed.
    while (processes.runningApplication(gone) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(processes.runningApplication(gone).has_value()) << "an ended process is still an application";
}

}  // namespace
}  // namespace platform::linux_audio
