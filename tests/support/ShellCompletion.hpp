#pragma once

#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The path of `name` on PATH; nothing when it is not installed.
std::optional<std::string> findProgram(const std::string& name);

// What bash, with the completion script at `scriptPath` sourced, offers for
// the last of `words` (words[0] is the command), sorted; file names as bash
// would put them on the command line. Throws
// std::runtime_error when bash fails, e.g. when the script registers no
// completion for the command.
std::vector<std::string> bashCompletions(const std::string& scriptPath, const std::vector<std::string>& words);

// What fish, with the script sourced, offers after `commandLine` as typed so
// far: "candidate<TAB>description" lines, sorted. Throws like bashCompletions.
std::vector<std::string> fishCompletions(const std::string& scriptPath, const std::string& commandLine);

// The arguments that the zsh script, sourced, hands to `_arguments` when the
// function it registers with `compdef` runs, one per element. Throws like
// bashCompletions.
std::vector<std::string> zshArgumentSpecs(const std::string& scriptPath);

}  // namespace test_support
