// The completion script and the help dump of both real programs: made from the
// same declaration that parses their command lines.
#include "support/ChildProcess.hpp"
#include "support/ShellCompletion.hpp"
#include "support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// One program under test: its binary, its command name, a partial option to complete, and the
// exact completions bash should offer for it.
struct ProgramCase {
    std::string binary;
    std::string name;
    std::string prefix;
    Lines completions;
};

// gtest uses this to name the case by its program in failure output.
void PrintTo(const ProgramCase& program, std::ostream* out) { *out << program.name; }

class CommandLineFacilities : public ::testing::TestWithParam<ProgramCase> {};

// Completes option names and also a value: after --generate-completion-script, "f" must complete
// to fish alone.
TEST_P(CommandLineFacilities, TheBashScriptCompletesTheOptionNames) {
    const auto& [binary, name, prefix, completions] = GetParam();
    const auto generated = test_support::runToCompletion(binary, {"--generate-completion-script", "bash"});
    ASSERT_EQ(generated.exitStatus, 0) << generated.standardError;
    test_support::TempDirectory directory;
    const std::string script = directory.file(name + ".bash");
    // The temporary stream is flushed and closed at the end of this statement, before bash reads
    // the file.
    std::ofstream(script) << generated.standardOutput;
    EXPECT_EQ(test_support::bashCompletions(script, {name, prefix}), completions);
    EXPECT_EQ(test_support::bashCompletions(script, {name, "--generate-completion-script", "f"}), Lines{"fish"});
}

// Every name of the help's option list ("-h,--help", "--socket <socket> ...").
std::set<std::string> optionNamesOfHelp(const std::string& help) {
    std::set<std::string> names;
    std::istringstream in(help);
    bool inOptions = false;
    for (std::string line; std::getline(in, line);) {
        // Once the "Options:" line is seen, this stays true for the rest of the help.
        inOptions = inOptions || line == "Options:";
        const auto start = line.find_first_not_of(' ');
        // Skips the text before Options:, blank lines, and lines that do not start with a dash,
        // such as wrapped descriptions.
        if (!inOptions || start == std::string::npos || line[start] != '-') {
            continue;
        }
        // Takes the first space-delimited word, e.g. "-h,--help", and splits it at commas into
        // "-h" and "--help".
        std::istringstream spelled(line.substr(start, line.find(' ', start) - start));
        for (std::string name; std::getline(spelled, name, ',');) {
            names.insert(name);
        }
    }
    return names;
}

TEST_P(CommandLineFacilities, TheHelpDumpIsJsonAndListsEveryOptionOfTheHelp) {
    const auto& binary = GetParam().binary;
    const auto help = test_support::runToCompletion(binary, {"--help"});
    const auto dumped = test_support::runToCompletion(binary, {"--experimental-dump-help"});
    ASSERT_EQ(dumped.exitStatus, 0) << dumped.standardError;
    const auto dump = nlohmann::json::parse(dumped.standardOutput);

    EXPECT_EQ(dump["serializationVersion"], 0);
    const auto& command = dump["command"];
    EXPECT_EQ(command["commandName"], GetParam().name);
    // Taking rfind at position 0 and comparing with 0 checks that the help begins with the
    // abstract and a newline.
    EXPECT_EQ(help.standardOutput.rfind(command["abstract"].get<std::string>() + "\n", 0), 0u);
    std::set<std::string> dumpedNames;
    for (const auto& argument : command["arguments"]) {
        for (const auto& name : argument["names"]) {
            // Rebuilds the spelling from the dump: kind "long" gets "--", and any other kind gets
            // a single "-".
            dumpedNames.insert((name["kind"] == "long" ? "--" : "-") + name["name"].get<std::string>());
        }
        EXPECT_NE(help.standardOutput.find(argument["abstract"].get<std::string>()), std::string::npos) << argument;
    }
    const auto helpNames = optionNamesOfHelp(help.standardOutput);
    // The lower bound stops a parser that finds nothing from passing, since two empty sets would
    // compare equal.
    EXPECT_GE(helpNames.size(), 5u);
    EXPECT_EQ(dumpedNames, helpNames);
}

TEST_P(CommandLineFacilities, AnUnknownShellIsAUsageError) {
    const auto result = test_support::runToCompletion(GetParam().binary, {"--generate-completion-script", "csh"});
    // 64 is the usage-error status. Nothing may reach standard output, and standard error must
    // begin with "Error: ".
    EXPECT_EQ(result.exitStatus, 64);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError.rfind("Error: ", 0), 0u) << result.standardError;
}

// The third argument names each instance after its program.
INSTANTIATE_TEST_SUITE_P(Programs, CommandLineFacilities,
                         ::testing::Values(ProgramCase{SONIGRAB_BINARY, "sonigrab", "--so", {"--socket", "--source"}},
                                           ProgramCase{HEARKEY_BINARY, "hearkey", "--ch", {"--check-status"}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
