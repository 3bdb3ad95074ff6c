/*
 * Tests parseCommandLine, which yields either a SonigrabKit command or a CommandLineOutcome
 * holding an exit status and standard output and error text, and runCommand, which carries out a
 * command against a Platform of service makers. Parameterised suites cover the parser. Refusals
 * give status 64, an error line and then the usage; other suites cover which error is reported
 * first, the accepted value forms, and the help and version output. The runCommand tests use
 * FakePlatform services and collect printed lines with CapturedLines, checking the verbose block,
 * the logger request, mode choice and the conversion of errors to status 1. The last groups start
 * the built program and stream fake microphone and system audio into a UnixSocketListener.
 */
#include "sonigrab/Main.hpp"

#include "fake/FakePlatform.hpp"
#include "platform/LineOutput.hpp"
#include "platform/PlatformError.hpp"
#include "platform/Task.hpp"
#include "support/ChildProcess.hpp"
#include "support/CommandLineText.hpp"
#include "support/TempDirectory.hpp"
#include "support/UnixSocketListener.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sonigrab {
namespace {

using Arguments = std::vector<std::string>;
using test_support::linesOf;
using test_support::printable;

// refusalLines treats an empty result as an accepted command line.
std::optional<CommandLineOutcome> outcomeOf(const Arguments& arguments) {
    return test_support::alternativeOf<CommandLineOutcome>(parseCommandLine(arguments));
}

// std::get_if yields a pointer only when the parse produced a command. Otherwise the refusal's
// standard error is recorded as a non-fatal failure, and nullopt lets callers stop with
// ASSERT_TRUE.
std::optional<SonigrabKit> commandOf(const Arguments& arguments) {
    auto parsed = parseCommandLine(arguments);
    if (auto* command = std::get_if<SonigrabKit>(&parsed)) {
        return *command;
    }
    ADD_FAILURE() << "refused: " << std::get<CommandLineOutcome>(parsed).standardError;
    return std::nullopt;
}

// A refused command line: status 64, nothing on standard output, and on
// standard error the error line followed by the usage; returns those lines.
std::vector<std::string> refusalLines(const Arguments& arguments) {
    // Returning no lines after a failure makes the callers' ASSERT_GE on two lines stop the test.
    auto outcome = outcomeOf(arguments);
    if (!outcome) {
        ADD_FAILURE() << printable(arguments) << " was accepted";
        return {};
    }
    EXPECT_EQ(outcome->exitStatus, 64);
    EXPECT_EQ(outcome->standardOutput, "");
    auto lines = linesOf(outcome->standardError);
    // rfind with position 0 is a starts-with test. The usage line is only checked when a second
    // line exists, and callers assert that it does.
    if (lines.size() >= 2) {
        EXPECT_EQ(lines[1].rfind("Usage: sonigrab --socket <socket>", 0), 0u) << lines[1];
    }
    return lines;
}

// --- usage errors -----------------------------------------------------------

struct UsageErrorCase {
    Arguments arguments;
    // Usually the offending option or value, so the message shows what was wrong rather than just
    // that something was.
    std::string mentioned;  // what the first line must name
};

// GoogleTest uses this overload to show the parameter in failure messages, so a failing case
// prints its arguments in readable form.
void PrintTo(const UsageErrorCase& usageCase, std::ostream* out) { *out << printable(usageCase.arguments); }

class UsageErrors : public ::testing::TestWithParam<UsageErrorCase> {};

TEST_P(UsageErrors, ExitWith64AndPrintTheErrorAndTheUsageOnStandardError) {
    const auto& [arguments, mentioned] = GetParam();
    // Lines printed through printLine are collected here, which proves that refusing a command
    // line prints nothing besides the returned outcome.
    platform::CapturedLines printed;
    const auto lines = refusalLines(arguments);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Error: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(mentioned), std::string::npos) << lines[0];
    EXPECT_TRUE(printed.lines().empty());
}

