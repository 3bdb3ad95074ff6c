// The real hearkey program against the test sound server, run the way the host
// application runs it: one action, its result on standard output.
#include "support/RunningProcess.hpp"
#include "support/SoundServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using test_support::RunningProcess;

// What one run left behind: its exit status as returned by waitForExit, its standard output lines
// and its standard error.
struct HearkeyRun {
    std::optional<int> exitStatus;
    Lines lines;
    std::string standardError;
};

class HearkeyTest : public test_support::SoundServerTest {
protected:
    // The environment points it at the test server, or at `serverString`.
    static HearkeyRun runHearkey(const Lines& arguments,
                                 const std::optional<std::string>& serverString = std::nullopt) {
        // XDG_RUNTIME_DIR points at the test server's directory, and PULSE_SERVER carries
        // `serverString`, which the refusal tests set.
        RunningProcess hearkey(
            HEARKEY_BINARY, arguments,
            RunningProcess::Environment{{"XDG_RUNTIME_DIR", server().directory()}, {"PULSE_SERVER", serverString}});
        HearkeyRun run;
        // Waits at most 10 s. The output is read after the wait.
        run.exitStatus = hearkey.waitForExit(10s);
        run.lines = hearkey.lines();
        run.standardError = hearkey.standardError();
        return run;
    }
};

// The tests expect this banner before all other output with --verbose: a title line and a rule of
// 36 '=' characters.
const Lines kBanner{"macOS Hearkey Manager", std::string(36, '=')};

// The expected verbose output: the banner followed by `lines`.
Lines withBanner(const Lines& lines) {
    Lines all = kBanner;
    all.insert(all.end(), lines.begin(), lines.end());
    return all;
}

// The default action prints the status word alone, with no diagnostics.
TEST_F(HearkeyTest, WithoutASwitchPrintsTheStatusWord) {
    const auto run = runHearkey({});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.lines, Lines{"granted"});
    EXPECT_EQ(run.standardError, "");
}

TEST_F(HearkeyTest, VerboseAlonePrintsTheBannerTheDiagnosticAndTheWord) {
    const auto run = runHearkey({"--verbose"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.lines, withBanner({"Current permission status: granted", "granted"}));
}

TEST_F(HearkeyTest, TheDeviceListHoldsTheBuiltInMicrophoneOnlyAndNoDevicesWhenItIsGone) {
    const auto listed = runHearkey({"--list-devices"});
    EXPECT_EQ(listed.exitStatus, 0);
    // The second source is a webcam's: not built in.
    EXPECT_EQ(listed.lines, Lines{"device: Built-in Microphone (builtin_mic)"});

    // With the built-in source unloaded, the list prints the banner and then no_devices.
    ASSERT_TRUE(server().unload("builtin_mic"));
    const auto empty = runHearkey({"--list-devices", "--verbose"});
    EXPECT_EQ(empty.exitStatus, 0);
    EXPECT_EQ(empty.lines, withBanner({"no_devices"}));
}

TEST_F(HearkeyTest, TheAccessTestOpensTheDefaultSource) {
    const auto run = runHearkey({"--test-access", "--verbose"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.lines,
              withBanner({"Testing microphone access...", "Successfully created capture session", "access_granted"}));
    EXPECT_EQ(run.standardError, "");
}

// One action and the single word it must print when the server refuses it.
struct RefusedCase {
    Lines arguments;
    std::string word;
};

// gtest names the case by its arguments, each followed by a space.
void PrintTo(const RefusedCase& refused, std::ostream* out) {
    for (const auto& argument : refused.arguments) {
        *out << argument << " ";
    }
}

class HearkeyRefusedTest : public HearkeyTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(HearkeyRefusedTest, AServerThatRefusesTheClientDeniesEveryAction) {
    const auto& [arguments, word] = GetParam();
    const std::string refusing = server().refusingServer();
    // Together with the refusing address, a wrong cookie makes the server refuse the client.
    server().useWrongCookie();
    const auto run = runHearkey(arguments, refusing);
    // A refusal is not a failure: exit 0, the denial word, and nothing on standard error.
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.lines, Lines{word});
    EXPECT_EQ(run.standardError, "");
}

// Empty arguments run the default status action, which also answers denied.
INSTANTIATE_TEST_SUITE_P(Actions, HearkeyRefusedTest,
                         ::testing::Values(RefusedCase{{"--test-access"}, "access_denied"},
                                           RefusedCase{{"--request"}, "denied"},
                                           RefusedCase{{"--check-status"}, "denied"}, RefusedCase{{}, "denied"}));

// An unknown option rejects the whole command line, even after a valid action: exit 64, no
// standard output, and an error followed by the usage line.
TEST_F(HearkeyTest, AnUnknownSwitchExitsWith64AndPrintsNothingOnStandardOutput) {
    const auto run = runHearkey({"--check-status", "--bogus"});
    EXPECT_EQ(run.exitStatus, 64);
    EXPECT_EQ(run.lines, Lines{});
    EXPECT_EQ(run.standardError.rfind("Error: Unknown option '--bogus'\nUsage: hearkey ", 0), 0u) << run.standardError;
}

}  // namespace
