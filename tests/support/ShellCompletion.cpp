/*
 * Runs an installed shell with a completion script sourced and turns what it prints into lines for
 * tests. findProgram finds the shell on PATH. outputOf runs it to the end and throws with its
 * standard error on any non-zero status. Each public function builds its shell's command line, and
 * the output is split with linesOf.
 */
#include "support/ShellCompletion.hpp"

#include "support/ChildProcess.hpp"
#include "support/CommandLineText.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace {

// Throws rather than returning nothing, so a missing shell fails the test as an error instead of
// looking like no completions.
std::string shellPath(const std::string& name) {
    auto path = findProgram(name);
    if (!path) {
        throw std::runtime_error(name + " is not installed");
    }
    return *path;
}

std::string outputOf(const std::string& shell, const std::vector<std::string>& arguments) {
    const auto result = runToCompletion(shellPath(shell), arguments);
    if (result.exitStatus != 0) {
        throw std::runtime_error(shell + " exited with " + std::to_string(result.exitStatus) + ": " +
                                 result.standardError);
    }
    return result.standardOutput;
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace

std::optional<std::string> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    // With PATH unset the search falls back to "/usr/bin:/bin"; entries are split on ':' and an
    // empty entry is skipped, not read as the current folder.
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const auto candidate = std::filesystem::path(folder) / name;
        std::error_code error;
        // The error_code overload makes an unreadable folder count as no match instead of
        // throwing; only regular files match, and execute permission is not checked.
        if (!folder.empty() && std::filesystem::is_regular_file(candidate, error)) {
            return candidate.string();
        }
    }
    return std::nullopt;
}

std::vector<std::string> bashCompletions(const std::string& scriptPath, const std::vector<std::string>& words) {
    // The function the script registered for the command, called the way
    // bash's programmable completion calls it; a reply marked as file names is
    // shown as readline puts it on the line: quoted, a folder with its '/'.
    const std::string driver = R"(
source "$1" || exit 2
shift
spec=$(complete -p "$1") || exit 3
function=${spec#*-F }
function=${function%% *}
filenames=0
compopt() { [[ " $* " == *" -o filenames "* ]] && filenames=1; return 0; }
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
for reply in "${COMPREPLY[@]}"; do
    if ((filenames)); then
        suffix=""
        [[ -d $reply ]] && suffix=/
        printf '%q%s\n' "$reply" "$suffix"
    else
        printf '%s\n' "$reply"
    fi
done
)";
    // With -c the word after the driver ("bash") becomes $0, so scriptPath is $1 and the words
    // follow; after the driver's shift, words {"tool", "--f"} give COMP_CWORD 1, current word
    // "--f" and previous word "tool".
    std::vector<std::string> arguments{"--norc", "--noprofile", "-c", driver, "bash", scriptPath};
    arguments.insert(arguments.end(), words.begin(), words.end());
    auto lines = linesOf(outputOf("bash", arguments));
    // Empty lines are dropped, such as one printed for a reply that is an empty string.
    lines.erase(std::remove(lines.begin(), lines.end(), ""), lines.end());
    return sorted(lines);
}

std::vector<std::string> fishCompletions(const std::string& scriptPath, const std::string& commandLine) {
    // $argv[1] is the script and $argv[2] the command line; "and" runs complete only when sourcing
    // succeeded.
    return sorted(linesOf(
        outputOf("fish", {"--no-config", "-c", "source $argv[1]; and complete -C $argv[2]", scriptPath, commandLine})));
}

std::vector<std::string> zshArgumentSpecs(const std::string& scriptPath) {
    // Stand-ins for the completion system: compdef runs the function it is
    // given at once, and _arguments shows what it was given.
    return linesOf(outputOf(
        "zsh",
        {"-f", "-c", R"(compdef() { "$1"; }; _arguments() { printf '%s\n' "$@"; }; source $1)", "zsh", scriptPath}));
}

}  // namespace test_support