// The cases show that "--socket" alone lacks its value, that a number must be plain decimal, and
// that an overflowing value is refused by name. "16k", "1.6e4", "0x3E80" and the twenty-digit
// value are all named in the error. An empty value after "=" is quoted as '' and does not take the
// next argument. After "--source=", the word "both" becomes a stray argument.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, UsageErrors,
    ::testing::Values(UsageErrorCase{{}, "--socket"},
                      // The socket is required also in the modes that never open it.
                      UsageErrorCase{{"--check-permissions", "--source", "microphone"}, "--socket"},
                      UsageErrorCase{{"--monitor-mic-usage"}, "--socket"}, UsageErrorCase{{"--socket"}, "--socket"},
                      UsageErrorCase{{"--socket", "/tmp/s", "--duration"}, "--duration"},
                      UsageErrorCase{{"--socket", "/tmp/s", "--bogus"}, "--bogus"},
                      UsageErrorCase{{"--socket", "/tmp/s", "stray"}, "stray"},
                      UsageErrorCase{{"--socket", "/tmp/s", "-v"}, "-v"},
                      UsageErrorCase{{"--socket", "/tmp/s", "--verbose=false"}, "verbose"},
                      UsageErrorCase{{"--socket", "/tmp/s", "--duration", "abc"}, "abc"},
                      UsageErrorCase{{"--socket", "/tmp/s", "--duration", " 5"}, " 5"},
                      // Given but empty: a bad value, neither the default nor the next argument.
                      UsageErrorCase{{"--socket", "/tmp/s", "--duration", ""}, "--duration"},
                      UsageErrorCase{{"--socket", "/tmp/s", "--duration=", "--verbose"}, "''"},
                      UsageErrorCase{{"--socket", "/tmp/s", "--sample-rate="}, "''"},
                      UsageErrorCase{{"--socket", "/tmp/s", "--source=", "both"}, "both"},
                      UsageErrorCase{{"--socket", "/tmp/s", "--sample-rate", "16k"}, "16k"},
                      UsageErrorCase{{"--socket", "/tmp/s", "--sample-rate", "1.6e4"}, "1.6e4"},
                      UsageErrorCase{{"--socket", "/tmp/s", "--sample-rate", "0x3E80"}, "0x3E80"},
                      UsageErrorCase{{"--socket", "/tmp/s", "--sample-rate", "99999999999999999999"},
                                     "99999999999999999999"}));

// --- validation -------------------------------------------------------------

struct ValidationCase {
    Arguments arguments;
    // The expected first line without its "Error: " prefix.
    std::string message;
};

void PrintTo(const ValidationCase& validationCase, std::ostream* out) { *out << printable(validationCase.arguments); }

class ValidationFailures : public ::testing::TestWithParam<ValidationCase> {};

// The second case has a bad duration, sample rate and source at once, and only the duration
// message appears. The case with sample rate 1234 and source x shows the sample rate is checked
// before the source.
TEST_P(ValidationFailures, ReportOnlyTheFirstFailingCheckWithStatus64) {
    const auto& [arguments, message] = GetParam();
    const auto lines = refusalLines(arguments);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Error: " + message);
}

// A whole-number duration is printed with one decimal, so -1 shows as -1.0, while -0.25 keeps its
// digits.
const std::string kDurationMinusOne = "Duration must be non-negative (got -1.0)";
const std::string kSampleRates = "Sample rate must be one of: 8000, 16000, 22050, 44100, 48000";
const std::string kSources = "Source must be one of: system, microphone, both";

// nan and -inf fail the non-negative check and are printed as given. The "--monitor-mic-usage" and
// "--check-permissions" cases show that validation runs in every mode.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ValidationFailures,
    ::testing::Values(
        ValidationCase{{"--socket=/tmp/s", "--duration=-2"}, "Duration must be non-negative (got -2.0)"},
        ValidationCase{{"--duration=-1", "--sample-rate", "1234", "--source", "x", "--socket", "/tmp/s"},
                       kDurationMinusOne},
        ValidationCase{{"--socket", "/tmp/s", "--duration", "-1"}, kDurationMinusOne},
        ValidationCase{{"--socket", "/tmp/s", "--duration", "-0.25"}, "Duration must be non-negative (got -0.25)"},
        ValidationCase{{"--socket", "/tmp/s", "--duration", "nan"}, "Duration must be non-negative (got nan)"},
        ValidationCase{{"--socket", "/tmp/s", "--duration", "-inf"}, "Duration must be non-negative (got -inf)"},
        ValidationCase{{"--socket", "/tmp/s", "--sample-rate", "1234", "--source", "x"}, kSampleRates},
        ValidationCase{{"--socket", "/tmp/s", "--sample-rate", "-16000"}, kSampleRates},
        ValidationCase{{"--monitor-mic-usage", "--socket", "/tmp/s", "--sample-rate", "44101"}, kSampleRates},
        ValidationCase{{"--socket", "/tmp/s", "--source", "mic"}, kSources},
        ValidationCase{{"--socket", "/tmp/s", "--source", ""}, kSources},
        ValidationCase{{"--socket", "/tmp/s", "--check-permissions", "--source", "speakers"}, kSources}));

// What is wrong comes first, in the order given: an unknown option or a stray
// argument before a missing --socket; a switch given a value.
class UsageErrorMessages : public ::testing::TestWithParam<ValidationCase> {};

// The first line must match exactly, and the usage must still follow it, as refusalLines checks.
TEST_P(UsageErrorMessages, NameWhatIsWrong) {
    const auto& [arguments, message] = GetParam();
    const auto lines = refusalLines(arguments);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Error: " + message);
}

