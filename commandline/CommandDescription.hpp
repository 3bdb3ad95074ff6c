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
};

struct CommandDescription {
    std::string name;
    std::string abstract;
    std::string version;
    // In declaration order.
    std::vector<OptionDescription> options;
};

// Walks the declared options of `app`; the library keeps no version text of
// its own, so that is given.
CommandDescription describe(const CLI::App& app, const std::string& version,
                            const std::map<const CLI::Option*, std::vector<std::string>>& choices);

}  // namespace commandline
