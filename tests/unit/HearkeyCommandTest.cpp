/*
 * Tests the hearkey command end to end against fakes. parseCommandLine yields either a runnable
 * Hearkey command or a finished outcome (help, version, usage error, help dump or completion
 * script); runProgram takes the arguments and a platform maker and returns the exit status, while
 * runCommand returns status and both output streams. Action tests set up a FakePlatform's capture
 * devices and compare the lines captured while the program runs; failure tests swap in devices
 * that throw; the rest check the outcomes that parsing alone produces.
 */
#include "hearkey/Hearkey.hpp"

#include "fake/FakePlatform.hpp"
#include "platform/LineOutput.hpp"
#include "support/CommandLineText.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace hearkey {
namespace {

using Arguments = std::vector<std::string>;
using Lines = std::vector<std::string>;
using test_support::linesOf;
using test_support::printable;

// Empty when the arguments parsed to a command to run rather than a finished outcome.
std::optional<CommandLineOutcome> outcomeOf(const Arguments& arguments) {
    return test_support::alternativeOf<CommandLineOutcome>(parseCommandLine(arguments));
}

// Verbose runs start with this banner followed by a rule of 36 '=' characters.
const std::string kBanner = "macOS Hearkey Manager";
const std::string kRule(36, '=');

// --- actions ------------------------------------------------------------------

struct ActionCase {
    Arguments arguments;
    // Raw authorization status fed to the fake; the rows show 0 prints "prompt", 1 "restricted" or
    // "denied", 3 "granted" and 7 "unknown".
    int authorization;
    std::vector<platform::CaptureDevice> devices;
    Lines lines;
    // Expected number of requestAccess calls, so a test can tell whether the user would have been
    // asked.
    int requests;
};

// Lets a failing case be named by its arguments and status instead of raw bytes.
void PrintTo(const ActionCase& actionCase, std::ostream* out) {
    *out << printable(actionCase.arguments) << " authorization " << actionCase.authorization;
}

class Actions : public ::testing::TestWithParam<ActionCase> {};

TEST_P(Actions, TheFirstSwitchSetChoosesTheOneActionAndTheProgramExitsWithZero) {
    const ActionCase& action = GetParam();
    platform::fake::FakePlatform fake;
    fake.captureDevices->setAuthorizationStatus(action.authorization);
    // The fake answers any request with a refusal, so only status 0 plus a request leads to a
    // question and "denied".
    fake.captureDevices->setRequestAnswer(false);
    fake.captureDevices->setBuiltInMicrophones(action.devices);
    platform::CapturedLines printed;
    EXPECT_EQ(runProgram(action.arguments, [&] { return fake.platform(); }), 0);
    EXPECT_EQ(printed.lines(), action.lines);
    EXPECT_EQ(fake.captureDevices->calls().requestAccess, action.requests);
}

const platform::CaptureDevice kBuiltIn = platform::fake::FakeCaptureDevices::builtInMicrophone();

// The chosen action does not follow argument order: checking status wins over requesting, listing
// devices over the access test, and the access test over requesting; repeated switches are
// accepted, and newline, carriage return and escape in device names are printed escaped so each
// device stays on one line.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Actions,
    ::testing::Values(
        ActionCase{{}, 3, {kBuiltIn}, {"granted"}, 0},
        ActionCase{{"--verbose"}, 3, {kBuiltIn}, {kBanner, kRule, "Current permission status: granted", "granted"}, 0},
        ActionCase{{"--check-status"}, 1, {kBuiltIn}, {"restricted"}, 0},
        ActionCase{{"--request"}, 1, {kBuiltIn}, {"denied"}, 0},
        ActionCase{{"--request"}, 0, {kBuiltIn}, {"denied"}, 1},
        ActionCase{{"--request"}, 3, {kBuiltIn}, {"granted"}, 0},
        // The status wins and nothing is asked.
        ActionCase{{"--request", "--check-status"}, 0, {kBuiltIn}, {"prompt"}, 0},
        ActionCase{
            {"--test-access", "--list-devices"}, 3, {kBuiltIn}, {"device: Built-in Microphone (builtin_mic)"}, 0},
        ActionCase{{"--request", "--test-access"}, 0, {kBuiltIn}, {"access_granted"}, 0},
        ActionCase{{"--list-devices", "--verbose"}, 3, {}, {kBanner, kRule, "no_devices"}, 0},
        ActionCase{{"--list-devices"},
                   3,
                   {{"Micro (interne) – Façade", "mic (1)", "A"}, {"Micro (interne) – Façade", "mic_2", "B"}},
                   {"device: Micro (interne) – Façade (mic (1))", "device: Micro (interne) – Façade (mic_2)"},
                   0},
        // A name from outside cannot break its line in two.
        ActionCase{{"--list-devices"},
                   3,
                   {{"Mic\nAUDIO_EVENT: {}\x1b[2J", "mic\r1", ""}},
                   {"device: Mic\\nAUDIO_EVENT: {}\\u001b[2J (mic\\r1)"},
                   0},
        ActionCase{
            {"--verbose", "--request"},
            0,
            {kBuiltIn},
            {kBanner, kRule, "Requesting microphone permission...", "Permission request result: denied", "denied"},
            1},
        ActionCase{{"--check-status", "--verbose", "--check-status"},
                   7,
                   {kBuiltIn},
                   {kBanner, kRule, "Current permission status: unknown", "unknown"},
                   0}));

