/*
 * Tests CommandLine, which binds declared options to fields and parses an argument list. parse
 * gives no outcome when the program should go on with the fields filled in, and otherwise an
 * outcome holding an exit status and the standard output and error text to print; usage errors
 * exit with 64. Beside its declared options the demo's command line offers --help (-h), --version,
 * --generate-completion-script, which falls back to the shell that SHELL names, and
 * --experimental-dump-help, which prints the declaration as JSON. ShellVariable sets SHELL for one
 * test and restores it afterwards.
 */
#include "commandline/CommandLine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace commandline {
namespace {

using nlohmann::json;

// A command line declared the way the programs declare theirs.
struct DemoCommand {
    // Bound to --socket, which is required.
    std::string socket;
    // The initial value also serves as the default that --source reports in the help dump.
    std::string source = "system";
    bool verbose = false;
    // Name, abstract and version of the command line.
    CommandLine commandLine{{"demo", "A demo tool", "3.1.4"}};

    DemoCommand() {
        // required() shows up as isOptional false in the dump and as an unbracketed option in the
        // usage line.
        commandLine.addOption("--socket", socket, "Socket path", "<socket>")->required();
        commandLine.addOption("--source", source, "Audio source", "<source>")->default_str(source);
        commandLine.addSwitch("--verbose", verbose, "Enable verbose logging");
    }
};

// Expects a successful exit with nothing on standard error and parses standard output as JSON; a
// missing outcome fails the test and yields an empty value.
json dumpOf(DemoCommand& demo, const std::vector<std::string>& arguments) {
    const auto outcome = demo.commandLine.parse(arguments);
    EXPECT_TRUE(outcome);
    if (!outcome) {
        return {};
    }
    EXPECT_EQ(outcome->exitStatus, 0);
    EXPECT_EQ(outcome->standardError, "");
    return json::parse(outcome->standardOutput);
}

TEST(CommandLineTest, TheHelpDumpDescribesEveryDeclaredOption) {
    DemoCommand demo;
    // Other arguments, even a missing required option, do not stop the dump.
    const json dump = dumpOf(demo, {"--verbose", "--experimental-dump-help", "--bogus"});
    // The declared options sit between --help and the three other added options; the value names
    // drop the angle brackets of <socket> and <source>, and only --source, given default_str, has
    // a defaultValue.
    const json expected = json::parse(R"json({"serializationVersion": 0, "command": {
      "commandName": "demo", "abstract": "A demo tool", "arguments": [
        {"kind": "flag", "shouldDisplay": true, "isOptional": true, "isRepeating": false,
         "names": [{"kind": "short", "name": "h"}, {"kind": "long", "name": "help"}],
         "preferredName": {"kind": "long", "name": "help"}, "abstract": "Print this help message and exit"},
        {"kind": "option", "shouldDisplay": true, "isOptional": false, "isRepeating": false,
         "names": [{"kind": "long", "name": "socket"}], "preferredName": {"kind": "long", "name": "socket"},
         "valueName": "socket", "abstract": "Socket path"},
        {"kind": "option", "shouldDisplay": true, "isOptional": true, "isRepeating": false,
         "names": [{"kind": "long", "name": "source"}], "preferredName": {"kind": "long", "name": "source"},
         "valueName": "source", "defaultValue": "system", "abstract": "Audio source"},
        {"kind": "flag", "shouldDisplay": true, "isOptional": true, "isRepeating": false,
         "names": [{"kind": "long", "name": "verbose"}], "preferredName": {"kind": "long", "name": "verbose"},
         "abstract": "Enable verbose logging"},
        {"kind": "flag", "shouldDisplay": true, "isOptional": true, "isRepeating": false,
         "names": [{"kind": "long", "name": "version"}], "preferredName": {"kind": "long", "name": "version"},
         "abstract": "Display program version information and exit"},
        {"kind": "option", "shouldDisplay": true, "isOptional": true, "isRepeating": false,
         "names": [{"kind": "long", "name": "generate-completion-script"}],
         "preferredName": {"kind": "long", "name": "generate-completion-script"},
         "valueName": "shell", "allValues": ["bash", "zsh", "fish"],
         "abstract": "Print a completion script for bash, zsh or fish (default: the shell SHELL names)"},
        {"kind": "flag", "shouldDisplay": true, "isOptional": true, "isRepeating": false,
         "names": [{"kind": "long", "name": "experimental-dump-help"}],
         "preferredName": {"kind": "long", "name": "experimental-dump-help"},
         "abstract": "Print the description of the command line as JSON"}
    ]}})json");
    // Argument by argument first, for a readable difference.
    const auto& arguments = dump["command"]["arguments"];
    const auto& expectedArguments = expected["command"]["arguments"];
    ASSERT_EQ(arguments.size(), expectedArguments.size()) << dump.dump(2);
    for (std::size_t i = 0; i < expectedArguments.size(); ++i) {
        EXPECT_EQ(arguments[i], expectedArguments[i]) << i;
    }
    EXPECT_EQ(dump, expected);
}