// These cases show several rules. "--sock" is not taken as an abbreviation, with or without "=".
// An unknown option wins over a missing socket value. One leftover argument gives the singular
// "Unexpected argument", several give the plural. After "--" an option name is a plain argument.
// In the shown case an option following a stray argument is listed among the stray arguments. The
// last case shows that the first problem in argument order is the one reported.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, UsageErrorMessages,
    ::testing::Values(
        ValidationCase{{"--bogus"}, "Unknown option '--bogus'"},
        ValidationCase{{"--sock", "/tmp/x"}, "Unknown option '--sock'"},
        ValidationCase{{"--sock=/tmp/x"}, "Unknown option '--sock'"},
        ValidationCase{{"--check-permissions", "--bogus", "--socket"}, "Unknown option '--bogus'"},
        ValidationCase{{"--socket", "/tmp/s", "a", "b", "c"}, "Unexpected arguments: a b c"},
        ValidationCase{{"stray", "--bogus"}, "Unexpected arguments: stray --bogus"},
        ValidationCase{{"--socket", "/tmp/s", "--", "--verbose"}, "Unexpected argument: --verbose"},
        ValidationCase{{"--socket", "/tmp/s", "--verbose=true"}, "--verbose takes no value"},
        ValidationCase{{"--verbose=false", "--socket", "/tmp/s"}, "--verbose takes no value"},
        ValidationCase{{"--socket", "/tmp/s", "--check-permissions=1"}, "--check-permissions takes no value"},
        ValidationCase{{"--monitor-mic-usage=", "--socket", "/tmp/s"}, "--monitor-mic-usage takes no value"},
        ValidationCase{{"--verbose=true"}, "--verbose takes no value"},
        ValidationCase{{"--bogus", "--verbose=true", "--socket", "/tmp/s"}, "Unknown option '--bogus'"}));

// --- accepted command lines ---------------------------------------------------

struct AcceptedCase {
    Arguments arguments;
    SonigrabKit expected;
};

// The defaults match what the first accepted case expects from a bare "--socket": source system,
// duration 0, sample rate 16000 and every switch off.
SonigrabKit expectedCommand(std::string socket, std::string source = "system", double duration = 0,
                            std::int64_t sampleRate = 16000, bool verbose = false, bool checkPermissions = false,
                            bool monitorMicUsage = false) {
    SonigrabKit command;
    command.socket = std::move(socket);
    command.source = std::move(source);
    command.duration = duration;
    command.sampleRate = sampleRate;
    command.verbose = verbose;
    command.checkPermissions = checkPermissions;
    command.monitorMicUsage = monitorMicUsage;
    return command;
}

void PrintTo(const AcceptedCase& acceptedCase, std::ostream* out) { *out << printable(acceptedCase.arguments); }

class AcceptedCommandLines : public ::testing::TestWithParam<AcceptedCase> {};

// Fields are compared one by one, so each mismatch is reported on its own line.
TEST_P(AcceptedCommandLines, FillTheCommandWithLowerCasedSource) {
    const auto& [arguments, expected] = GetParam();
    auto command = commandOf(arguments);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->socket, expected.socket);
    EXPECT_EQ(command->source, expected.source);
    // NaN never equals itself, so it is matched with isnan rather than EXPECT_EQ.
    if (std::isnan(expected.duration)) {
        EXPECT_TRUE(std::isnan(command->duration));
    } else {
        EXPECT_EQ(command->duration, expected.duration);
        // -0.0 == 0.0 holds, so signbit is what tells the "-0" case apart from a plain zero.
        EXPECT_EQ(std::signbit(command->duration), std::signbit(expected.duration));
    }
    EXPECT_EQ(command->sampleRate, expected.sampleRate);
    EXPECT_EQ(command->verbose, expected.verbose);
    EXPECT_EQ(command->checkPermissions, expected.checkPermissions);
    EXPECT_EQ(command->monitorMicUsage, expected.monitorMicUsage);
}

// "--source=BOTH" and "Microphone" come back lower-cased. The case "--socket=" shows an empty
// socket path passes parsing, since nothing here checks its content.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, AcceptedCommandLines,
    ::testing::Values(
        AcceptedCase{{"--socket", "/tmp/s"}, expectedCommand("/tmp/s")},
        AcceptedCase{{"--socket=/tmp/s", "--source=BOTH", "--duration=2.5", "--sample-rate=44100", "--verbose",
                      "--check-permissions", "--monitor-mic-usage"},
                     expectedCommand("/tmp/s", "both", 2.5, 44100, true, true, true)},
        AcceptedCase{{"--source", "Microphone", "--socket", "/tmp/s", "--duration", "30"},
                     expectedCommand("/tmp/s", "microphone", 30)},
        // Zero is allowed whatever its sign.
        AcceptedCase{{"--socket", "/tmp/s", "--duration", "-0"}, expectedCommand("/tmp/s", "system", -0.0)},
        AcceptedCase{{"--socket", "/tmp/s", "--duration", "inf"},
                     expectedCommand("/tmp/s", "system", std::numeric_limits<double>::infinity())},
        // Decimal, not octal.
        AcceptedCase{{"--socket", "/tmp/s", "--sample-rate", "016000"}, expectedCommand("/tmp/s")},
        AcceptedCase{{"--socket", "/tmp/s", "--sample-rate", "+8000"}, expectedCommand("/tmp/s", "system", 0, 8000)},
        // Only the first equals sign separates the value.
        AcceptedCase{{"--socket=/tmp/a=b"}, expectedCommand("/tmp/a=b")},
        AcceptedCase{{"--socket=", "--verbose"}, expectedCommand("", "system", 0, 16000, true)},
        // A value is whatever follows its option, even when it looks like a switch with a value.
        AcceptedCase{{"--socket", "--verbose=true"}, expectedCommand("--verbose=true")},
        // A repeated option keeps its last value.
        AcceptedCase{{"--socket", "/tmp/a", "--socket", "/tmp/b", "--source", "system", "--source", "both"},
                     expectedCommand("/tmp/b", "both")}));

