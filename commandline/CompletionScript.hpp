#pragma once

#include "commandline/CommandDescription.hpp"

#include <string>

namespace commandline {

// A completion script for `shell` ("bash", "zsh" or "fish") that completes
// the command's option names and, for an option that names its values, those
// values; other values complete as file names. Throws std::invalid_argument
// for another shell.
std::string completionScript(const CommandDescription& command, const std::string& shell);

}  // namespace commandline
