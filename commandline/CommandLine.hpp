#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace commandline {

class UsageFormatter;

// How a program presents itself on its command line.
struct CommandIdentity {
    std::string_view name;
    std::string_view abstract;
    std::string_view version;
};

// How the program ends without (or after) running the command, and what it
// prints on the way.
struct CommandLineOutcome {
    int exitStatus = 0;
    std::string standardOutput;
    std::string standardError;
};

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 64;

// A command line that parsed but makes no sense; reported like a usage error.
class ValidationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The shells a completion script can be made for.
inline const std::vector<std::string> kCompletionShells{"bash", "zsh", "fish"};

// One program's declared command line: long-named options and switches, plus
// help, version, a completion script and a help dump, all made from the same
// declaration. Holds pointers into the declared targets: keep it in place.
class CommandLine {
public:
    explicit CommandLine(const CommandIdentity& identity);
    ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // An option with one value, as the next argument or after '='; a repeated
    // option keeps its last value.
    CLI::Option* addOption(const std::string& name, std::string& target, std::string_view help,
                           const std::string& placeholder);
    // A switch: present or not, never with a value.
    CLI::Option* addSwitch(const std::string& name, bool& target, std::string_view help);

    // Parses the arguments (without the program name); `check` then converts
    // and validates (throwing ValidationError or a CLI::ParseError). Nothing
    // when the command is to run, else how the program ends. Call once.
    std::optional<CommandLineOutcome> parse(const std::vector<std::string>& arguments,
                                            const std::function<void()>& check = {});

private:
    struct Prepared;
    // Options that belong to every command line rather than to the program.
    bool isCommon(const CLI::Option* option) const;
    void declareCommonOptions();
    Prepared prepare(const std::vector<std::string>& arguments) const;
    std::string leftoverMessage() const;
    std::string usageError(const std::string& message) const;

    CLI::App app_;
    std::shared_ptr<UsageFormatter> formatter_;
    std::string version_;
    // The values a declared option takes, when it names them.
    std::map<const CLI::Option*, std::vector<std::string>> choices_;
    std::vector<const CLI::Option*> common_;
};

// Writes the outcome's texts to the standard streams.
void writeOutcome(const CommandLineOutcome& outcome);

}  // namespace commandline
