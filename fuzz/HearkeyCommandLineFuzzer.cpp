// hearkey's command line: any arguments (split at NUL bytes) give either a
// command whose switches are exactly the ones given, or help, version, a
// completion script, the help dump or a usage error, never anything else.
#include "FuzzCheck.hpp"
#include "FuzzCommandLine.hpp"
#include "hearkey/Hearkey.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

constexpr std::size_t kMaxArguments = 16;

bool given(const std::vector<std::string>& arguments, std::string_view argument) {
    return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}

// Some argument asks for `option`: the request had to be asked for. A long
// option may also follow short ones in one argument: the library reads
// "-h-version" as -h --version.
bool asked(const std::vector<std::string>& arguments, std::string_view option) {
    const bool isLong = option.starts_with("--");
    return std::any_of(arguments.begin(), arguments.end(), [&](const std::string& argument) {
        return argument.starts_with(option) ||
               (isLong && argument.starts_with("-") && argument.find(option.substr(1)) != std::string::npos);
    });
}

// The program takes switches only: a command runs only when every argument is
// one of them (or the end of the options), and each is set exactly when given.
void checkCommand(const hearkey::Hearkey& command, const std::vector<std::string>& arguments) {
    const std::vector<std::string_view> switches{"--check-status", "--request", "--list-devices",
                                                 "--test-access",  "--verbose", "--"};
    for (const auto& argument : arguments) {
        FUZZ_CHECK(std::find(switches.begin(), switches.end(), argument) != switches.end());
    }
    FUZZ_CHECK(command.checkStatus == given(arguments, "--check-status"));
    FUZZ_CHECK(command.request == given(arguments, "--request"));
    FUZZ_CHECK(command.listDevices == given(arguments, "--list-devices"));
    FUZZ_CHECK(command.testAccess == given(arguments, "--test-access"));
    FUZZ_CHECK(command.verbose == given(arguments, "--verbose"));
}

bool isHelpDump(const std::string& text) {
    const auto dump = nlohmann::json::parse(text, nullptr, false);
    return !dump.is_discarded() && dump.is_object() && dump.value("serializationVersion", -1) == 0 &&
           dump.contains("command") && dump["command"].is_object() &&
           dump["command"].value("commandName", "") == "hearkey";
}

void checkSuccess(const commandline::CommandLineOutcome& outcome, const std::vector<std::string>& arguments) {
    FUZZ_CHECK(!outcome.standardOutput.empty() && outcome.standardError.empty());
    const std::string& text = outcome.standardOutput;
    if (text == "1.0.0\n") {
        FUZZ_CHECK(asked(arguments, "--version"));
    } else if (isHelpDump(text)) {
        FUZZ_CHECK(asked(arguments, "--experimental-dump-help"));
    } else if (text.find("Usage: hearkey") != std::string::npos) {
        FUZZ_CHECK(asked(arguments, "-h") || asked(arguments, "--help"));
    } else {
        FUZZ_CHECK(asked(arguments, "--generate-completion-script"));
        FUZZ_CHECK(text.find("hearkey") != std::string::npos);
    }
}

void checkOutcome(const commandline::CommandLineOutcome& outcome, const std::vector<std::string>& arguments) {
    if (outcome.exitStatus == commandline::kExitSuccess) {
        checkSuccess(outcome, arguments);
        return;
    }
    checkUsageError(outcome, "Usage: hearkey [--check-status]");
}

bool sameAnswer(const std::variant<hearkey::Hearkey, commandline::CommandLineOutcome>& first,
                const std::variant<hearkey::Hearkey, commandline::CommandLineOutcome>& second) {
    if (first.index() != second.index()) {
        return false;
    }
    if (const auto* command = std::get_if<hearkey::Hearkey>(&first)) {
        const auto& other = std::get<hearkey::Hearkey>(second);
        return command->checkStatus == other.checkStatus && command->request == other.request &&
               command->listDevices == other.listDevices && command->testAccess == other.testAccess &&
               command->verbose == other.verbose;
    }
    const auto& outcome = std::get<commandline::CommandLineOutcome>(first);
    const auto& other = std::get<commandline::CommandLineOutcome>(second);
    return outcome.exitStatus == other.exitStatus && outcome.standardOutput == other.standardOutput &&
           outcome.standardError == other.standardError;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const auto arguments = splitArguments(std::string_view(reinterpret_cast<const char*>(bytes), size), kMaxArguments);
    const auto parsed = hearkey::parseCommandLine(arguments);
    if (const auto* command = std::get_if<hearkey::Hearkey>(&parsed)) {
        checkCommand(*command, arguments);
    } else {
        checkOutcome(std::get<commandline::CommandLineOutcome>(parsed), arguments);
    }
    // No state survives a parse.
    FUZZ_CHECK(sameAnswer(parsed, hearkey::parseCommandLine(arguments)));
    return 0;
}
