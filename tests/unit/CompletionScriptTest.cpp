/*
 * Checks the shell completion scripts that completionScript writes for a small demo command by
 * running them in real shells through test helpers. Each test gets its script from scriptFor,
 * which writes it into a temporary directory. Bash is given typed words and returns candidates,
 * fish is given a command line and returns "name<TAB>help" pairs, and zsh yields the argument
 * specs the script passes on. Help texts full of quote, bracket and shell characters, and file
 * names with blanks and pattern characters, check each shell's quoting. Fish and zsh tests are
 * skipped when that shell is not found, and an unknown shell name must throw
 * std::invalid_argument.
 */
#include "commandline/CompletionScript.hpp"

#include "support/ShellCompletion.hpp"
#include "support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace commandline {
namespace {

using Lines = std::vector<std::string>;

// Help texts with what each shell quotes differently.
const std::string kLevelHelp = R"(Level: 'quiet' or [loud] \ 50% $HOME `id` "x")";

// Five options in a fixed order, which the zsh specs below follow. Only --level has choices
// ("quiet" and "loud"), so it is the one option whose value is completed from a list. --socket and
// --source take a value with no choices, and the bash and fish tests expect file names there.
CommandDescription demoCommand() {
    CommandDescription command{"demo-tool", "A demo", {}};
    command.options.push_back(
        {{"-h", "--help"}, false, "", std::nullopt, "Print this help message and exit", false, {}, true, false});
    command.options.push_back(
        {{"--socket"}, true, "<socket>", std::nullopt, "Unix socket path", true, {}, true, false});
    command.options.push_back({{"--source"}, true, "<source>", "system", "Audio source", false, {}, true, false});
    command.options.push_back(
        {{"--level"}, true, "<level>", std::nullopt, kLevelHelp, false, {"quiet", "loud"}, true, false});
    command.options.push_back({{"--verbose"}, false, "", std::nullopt, "It's verbose", false, {}, true, false});
    return command;
}

class CompletionScriptTest : public ::testing::Test {
protected:
    // Returns an empty path when a shell other than bash is not found, and callers take that as
    // their signal to skip; bash is never looked up. The temporary ofstream is flushed and closed
    // at the end of its full expression, so the file is complete before the path is returned.
    std::string scriptFor(const std::string& shell) {
        if (shell != "bash" && !test_support::findProgram(shell)) {
            return {};
        }
        std::string path = directory.file("demo." + shell);
        std::ofstream(path) << completionScript(demoCommand(), shell);
        return path;
    }

    // Each test gets its own directory, and its file() builds paths inside it that the
    // expectations compare against.
    test_support::TempDirectory directory;
};

// The words as typed, the last one being the word to complete, and the candidates bash must offer
// for it.
struct BashCase {
    Lines words;
    Lines expected;
};

// Lets gtest name a failing parameter by its quoted words rather than by its bytes.
void PrintTo(const BashCase& bashCase, std::ostream* out) {
    for (const auto& word : bashCase.words) {
        *out << "'" << word << "' ";
    }
}

class BashCompletion : public CompletionScriptTest, public ::testing::WithParamInterface<BashCase> {};

TEST_P(BashCompletion, CompletesNamesAndTheValuesAnOptionNames) {
    const auto& [words, expected] = GetParam();
    EXPECT_EQ(test_support::bashCompletions(scriptFor("bash"), words), expected);
}

// "--so" matches two long names. "-" matches every name, short "-h" included. After --verbose,
// which takes no value, names are completed again. After --level the choices are offered, narrowed
// by a prefix. An unknown option gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Words, BashCompletion,
    ::testing::Values(BashCase{{"demo-tool", "--so"}, {"--socket", "--source"}},
                      BashCase{{"demo-tool", "-"}, {"--help", "--level", "--socket", "--source", "--verbose", "-h"}},
                      BashCase{{"demo-tool", "--verbose", "--le"}, {"--level"}},
                      BashCase{{"demo-tool", "--level", ""}, {"loud", "quiet"}},
                      BashCase{{"demo-tool", "--level", "q"}, {"quiet"}}, BashCase{{"demo-tool", "--bogus"}, {}}));