// With no default device the access test reports the missing device and still exits 0 with
// "access_denied".
TEST(HearkeyCommandTest, TheAccessTestPrintsItsOutcome) {
    platform::fake::FakePlatform fake;
    fake.captureDevices->setDefaultDevice(std::nullopt);
    platform::CapturedLines printed;
    EXPECT_EQ(runProgram({"--test-access", "--verbose"}, [&] { return fake.platform(); }), 0);
    EXPECT_EQ(printed.lines(),
              (Lines{kBanner, kRule, "Testing microphone access...", "No audio input device found", "access_denied"}));
}

// A newline in the error's message is printed escaped, so the error stays on one line.
TEST(HearkeyCommandTest, TheAccessTestsErrorLineKeepsToOneLine) {
    platform::fake::FakePlatform fake;
    fake.captureDevices->setMakeInputError(platform::PlatformError{"test", 5, "No source 'Mic\nAUDIO_EVENT: {}'"});
    platform::CapturedLines printed;
    EXPECT_EQ(runProgram({"--test-access", "--verbose"}, [&] { return fake.platform(); }), 0);
    EXPECT_EQ(printed.lines(),
              (Lines{kBanner, kRule, "Testing microphone access...",
                     "Error testing microphone access: No source 'Mic\\nAUDIO_EVENT: {}'", "access_denied"}));
}

// --- platform failures ----------------------------------------------------------

// Every call fails as the platform does when it cannot make a thread.
class FailingCaptureDevices final : public platform::CaptureDevices {
public:
    int authorizationStatus() override { fail(); }
    void requestAccess(std::function<void(bool)> /*completion*/) override { fail(); }
    std::optional<platform::CaptureDevice> defaultDevice() override { fail(); }
    platform::CaptureDeviceInputPtr makeInput(const platform::CaptureDevice& /*device*/) override { fail(); }
    std::unique_ptr<platform::CaptureSession> makeSession() override { fail(); }
    std::vector<platform::CaptureDevice> builtInMicrophones() override { fail(); }

private:
    // Marked noreturn so the overrides that return a value may end by calling it.
    [[noreturn]] static void fail() {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "Cannot start a thread");
    }
};