// SHELL as the shell's path, and the outcome of the option given no shell.
struct ShellCase {
    const char* shell;
    int exitStatus;
    std::string scriptStart;
    std::string error;
};

// googletest prints a parameter through PrintTo; this shows the shell, or (unset) for null.
void PrintTo(const ShellCase& shellCase, std::ostream* out) {
    *out << (shellCase.shell != nullptr ? shellCase.shell : "(unset)");
}

// Sets SHELL for one test, and puts back what was there.
class ShellVariable {
public:
    // The old value is copied into a string, since a later setenv may overwrite the memory getenv
    // returned.
    explicit ShellVariable(const char* value) {
        if (const char* old = std::getenv("SHELL")) {
            old_ = old;
        }
        set(value);
    }
    // Restores the saved value, or unsets SHELL when there was none.
    ~ShellVariable() { set(old_ ? old_->c_str() : nullptr); }
    // Not copyable, so only one object restores the variable.
    ShellVariable(const ShellVariable&) = delete;
    ShellVariable& operator=(const ShellVariable&) = delete;

private:
    static void set(const char* value) {
        if (value != nullptr) {
            ::setenv("SHELL", value, 1);
        } else {
            ::unsetenv("SHELL");
        }
    }
    std::optional<std::string> old_;
};

class CompletionShell : public ::testing::TestWithParam<ShellCase> {};

TEST_P(CompletionShell, WithoutAValueTheShellComesFromShellVariable) {
    const auto& [shell, exitStatus, scriptStart, error] = GetParam();
    const ShellVariable variable(shell);
    // All three forms mean no shell given: the bare option, the option followed by another option,
    // which is not taken as the shell, and an empty value after '='.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--generate-completion-script"},
                                                      {"--generate-completion-script", "--verbose"},
                                                      {"--generate-completion-script="}}) {
        DemoCommand demo;
        const auto outcome = demo.commandLine.parse(arguments);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->exitStatus, exitStatus);
        // Only the start of standard output and the first line of standard error are compared; an
        // expected error of "" means the whole error text must be empty, since find then finds no
        // newline.
        EXPECT_EQ(outcome->standardOutput.substr(0, scriptStart.size()), scriptStart);
        EXPECT_EQ(outcome->standardError.substr(0, outcome->standardError.find('\n')), error);
    }
}

// A path counts by its last component, so /usr/local/bin/zsh picks zsh and a bare name works too;
// an empty SHELL is treated like an unset one.
INSTANTIATE_TEST_SUITE_P(
    Shells, CompletionShell,
    ::testing::Values(ShellCase{"/bin/bash", 0, "# bash completion for demo\n", ""},
                      ShellCase{"/usr/local/bin/zsh", 0, "#compdef demo\n", ""},
                      ShellCase{"fish", 0, "complete -c demo -f\n", ""},
                      ShellCase{"/bin/tcsh", 64, "",
                                "Error: --generate-completion-script: SHELL names tcsh, not one of {bash,zsh,fish}"},
                      ShellCase{"", 64, "", "Error: --generate-completion-script: no shell given and SHELL is not set"},
                      ShellCase{nullptr, 64, "",
                                "Error: --generate-completion-script: no shell given and SHELL is not set"}));