// --- help and version -----------------------------------------------------------

TEST(MainTest, VersionPrintsTheVersionAloneAndExitsWithZero) {
    // --version is answered even after a full command line, and only the version goes to standard
    // output.
    for (const Arguments& arguments : {Arguments{"--version"}, Arguments{"--socket", "/tmp/s", "--version"}}) {
        auto outcome = outcomeOf(arguments);
        ASSERT_TRUE(outcome) << printable(arguments);
        EXPECT_EQ(outcome->exitStatus, 0);
        EXPECT_EQ(outcome->standardOutput, "2.0.0\n");
        EXPECT_EQ(outcome->standardError, "");
    }
}

TEST(MainTest, HelpShowsTheAbstractEveryOptionAndItsHelpText) {
    // -h is the short form, and it also wins over a given --socket.
    for (const Arguments& arguments : {Arguments{"--help"}, Arguments{"-h"}, Arguments{"--socket", "/tmp/s", "-h"}}) {
        auto outcome = outcomeOf(arguments);
        ASSERT_TRUE(outcome) << printable(arguments);
        EXPECT_EQ(outcome->exitStatus, 0);
        EXPECT_EQ(outcome->standardError, "");
        const std::string& help = outcome->standardOutput;
        for (const char* expected :
             {"Stream audio (microphone/system/both) to Unix socket (16kHz Int16 PCM)", "--socket <socket>",
              "Unix socket path for streaming audio", "--source <source>",
              "Audio source: 'system', 'microphone', or 'both'", "--duration <duration>",
              "Recording duration in seconds (0 for indefinite)", "--sample-rate <sample-rate>",
              "Sample rate for audio (default: 16000)", "--verbose", "Enable verbose logging", "--check-permissions",
              "Check permission status without recording", "--monitor-mic-usage",
              "Monitor microphone usage by other applications", "--version"}) {
            // On failure the whole help text is printed along with the missing piece.
            EXPECT_NE(help.find(expected), std::string::npos) << "missing: " << expected << "\n" << help;
        }
    }
}

// --- run() ----------------------------------------------------------------------

class NullLogger : public platform::Logger {
public:
    // Discards every error message so the tests print nothing from logging.
    void error(const std::string&) override {}
};

// The fake services, with a logger maker that records what it was asked for.
struct RecordingPlatform {
    // The mutex guards the list because the logger maker may be called from threads other than the
    // test's.
    struct Requests {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> loggers;
    };
    // Held by shared_ptr so the lambda stored in platform.makeLogger keeps the list alive by its
    // own copy.
    std::shared_ptr<Requests> requests = std::make_shared<Requests>();
    platform::fake::FakePlatform fakes;
    // fakes is declared before platform, so it is already built when platform copies its makers.
    platform::Platform platform = fakes.platform();

    RecordingPlatform() {
        // Only makeLogger is replaced; every other service stays the fake one. Each request is
        // recorded as a subsystem and category pair.
        platform.makeLogger = [requests = requests](const std::string& subsystem, const std::string& category) {
            std::lock_guard lock(requests->mutex);
            requests->loggers.emplace_back(subsystem, category);
            return std::make_shared<NullLogger>();
        };
    }
};

struct RunResult {
    CommandLineOutcome outcome;
    std::vector<std::string> lines;
};

// A refused parse returns an empty result, since commandOf has already recorded the failure.
// CapturedLines is created before runCommand so every line the run prints is collected rather than
// written.
RunResult runWithArguments(const Arguments& arguments, const platform::Platform& platform) {
    auto command = commandOf(arguments);
    if (!command) {
        return {};
    }
    platform::CapturedLines printed;
    RunResult result;
    result.outcome = runCommand(*command, platform);
    result.lines = printed.lines();
    return result;
}

struct VerboseCase {
    Arguments extraArguments;
    // The verbose block's duration line, which differs by case.
    std::string durationLine;
    std::string sampleRateLine;
};

void PrintTo(const VerboseCase& verboseCase, std::ostream* out) { *out << printable(verboseCase.extraArguments); }

class VerboseConfiguration : public ::testing::TestWithParam<VerboseCase> {};

