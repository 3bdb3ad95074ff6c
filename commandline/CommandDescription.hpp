#pragma once

#include <CLI/CLI.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace commandline {

// One declared option as the tooling around a command line sees it.
struct OptionDescription {
    // As spelled: "-h", "--help".
    std::vector<std::string> names;
    bool takesValue = false;
    // "<socket>"; empty for a switch.
    std::string placeholder;
    // Nothing when the option has no default of its own.
    std::optional<std::string> defaultValue;
    std::string help;
    bool required = false;
    // The values it takes, when it names them.
    std::vector<std::string> choices;
    // Listed by the help.
    bool shown = true;
    // Takes more than one value.
    bool repeating = false;
};

struct CommandDescription {
    std::string name;
    std::string abstract;
    // In declaration order.
    std::vector<OptionDescription> options;
};

// Walks the declared options of `app`; the values an option takes are given,
// since the library keeps them only inside its checks.
CommandDescription describe(const CLI::App& app, const std::map<const CLI::Option*, std::vector<std::string>>& choices);

}  // namespace commandline