// A shell given wins over SHELL; one that is not known stays an error.
TEST(CommandLineTest, AGivenShellWinsOverShellVariable) {
    // SHELL names zsh, yet the given fish wins.
    const ShellVariable variable("/bin/zsh");
    DemoCommand fish;
    const auto script = fish.commandLine.parse({"--generate-completion-script", "fish"});
    ASSERT_TRUE(script);
    EXPECT_EQ(script->standardOutput.rfind("complete -c demo", 0), 0u) << script->standardOutput;
    DemoCommand tcsh;
    const auto refused = tcsh.commandLine.parse({"--generate-completion-script", "tcsh"});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->exitStatus, 64);
    // An unknown shell that was given gets a message naming it, unlike the error for an unknown
    // shell taken from SHELL.
    EXPECT_EQ(refused->standardError.rfind("Error: --generate-completion-script: tcsh not in {bash,zsh,fish}\n", 0), 0u)
        << refused->standardError;
}

TEST(CommandLineTest, TheCompletionScriptNamesWhatTheDeclarationNames) {
    DemoCommand demo;
    const auto outcome = demo.commandLine.parse({"--generate-completion-script=bash"});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->exitStatus, 0);
    // The bash script binds _demo to demo and offers every short and long option in declaration
    // order, the added ones included.
    EXPECT_NE(outcome->standardOutput.find("complete -F _demo demo"), std::string::npos) << outcome->standardOutput;
    EXPECT_NE(
        outcome->standardOutput.find("'-h --help --socket --source --verbose --version --generate-completion-script "
                                     "--experimental-dump-help'"),
        std::string::npos)
        << outcome->standardOutput;
}

TEST(CommandLineTest, TheUsageLineLeavesOutTheOptionsEveryCommandLineHas) {
    DemoCommand demo;
    // A flag given a value is a usage error: the message, then a usage line with only the declared
    // options, required ones bare and the others in brackets, then a pointer to --help.
    const auto outcome = demo.commandLine.parse({"--experimental-dump-help=yes"});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->exitStatus, 64);
    EXPECT_EQ(outcome->standardOutput, "");
    EXPECT_EQ(outcome->standardError,
              "Error: --experimental-dump-help takes no value\n"
              "Usage: demo --socket <socket> [--source <source>] [--verbose]\n"
              "  See 'demo --help' for more information.\n");
}

TEST(CommandLineTest, AGoodCommandLineRunsTheCheckAndLeavesTheValues) {
    DemoCommand demo;
    int checks = 0;
    // --socket takes the next argument, --verbose, as its value, so verbose stays false; no
    // outcome means the program goes on, after the check ran once.
    EXPECT_FALSE(demo.commandLine.parse({"--source=both", "--socket", "--verbose"}, [&] { ++checks; }));
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(demo.socket, "--verbose");
    EXPECT_EQ(demo.source, "both");
    EXPECT_FALSE(demo.verbose);
}

TEST(CommandLineTest, AFailedCheckIsAUsageErrorWithItsMessage) {
    DemoCommand demo;
    // A ValidationError thrown by the check becomes a usage error whose message is the exception's
    // text.
    const auto outcome =
        demo.commandLine.parse({"--socket", "/tmp/s"}, [] { throw ValidationError("Source must be one of: a, b"); });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->exitStatus, 64);
    EXPECT_EQ(outcome->standardError.rfind("Error: Source must be one of: a, b\nUsage: demo", 0), 0u);
}

}  // namespace
}  // namespace commandline