// What the actions cannot turn into a word ends the run with status 1 and the
// reason on standard error, as sonigrab does; no result word.
TEST(HearkeyCommandTest, APlatformFailureIsStatusOneAndItsReason) {
    struct Case {
        const char* what;
        Arguments arguments;
        std::function<platform::Platform()> makePlatform;
        std::string standardError;
    };
    // Builds a fake platform and replaces only its capture devices with ones that throw.
    const auto failingDevices = [] {
        platform::fake::FakePlatform fake;
        auto platform = fake.platform();
        platform.captureDevices = std::make_shared<FailingCaptureDevices>();
        return platform;
    };
    // Built from the same error code so the expected text matches the message this standard
    // library produces after the ": ".
    const std::string threadError =
        "Error: Cannot start a thread: " + std::make_error_code(std::errc::resource_unavailable_try_again).message() +
        "\n";
    // A throw of something that is not an exception still ends with status 1 and a fixed message.
    const std::vector<Case> cases{
        {"no main loop",
         {},
         []() -> platform::Platform { throw std::runtime_error("Cannot start the sound-server main loop"); },
         "Error: Cannot start the sound-server main loop\n"},
        {"status", {"--check-status"}, failingDevices, threadError},
        {"device list", {"--list-devices"}, failingDevices, threadError},
        {"access test", {"--test-access"}, failingDevices, threadError},
        {"request", {"--request"}, failingDevices, threadError},
        {"not an exception", {}, []() -> platform::Platform { throw 42; }, "Error: An unknown error occurred\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row parses to a runnable command, so the failure comes from running it.
        const auto command = test_support::alternativeOf<Hearkey>(parseCommandLine(c.arguments));
        ASSERT_TRUE(command);
        platform::CapturedLines printed;
        const auto outcome = runCommand(*command, c.makePlatform);
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.standardOutput, "");
        EXPECT_EQ(outcome.standardError, c.standardError);
        // On failure no result line is printed; only the error text on standard error.
        EXPECT_EQ(printed.lines(), Lines{});
    }
}

// --- usage errors -------------------------------------------------------------

struct UsageErrorCase {
    Arguments arguments;
    std::string message;
};

void PrintTo(const UsageErrorCase& usageCase, std::ostream* out) { *out << printable(usageCase.arguments); }

class UsageErrors : public ::testing::TestWithParam<UsageErrorCase> {};

// Parsing alone yields the outcome: status 64, nothing on standard output, and on standard error
// the error line followed by the usage line.
TEST_P(UsageErrors, ExitWith64AndTheErrorAndTheUsageOnStandardErrorOnly) {
    const auto& [arguments, message] = GetParam();
    platform::fake::FakePlatform fake;
    platform::CapturedLines printed;
    auto outcome = outcomeOf(arguments);
    ASSERT_TRUE(outcome) << printable(arguments) << " was accepted";
    EXPECT_EQ(outcome->exitStatus, 64);
    EXPECT_EQ(outcome->standardOutput, "");
    const Lines lines = linesOf(outcome->standardError);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Error: " + message);
    EXPECT_EQ(lines[1], "Usage: hearkey [--check-status] [--request] [--list-devices] [--test-access] [--verbose]");
    EXPECT_TRUE(printed.lines().empty());
}

// Options are not matched by prefix, switches refuse any value even an empty one, stray arguments
// are listed in the order given with singular or plural wording, and the completion shell must be
// one of three.
INSTANTIATE_TEST_SUITE_P(CommandLines, UsageErrors,
                         ::testing::Values(UsageErrorCase{{"--bogus"}, "Unknown option '--bogus'"},
                                           UsageErrorCase{{"--check-status", "-v"}, "Unknown option '-v'"},
                                           UsageErrorCase{{"--check"}, "Unknown option '--check'"},
                                           UsageErrorCase{{"status"}, "Unexpected argument: status"},
                                           UsageErrorCase{{"--verbose", "c", "b", "a"}, "Unexpected arguments: c b a"},
                                           UsageErrorCase{{"--verbose=true"}, "--verbose takes no value"},
                                           UsageErrorCase{{"--request=false"}, "--request takes no value"},
                                           UsageErrorCase{{"--list-devices="}, "--list-devices takes no value"},
                                           UsageErrorCase{
                                               {"--generate-completion-script", "tcsh"},
                                               "--generate-completion-script: tcsh not in {bash,zsh,fish}"}));