TEST_P(VerboseConfiguration, PrintsTheEightLineBlockFirst) {
    const auto& [extra, durationLine, sampleRateLine] = GetParam();
    // "MICROPHONE" is given in capitals so the block also shows the lower-cased source.
    Arguments arguments{"--socket", "/tmp/host.sock", "--source", "MICROPHONE", "--verbose"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    RecordingPlatform recording;
    auto result = runWithArguments(arguments, recording.platform);

    const std::vector<std::string> block{"[SonigrabKit] Starting audio capture",
                                         "[SonigrabKit] Version: 2.0.0",
                                         "[SonigrabKit] Configuration:",
                                         "  - Source: microphone",
                                         "  - Socket: /tmp/host.sock",
                                         durationLine,
                                         sampleRateLine,
                                         "  - Verbose: true"};
    ASSERT_GE(result.lines.size(), block.size());
    // Only the first eight lines are compared, because the mode that follows prints more.
    EXPECT_EQ(std::vector<std::string>(result.lines.begin(), result.lines.begin() + block.size()), block);
}

// A zero or missing duration shows as indefinite. 2.5 prints as "2.5s" and 30 as "30.0s", so whole
// numbers get one decimal.
INSTANTIATE_TEST_SUITE_P(
    Durations, VerboseConfiguration,
    ::testing::Values(
        VerboseCase{{}, "  - Duration: indefinite", "  - Sample Rate: 16000 Hz"},
        VerboseCase{{"--duration", "0"}, "  - Duration: indefinite", "  - Sample Rate: 16000 Hz"},
        VerboseCase{{"--duration", "2.5"}, "  - Duration: 2.5s", "  - Sample Rate: 16000 Hz"},
        VerboseCase{{"--duration=30", "--sample-rate", "44100"}, "  - Duration: 30.0s", "  - Sample Rate: 44100 Hz"}));

TEST(MainTest, RunMakesOneLoggerWithTheToolsSubsystemAndCategory) {
    RecordingPlatform recording;
    // The permission-check mode is used because it ends quickly without a socket.
    runWithArguments({"--socket", "/tmp/s", "--check-permissions"}, recording.platform);

    // Locked because the logger maker may have run on another thread.
    std::lock_guard lock(recording.requests->mutex);
    ASSERT_EQ(recording.requests->loggers.size(), 1u);
    EXPECT_EQ(recording.requests->loggers[0].first, std::string(kLogSubsystem));
    // The subsystem must contain a dot, besides matching kLogSubsystem.
    EXPECT_NE(recording.requests->loggers[0].first.find('.'), std::string::npos);
    EXPECT_EQ(recording.requests->loggers[0].second, "Sonigrab");
}

// Which mode runs shows in its verbose line and in the error of the mode's body.
struct ModeCase {
    Arguments arguments;
    // Lines after the eight-line verbose block, in order.
    std::vector<std::string> linesAfterBlock;
    // Empty means the run succeeds with status 0. Otherwise the standard error must be "Error: "
    // followed by this text and a newline, with status 1.
    std::string error;
};

void PrintTo(const ModeCase& modeCase, std::ostream* out) { *out << printable(modeCase.arguments); }

class ModeSelection : public ::testing::TestWithParam<ModeCase> {};

// The mode arguments come after "--socket /tmp/s", so the cases that give "--socket" again show
// the last value winning.
TEST_P(ModeSelection, PicksPermissionsThenMonitorThenCapture) {
    const auto& [modeArguments, linesAfterBlock, error] = GetParam();
    Arguments arguments{"--socket", "/tmp/s", "--verbose"};
    arguments.insert(arguments.end(), modeArguments.begin(), modeArguments.end());
    RecordingPlatform recording;
    auto result = runWithArguments(arguments, recording.platform);

    ASSERT_GE(result.lines.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(result.lines.begin() + 8, result.lines.end()), linesAfterBlock);
    EXPECT_EQ(result.outcome.exitStatus, error.empty() ? 0 : 1);
    EXPECT_EQ(result.outcome.standardOutput, "");
    EXPECT_EQ(result.outcome.standardError, error.empty() ? "" : "Error: " + error + "\n");
}

// The first case gives both mode switches and gets the permission check. The socket cases fail on
// the ".." path only after the writer line is printed. With "Both" the dual-capture line comes
// first.
INSTANTIATE_TEST_SUITE_P(Modes, ModeSelection,
                         ::testing::Values(
                             // The monitor mode never returns; the end-to-end tests run it.
                             ModeCase{{"--monitor-mic-usage", "--check-permissions", "--source", "BOTH"},
                                      {"[SonigrabKit] Checking permissions for: both",
                                       "[PermissionChecker] Checking permission for source: both",
                                       "[PermissionChecker] Checking screen recording permission",
                                       "[PermissionChecker] Screen recording permission: granted (preflight check)",
                                       "granted"},
                                      ""},
                             ModeCase{{"--socket", "/tmp/../s"},
                                      {"[SonigrabKit] Creating mono socket writer (1 channel)"},
                                      "Path traversal not allowed"},
                             ModeCase{{"--socket", "/tmp/../s", "--source", "Both"},
                                      {"[SonigrabKit] Starting dual capture mode (microphone + system)",
                                       "[SonigrabKit] Creating mono socket writer (1 channel, mic+sys summed)"},
                                      "Path traversal not allowed"}));

TEST(MainTest, WithoutVerboseRunPrintsNothingOfItsOwn) {
    RecordingPlatform recording;
    // Status 1 with no printed lines shows that the failure reaches only the outcome's standard
    // error.
    for (const Arguments& arguments : {Arguments{"--socket", "/tmp/../s", "--source", "both", "--duration", "5"}}) {
        auto result = runWithArguments(arguments, recording.platform);
        // The message after << is built only when the check fails, when lines is non-empty, so
        // front() then has an element.
        EXPECT_TRUE(result.lines.empty()) << printable(arguments) << ": " << result.lines.front();
        EXPECT_EQ(result.outcome.exitStatus, 1);
    }
}

// Whatever the word, it is the whole output and the run ends with status 0.
TEST(MainTest, PermissionCheckWithoutVerbosePrintsTheWordAlone) {
    struct Case {
        const char* source;
        int microphoneStatus;
        bool preflight;
        std::string word;
    };
    // The third case denies the microphone but still expects granted, because for the system
    // source the word follows the screen-capture preflight answer.
    const std::vector<Case> cases{
        {"microphone", platform::authorization::denied, true, "denied"},
        {"microphone", 7, false, "unknown"},
        {"system", platform::authorization::denied, true, "granted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        RecordingPlatform recording;
        // The fake answers are set before the run, since the permission check reads them while
        // running.
        recording.fakes.captureDevices->setAuthorizationStatus(c.microphoneStatus);
        recording.fakes.screenCapture->setPreflightAnswer(c.preflight);
        auto result =
            runWithArguments({"--socket", "/tmp/s", "--check-permissions", "--source", c.source}, recording.platform);
        EXPECT_EQ(result.lines, std::vector<std::string>{c.word});
        EXPECT_EQ(result.outcome.exitStatus, 0);
        EXPECT_EQ(result.outcome.standardError, "");
    }
}

// Whatever leaves run() ends the program with status 1 and its description.
TEST(MainTest, AnErrorLeavingRunBecomesStatusOneWithItsDescription) {
    struct Case {
        std::function<void()> fail;
        std::string standardError;
    };
    // PlatformException gives its description, runtime_error gives its what() text, and any other
    // thrown value gives the fixed unknown-error text.
    const std::vector<Case> cases{
        {[] {
             throw platform::PlatformException({"org.example.log", 5, "The log is not available"});
         },
         "Error: The log is not available\n"},
        {[] { throw std::runtime_error("Socket path too long"); }, "Error: Socket path too long\n"},
        {[] { throw 42; }, "Error: An unknown error occurred\n"},
    };
    for (const auto& failure : cases) {
        // A default Platform with only makeLogger set. Since run asks for a logger, the throw
        // leaves run from there.
        platform::Platform platform;
        platform.makeLogger = [&failure](const std::string&, const std::string&) -> platform::LoggerPtr {
            failure.fail();
            return std::make_shared<NullLogger>();
        };
        // Parsed freshly for each case, so no outcome carries over between cases.
        auto command = commandOf({"--socket", "/tmp/s", "--check-permissions"});
        ASSERT_TRUE(command);
        auto outcome = runCommand(*command, platform);
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.standardOutput, "");
        EXPECT_EQ(outcome.standardError, failure.standardError);
    }
}

// --- the built program ------------------------------------------------------------

// The program's own plumbing: statuses and which stream each text goes to.
TEST(MainTest, TheBuiltProgramExitsWithTheStatusesOfItsCommandLine) {
    // The test is skipped rather than failed when the program was not built next to the test
    // binary.
    const std::string program = test_support::executableFolder() + "/sonigrab";
    if (!std::filesystem::exists(program)) {
        GTEST_SKIP() << program << " is not built";
    }
    // No listener is ever started on this path, so a run that reaches the connection step fails
    // there.
    const std::string nobodyListens =
        (std::filesystem::temp_directory_path() / "sonigrab-main-test-no-listener.sock").string();

    auto version = test_support::runToCompletion(program, {"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.standardOutput, "2.0.0\n");
    EXPECT_EQ(version.standardError, "");

    // Without --socket the parse refuses with 64 even though "mic" is also wrong.
    auto usage = test_support::runToCompletion(program, {"--source", "mic", "--verbose"});
    EXPECT_EQ(usage.exitStatus, 64);
    EXPECT_EQ(usage.standardOutput, "");
    EXPECT_EQ(usage.standardError.rfind("Error: ", 0), 0u) << usage.standardError;

    // The bad source is refused by validation with 64 before any connection is tried on the socket
    // path.
    auto invalid = test_support::runToCompletion(program, {"--socket", nobodyListens, "--source", "mic", "--verbose"});
    EXPECT_EQ(invalid.exitStatus, 64);
    EXPECT_EQ(invalid.standardOutput, "");
    EXPECT_EQ(invalid.standardError.rfind("Error: " + kSources + "\n", 0), 0u) << invalid.standardError;

    // Without --verbose the failed connection yields exactly one error line and nothing on
    // standard output.
    auto failed = test_support::runToCompletion(program, {"--socket", nobodyListens, "--source", "microphone"});
    EXPECT_EQ(failed.exitStatus, 1);
    EXPECT_EQ(failed.standardOutput, "");
    auto errorLines = linesOf(failed.standardError);
    ASSERT_EQ(errorLines.size(), 1u) << failed.standardError;
    EXPECT_EQ(errorLines[0].rfind("Error: ", 0), 0u) << errorLines[0];
}

// --- microphone runs -------------------------------------------------------

class MicrophoneRun : public ::testing::Test {
protected:
    // Extra arguments go after the fixed socket and source pair.
    RunResult runMicrophone(Arguments extra = {}) {
        Arguments arguments{"--socket", listener.path(), "--source", "microphone"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return runWithArguments(arguments, fake.platform());
    }

    platform::fake::FakePlatform fake;
    // Declared before listener, which is built from directory.file. Members are destroyed in
    // reverse order, so the listener closes before the directory goes.
    test_support::TempDirectory directory;
    test_support::UnixSocketListener listener{directory.file("host.sock")};
};

TEST_F(MicrophoneRun, StreamsUntilItsDurationThenClosesTheSocket) {
    fake.audioEngines->setDefaultSettings({.sampleRate = 16000, .channels = 1});
    // The feeder waits until the capture's engine runs, then pushes 1600-frame buffers with every
    // sample at 0.25 every 20 ms. It stops when cancelled or when the engine stops.
    platform::Task<void> feeder([this](std::stop_token token) {
        ASSERT_TRUE(platform::fake::waitUntil([&] {
            auto engine = fake.audioEngines->lastEngine();
            return engine && engine->isRunning();
        }));
        auto engine = fake.audioEngines->lastEngine();
        while (!token.stop_requested() && engine->isRunning()) {
            engine->pushAndWait(engine->makeInputBuffer(1600, [](auto, auto) { return 0.25f; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto result = runMicrophone({"--duration", "0.5"});
    // The run has returned once its 0.5 s duration ends, so the feeder is cancelled and its result
    // collected before the checks.
    feeder.cancel();
    feeder.value();

    EXPECT_EQ(result.outcome.exitStatus, 0) << result.outcome.standardError;
    EXPECT_EQ(result.lines, std::vector<std::string>{R"({"event":"mic_started"})"});
    ASSERT_TRUE(listener.waitForEndOfStream());
    // More than one buffer's 1600 samples must reach the host over half a second of feeding.
    EXPECT_GT(listener.samples().size(), 1600u);
}

TEST_F(MicrophoneRun, FailedStartEndsWithItsErrorAndNoEvent) {
    // With microphone access denied the start fails, so the run must end with the denial message.
    fake.captureDevices->setAuthorizationStatus(platform::authorization::denied);
    auto result = runMicrophone();
    EXPECT_EQ(result.outcome.exitStatus, 1);
    EXPECT_EQ(result.outcome.standardError, "Error: Audio recording permission denied\n");
    EXPECT_TRUE(result.lines.empty());
    // The writer was released with the run: the host sees the end of the stream.
    EXPECT_TRUE(listener.waitForEndOfStream());
    EXPECT_TRUE(listener.bytes().empty());
}

TEST_F(MicrophoneRun, VerboseRunConnectsBeforeItStartsTheCapture) {
    auto result = runMicrophone({"--verbose", "--duration", "0.1"});
    EXPECT_EQ(result.outcome.exitStatus, 0) << result.outcome.standardError;
    // Returns lines.size() for a missing line, so a missing line compares as last.
    auto position = [&](const std::string& line) {
        return std::find(result.lines.begin(), result.lines.end(), line) - result.lines.begin();
    };
    const auto writer = position("[SonigrabKit] Creating mono socket writer (1 channel)");
    const auto connected = position("[SocketWriter] Connected to socket: " + listener.path());
    const auto capture = position("[SonigrabKit] Starting microphone-only capture");
    // Index 8 is the first line after the verbose block.
    EXPECT_EQ(writer, 8);
    EXPECT_LT(writer, connected);
    EXPECT_LT(connected, capture);
    EXPECT_LT(capture, position(R"({"event":"mic_started"})"));
    // Fails when the capture line is missing, since position then equals the size.
    EXPECT_LT(capture, static_cast<long>(result.lines.size()));
}

TEST_F(MicrophoneRun, NoListenerEndsBeforeAnyCaptureExists) {
    // Connecting comes first, so with no listener no engine is made and no authorization is asked.
    auto result =
        runWithArguments({"--socket", directory.file("nobody.sock"), "--source", "microphone"}, fake.platform());
    EXPECT_EQ(result.outcome.exitStatus, 1);
    EXPECT_EQ(result.outcome.standardError,
              "Error: Failed to connect to " + directory.file("nobody.sock") + ": No such file or directory\n");
    EXPECT_EQ(fake.audioEngines->makeCalls(), 0);
    EXPECT_EQ(fake.captureDevices->calls().authorizationStatus, 0);
}

// --- system-audio runs ------------------------------------------------------

class SystemRun : public ::testing::Test {
protected:
    RunResult runSystem(Arguments extra = {}) {
        Arguments arguments{"--socket", listener.path(), "--source", "system"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return runWithArguments(arguments, fake.platform());
    }

    platform::fake::FakePlatform fake;
    test_support::TempDirectory directory;
    test_support::UnixSocketListener listener{directory.file("host.sock")};
};

TEST_F(SystemRun, StreamsUntilItsDurationThenClosesTheSocket) {
    platform::Task<void> feeder([this](std::stop_token token) {
        ASSERT_TRUE(platform::fake::waitUntil([&] {
            auto stream = fake.screenCapture->lastStream();
            return stream && stream->isCapturing();
        }));
        auto stream = fake.screenCapture->lastStream();
        // Each delivery carries 4800 samples of 0.25, sent every 20 ms until the stream stops
        // capturing or the feeder is cancelled.
        const auto block = platform::fake::makeAudioSampleBuffer({std::vector<float>(4800, 0.25f)});
        while (!token.stop_requested() && stream->isCapturing()) {
            stream->deliver(block);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto result = runSystem({"--duration", "0.5"});
    feeder.cancel();
    feeder.value();

    EXPECT_EQ(result.outcome.exitStatus, 0) << result.outcome.standardError;
    EXPECT_EQ(result.lines, std::vector<std::string>{R"({"event":"sys_started"})"});
    ASSERT_TRUE(listener.waitForEndOfStream());
    EXPECT_GT(listener.samples().size(), 1600u);
    // The fake system records each version check, and the run's checks must match this sequence
    // exactly.
    EXPECT_EQ(fake.system->checks(), (std::vector<std::pair<int, int>>{{12, 3}, {13, 0}}));
}

TEST_F(SystemRun, FailedStartEndsWithItsErrorAndNoEvent) {
    // The fake content query answers with the user-declined error, which must surface as the
    // permission-denied message.
    fake.screenCapture->setContentAnswer(platform::fake::FakeScreenCapture::userDeclinedError());
    auto result = runSystem();
    EXPECT_EQ(result.outcome.exitStatus, 1);
    EXPECT_EQ(result.outcome.standardError, "Error: Audio recording permission denied\n");
    EXPECT_TRUE(result.lines.empty());
    EXPECT_TRUE(listener.waitForEndOfStream());
    EXPECT_TRUE(listener.bytes().empty());
}

TEST_F(SystemRun, OldSystemClosesTheConnectionWithoutData) {
    // With this version the run connects, fails before any content query, and closes the
    // connection without sending data.
    fake.system->setVersion(12, 2);
    auto result = runSystem({"--verbose"});
    EXPECT_EQ(result.outcome.exitStatus, 1);
    EXPECT_EQ(result.outcome.standardError, "Error: Unsupported system version\n");
    EXPECT_TRUE(listener.waitForConnection());
    EXPECT_TRUE(listener.waitForEndOfStream());
    EXPECT_TRUE(listener.bytes().empty());
    EXPECT_EQ(fake.screenCapture->contentQueries(), 0);
    // The capture line is never printed, so the version check ends the run before capture starts.
    EXPECT_EQ(std::find(result.lines.begin(), result.lines.end(),
                        "[SonigrabKit] Starting system audio capture (ScreenCaptureKit)"),
              result.lines.end());
}

TEST_F(SystemRun, VerboseRunConnectsBeforeItStartsTheCapture) {
    auto result = runSystem({"--verbose", "--duration", "0.1"});
    EXPECT_EQ(result.outcome.exitStatus, 0) << result.outcome.standardError;
    auto position = [&](const std::string& line) {
        return std::find(result.lines.begin(), result.lines.end(), line) - result.lines.begin();
    };
    const auto writer = position("[SonigrabKit] Creating mono socket writer (1 channel)");
    const auto connected = position("[SocketWriter] Connected to socket: " + listener.path());
    const auto capture = position("[SonigrabKit] Starting system audio capture (ScreenCaptureKit)");
    EXPECT_EQ(writer, 8);
    EXPECT_LT(writer, connected);
    EXPECT_LT(connected, capture);
    EXPECT_LT(capture, position(R"({"event":"sys_started"})"));
    EXPECT_LT(capture, static_cast<long>(result.lines.size()));
}

TEST_F(SystemRun, NoListenerEndsBeforeAnyCaptureExists) {
    // No --source is given, so the default system source runs. It fails on connecting before any
    // version check or content query.
    auto result = runWithArguments({"--socket", directory.file("nobody.sock")}, fake.platform());
    EXPECT_EQ(result.outcome.exitStatus, 1);
    EXPECT_EQ(result.outcome.standardError,
              "Error: Failed to connect to " + directory.file("nobody.sock") + ": No such file or directory\n");
    EXPECT_TRUE(fake.system->checks().empty());
    EXPECT_EQ(fake.screenCapture->contentQueries(), 0);
}

}  // namespace
}  // namespace sonigrab