// Blanks and pattern characters stay inside one name, quoted as bash puts it
// on the line.
TEST_F(CompletionScriptTest, BashCompletesFileNamesForAValueWithoutChoices) {
    // A directory completes with a trailing slash, and its blanks are escaped with backslashes.
    std::filesystem::create_directory(directory.file("my sock dir"));
    for (const char* name : {"host.sock", "take [1]*.sock"}) {
        std::ofstream(directory.file(name)) << "";
    }
    // Typed prefix and the single completion expected for it; "take [1]*.sock" must come back with
    // its blanks, brackets and star escaped.
    const struct {
        std::string typed;
        Lines expected;
    } cases[] = {
        {directory.file("ho"), {directory.file("host.sock")}},
        {directory.file("my"), {directory.file(R"(my\ sock\ dir/)")}},
        {directory.file("ta"), {directory.file(R"(take\ \[1\]\*.sock)")}},
    };
    for (const auto& [typed, expected] : cases) {
        EXPECT_EQ(test_support::bashCompletions(scriptFor("bash"), {"demo-tool", "--socket", typed}), expected)
            << typed;
    }
}

// Fish pairs each name with its help text verbatim, quotes included. Each choice of --level
// carries the option's own help. A directory name keeps its blanks unescaped and gains a slash.
TEST_F(CompletionScriptTest, FishCompletesNamesWithTheirHelpTextsAndTheChoices) {
    const auto script = scriptFor("fish");
    if (script.empty()) {
        GTEST_SKIP() << "fish is not installed";
    }
    EXPECT_EQ(test_support::fishCompletions(script, "demo-tool --so"),
              (Lines{"--socket\tUnix socket path", "--source\tAudio source"}));
    EXPECT_EQ(test_support::fishCompletions(script, "demo-tool --le"), Lines{"--level\t" + kLevelHelp});
    EXPECT_EQ(test_support::fishCompletions(script, "demo-tool --ve"), Lines{"--verbose\tIt's verbose"});
    EXPECT_EQ(test_support::fishCompletions(script, "demo-tool --level "),
              (Lines{"loud\t" + kLevelHelp, "quiet\t" + kLevelHelp}));
    std::filesystem::create_directory(directory.file("my sock dir"));
    EXPECT_EQ(test_support::fishCompletions(script, "demo-tool --socket " + directory.file("my")),
              Lines{directory.file("my sock dir/")});
}

// In zsh help texts only the brackets and the backslash are escaped, while quotes, $, % and
// backquotes stay as they are. An option with a value gets ":name:_files", or its choices in
// parentheses when it has any.
TEST_F(CompletionScriptTest, ZshHandsEveryNameWithItsEscapedHelpAndValueToArguments) {
    const auto script = scriptFor("zsh");
    if (script.empty()) {
        GTEST_SKIP() << "zsh is not installed";
    }
    EXPECT_EQ(test_support::zshArgumentSpecs(script),
              (Lines{"-h[Print this help message and exit]", "--help[Print this help message and exit]",
                     "--socket[Unix socket path]:socket:_files", "--source[Audio source]:source:_files",
                     R"(--level[Level: 'quiet' or \[loud\] \\ 50% $HOME `id` "x"]:level:(quiet loud))",
                     "--verbose[It's verbose]"}));
}

// Shell names are matched exactly, so "Bash" with a capital is refused like an unsupported shell.
TEST(CompletionScript, AnotherShellIsRefused) {
    EXPECT_THROW(completionScript(demoCommand(), "tcsh"), std::invalid_argument);
    EXPECT_THROW(completionScript(demoCommand(), "Bash"), std::invalid_argument);
}

}  // namespace
}  // namespace commandline