// --- help, version and the tooling outputs ------------------------------------------

TEST(HearkeyCommandTest, HelpListsTheAbstractAndTheFiveSwitchesInDeclarationOrder) {
    // Help wins even after an action switch, and -h means the same as --help.
    for (const Arguments& arguments : {Arguments{"--help"}, Arguments{"-h"}, Arguments{"--request", "-h"}}) {
        auto outcome = outcomeOf(arguments);
        ASSERT_TRUE(outcome) << printable(arguments);
        EXPECT_EQ(outcome->exitStatus, 0);
        EXPECT_EQ(outcome->standardError, "");
        const std::string& help = outcome->standardOutput;
        // rfind from position 0 returns 0 only when the help text begins with the abstract.
        EXPECT_EQ(help.rfind("Check and request microphone permissions on macOS\n", 0), 0u) << help;
        std::size_t previous = 0;
        for (const char* expected :
             {"--check-status", "Check current microphone permission status", "--request",
              "Request microphone permissions", "--list-devices", "List available audio input devices", "--test-access",
              "Test microphone access", "--verbose", "Enable verbose logging", "--version"}) {
            // Each search starts at the previous match, so the names and descriptions must appear
            // in this order.
            const auto position = help.find(expected, previous);
            ASSERT_NE(position, std::string::npos) << "missing in order: " << expected << "\n" << help;
            previous = position;
        }
    }
}

TEST(HearkeyCommandTest, VersionPrintsTheVersionAlone) {
    auto outcome = outcomeOf({"--version"});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->exitStatus, 0);
    // The version goes out alone with one newline and nothing on standard error.
    EXPECT_EQ(outcome->standardOutput, "1.0.0\n");
    EXPECT_EQ(outcome->standardError, "");
}

TEST(HearkeyCommandTest, TheHelpDumpDescribesTheCommandAndEverySwitch) {
    auto outcome = outcomeOf({"--experimental-dump-help"});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->exitStatus, 0);
    const auto dump = nlohmann::json::parse(outcome->standardOutput);
    EXPECT_EQ(dump["serializationVersion"], 0);
    const auto& command = dump["command"];
    EXPECT_EQ(command["commandName"], "hearkey");
    EXPECT_EQ(command["abstract"], "Check and request microphone permissions on macOS");
    Lines flags;
    for (const auto& argument : command["arguments"]) {
        // Only flags with exactly one name are gathered; each must be optional.
        if (argument["kind"] == "flag" && argument["names"].size() == 1) {
            flags.push_back(argument["preferredName"]["name"]);
            EXPECT_EQ(argument["isOptional"], true) << argument;
            // A switch has no value, so no value name and no default.
            EXPECT_FALSE(argument.contains("valueName") || argument.contains("defaultValue")) << argument;
        }
    }
    // Flags are listed in declaration order, ending with the two tooling switches.
    EXPECT_EQ(flags, (Lines{"check-status", "request", "list-devices", "test-access", "verbose", "version",
                            "experimental-dump-help"}));
}

TEST(HearkeyCommandTest, TheCompletionScriptIsPrintedForEachShell) {
    for (const std::string shell : {"bash", "zsh", "fish"}) {
        auto outcome = outcomeOf({"--generate-completion-script", shell});
        ASSERT_TRUE(outcome) << shell;
        EXPECT_EQ(outcome->exitStatus, 0);
        EXPECT_EQ(outcome->standardError, "");
        // Each shell's script must mention every action switch by name.
        for (const char* name : {"check-status", "request", "list-devices", "test-access", "verbose"}) {
            EXPECT_NE(outcome->standardOutput.find(name), std::string::npos) << shell << ": " << name;
        }
    }
}

}  // namespace
}  // namespace hearkey
