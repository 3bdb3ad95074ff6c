#include "commandline/CommandLine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace commandline {
namespace {

using nlohmann::json;

// A command line declared the way the programs declare theirs.
struct DemoCommand {
    std::string socket;
    std::string source = "system";
    bool verbose = false;
    CommandLine commandLine{{"demo", "A demo tool", "3.1.4"}};

    DemoCommand() {
        commandLine.addOption("--socket", socket, "Socket path", "<socket>")->required();
        commandLine.addOption("--source", source, "Audio source", "<source>")->default_str(source);
        commandLine.addSwitch("--verbose", verbose, "Enable verbose logging");
    }
};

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
    EXPECT_EQ(dump["command"], "demo");
    EXPECT_EQ(dump["abstract"], "A demo tool");
    EXPECT_EQ(dump["version"], "3.1.4");
    const json expected = json::parse(R"([
      {"names": ["-h", "--help"], "kind": "switch", "placeholder": null, "default": false,
       "help": "Print this help message and exit", "required": false},
      {"names": ["--socket"], "kind": "option", "placeholder": "<socket>", "default": null,
       "help": "Socket path", "required": true},
      {"names": ["--source"], "kind": "option", "placeholder": "<source>", "default": "system",
       "help": "Audio source", "required": false},
      {"names": ["--verbose"], "kind": "switch", "placeholder": null, "default": false,
       "help": "Enable verbose logging", "required": false},
      {"names": ["--version"], "kind": "switch", "placeholder": null, "default": false,
       "help": "Display program version information and exit", "required": false},
      {"names": ["--generate-completion-script"], "kind": "option", "placeholder": "<shell>", "default": null,
       "help": "Print a completion script for the shell: bash, zsh or fish", "required": false},
      {"names": ["--experimental-dump-help"], "kind": "switch", "placeholder": null, "default": false,
       "help": "Print the description of the command line as JSON", "required": false}
    ])");
    ASSERT_EQ(dump["options"].size(), expected.size()) << dump.dump(2);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(dump["options"][i], expected[i]) << i;
    }
}

TEST(CommandLineTest, TheCompletionScriptNamesWhatTheDeclarationNames) {
    DemoCommand demo;
    const auto outcome = demo.commandLine.parse({"--generate-completion-script=bash"});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->exitStatus, 0);
    EXPECT_NE(outcome->standardOutput.find("complete -F _demo demo"), std::string::npos) << outcome->standardOutput;
    EXPECT_NE(
        outcome->standardOutput.find("'-h --help --socket --source --verbose --version --generate-completion-script "
                                     "--experimental-dump-help'"),
        std::string::npos)
        << outcome->standardOutput;
}

TEST(CommandLineTest, TheUsageLineLeavesOutTheOptionsEveryCommandLineHas) {
    DemoCommand demo;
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
    EXPECT_FALSE(demo.commandLine.parse({"--source=both", "--socket", "--verbose"}, [&] { ++checks; }));
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(demo.socket, "--verbose");
    EXPECT_EQ(demo.source, "both");
    EXPECT_FALSE(demo.verbose);
}

TEST(CommandLineTest, AFailedCheckIsAUsageErrorWithItsMessage) {
    DemoCommand demo;
    const auto outcome =
        demo.commandLine.parse({"--socket", "/tmp/s"}, [] { throw ValidationError("Source must be one of: a, b"); });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->exitStatus, 64);
    EXPECT_EQ(outcome->standardError.rfind("Error: Source must be one of: a, b\nUsage: demo", 0), 0u);
}

}  // namespace
}  // namespace commandline
