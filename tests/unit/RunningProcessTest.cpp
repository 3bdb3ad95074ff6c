/*
 * Checks a test helper that starts a child program with piped standard input, output and error,
 * lets a test exchange lines with it while it runs, and collects its exit status, output lines and
 * error text once it ends. Every scenario is a one-line shell script started through the local
 * shell() function. The tests cover timed reads and waits that give up, environment changes,
 * killing, reaping on destruction, CPU-time readings and a program that cannot start.
 */
#include "support/RunningProcess.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace test_support {
namespace {

using namespace std::chrono_literals;

// The script runs through /bin/sh -c, so loops and redirections work. The environment list only
// names changes, so variables it leaves out stay inherited, as the environment test checks.
RunningProcess shell(const std::string& script, const RunningProcess::Environment& environment = {}) {
    return RunningProcess("/bin/sh", {"-c", script}, environment);
}

// The end-to-end tests talk to a running program line by line: each answer
// must arrive while the program still runs, not only once it has ended.
TEST(RunningProcessTest, ExchangesLinesWithARunningProgramAndCollectsItsEnd) {
    auto program = shell("while read line; do echo \"got $line\"; done; printf 'last'; echo bye >&2; exit 3");
    ASSERT_TRUE(program.writeLine("one"));
    EXPECT_EQ(program.readLine(5s), "got one");
    ASSERT_TRUE(program.writeLine("two"));
    EXPECT_EQ(program.readLine(5s), "got two");
    EXPECT_FALSE(program.hasExited());

    // Closing input ends the read loop, so the script prints 'last' with no newline, writes 'bye'
    // to standard error and exits with 3.
    program.closeStandardInput();
    EXPECT_EQ(program.waitForExit(5s), 3);
    // lines() holds every line seen, whether already read or not, and the final 'last' counts as a
    // line although no newline ends it.
    EXPECT_EQ(program.lines(), (std::vector<std::string>{"got one", "got two", "last"}));
    // With a zero timeout only buffered lines come back; 'last' is still unread because lines()
    // does not consume it.
    EXPECT_EQ(program.readLine(0ms), "last");
    EXPECT_EQ(program.readLine(0ms), std::nullopt);
    EXPECT_EQ(program.standardError(), "bye\n");
    EXPECT_FALSE(program.writeLine("after the end")) << "a program that ended reads nothing";
}

TEST(RunningProcessTest, SetsAndRemovesVariablesAndInheritsTheRest) {
    ::setenv("RUNNING_PROCESS_REMOVED", "present", 1);
    ::setenv("RUNNING_PROCESS_INHERITED", "inherited", 1);
    // ${VAR-unset} prints 'unset' only when the variable is absent, not when it is empty, so a
    // std::nullopt entry must remove the variable.
    auto program = shell("echo \"$RUNNING_PROCESS_SET|${RUNNING_PROCESS_REMOVED-unset}|$RUNNING_PROCESS_INHERITED\"",
                         {{"RUNNING_PROCESS_SET", "set"}, {"RUNNING_PROCESS_REMOVED", std::nullopt}});
    EXPECT_EQ(program.waitForExit(5s), 0);
    EXPECT_EQ(program.lines(), std::vector<std::string>{"set|unset|inherited"});
    ::unsetenv("RUNNING_PROCESS_REMOVED");
    ::unsetenv("RUNNING_PROCESS_INHERITED");
}

TEST(RunningProcessTest, TimesOutOnASilentProgramAndKillsItWhenDestroyed) {
    pid_t pid;
    {
        auto program = shell("exec sleep 30");
        pid = program.pid();
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(program.readLine(100ms), std::nullopt);
        EXPECT_EQ(program.waitForExit(100ms), std::nullopt);
        EXPECT_EQ(program.waitForLine([](const std::string&) { return true; }, 100ms), std::nullopt);
        // Each of the three waits must run its full 100 ms before it gives up, so together they
        // take at least 300 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
        // Input the program never reads stays in the pipe.
        ASSERT_TRUE(program.write("stop\n"));
        // "stop\n" is five bytes, and sleep never reads its input, so all five stay in the pipe.
        EXPECT_EQ(program.unreadInputBytes(), 5U);
    }
    // Reaped as well: no such process, not even a zombie.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(RunningProcessTest, KillEndsTheProgramWithoutAnExitStatus) {
    auto program = shell("exec sleep 30");
    program.kill();
    // -1 stands for an end by signal, which leaves the program without an exit status.
    EXPECT_EQ(program.waitForExit(1s), -1);
}

TEST(RunningProcessTest, FindsALineAmongMany) {
    auto program = shell("for i in 1 2 3 4 5; do echo \"line $i\"; done; exec sleep 30");
    const auto index = program.waitForLine([](const std::string& line) { return line == "line 4"; }, 5s);
    // The predicate matches the fourth line, and the index counts from zero, so it is 3.
    EXPECT_EQ(index, 3U);
    EXPECT_EQ(program.readLine(0ms), "line 1") << "finding a line takes none";
}

TEST(RunningProcessTest, CountsTheCpuTimeOfABusyProgram) {
    auto program = shell("while :; do :; done");
    std::this_thread::sleep_for(500ms);
    const auto running = program.cpuTime();
    ASSERT_TRUE(running);
    // A busy loop over 500 ms of wall time must show more than 100 ms of CPU time and no more than
    // 600 ms.
    EXPECT_GT(*running, 100ms);
    EXPECT_LE(*running, 600ms);
    program.kill();
    const auto total = program.cpuTime();
    ASSERT_TRUE(total);
    EXPECT_GE(*total, *running);
}

TEST(RunningProcessTest, AProgramThatCannotStartThrows) {
    EXPECT_THROW(RunningProcess("/nonexistent/program", {}), std::runtime_error);
}

}  // namespace
}  // namespace test_support
