/*
 * Wraps a CLI11 app. The program declares its options, and parse then adds the common options
 * (version, completion script, help dump), rewrites the arguments, runs the library's parse and
 * the caller's check. Each way of ending becomes a CommandLineOutcome: help, version, a generated
 * script, or an error with the usage line. Completion and dump requests are exceptions thrown from
 * option callbacks and caught in parse, so they cut the parse short. A result of nullopt means the
 * command should run.
 */
#include "commandline/CommandLine.hpp"

#include "commandline/CommandDescription.hpp"
#include "commandline/CompletionScript.hpp"
#include "commandline/HelpDump.hpp"
#include "commandline/UsageFormatter.hpp"
#include "platform/LineOutput.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace commandline {

namespace {

// Thrown from inside the library's parse, as it does for help and version:
// the request ends the parse wherever it stands.
struct CompletionRequested {
    // By the time this is thrown the shell is already resolved: an empty value has been replaced
    // by the shell from SHELL.
    std::string shell;
};
struct HelpDumpRequested {};

constexpr const char* kCompletionOption = "--generate-completion-script";

// The shell the user works in: the last path component of SHELL.
std::string shellOfUser() {
    const char* path = std::getenv("SHELL");
    if (path == nullptr || *path == '\0') {
        throw CLI::ValidationError(kCompletionOption, "no shell given and SHELL is not set");
    }
    std::string shell(path);
    // If there is no slash, rfind returns npos and npos + 1 wraps to 0, so nothing is erased.
    // "/bin/zsh" becomes "zsh".
    shell.erase(0, shell.rfind('/') + 1);
    if (std::find(kCompletionShells.begin(), kCompletionShells.end(), shell) == kCompletionShells.end()) {
        throw CLI::ValidationError(kCompletionOption, "SHELL names " + shell + ", not one of {bash,zsh,fish}");
    }
    return shell;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        // The separator goes only between words, so "a b" never gains a leading space.
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

}  // namespace

struct CommandLine::Prepared {
    std::vector<std::string> arguments;
    // The first switch given a value ("--verbose=true"), as named.
    std::optional<std::string> switchWithValue;
};

CommandLine::CommandLine(const CommandIdentity& identity)
    : app_(std::string(identity.abstract), std::string(identity.name)),
      formatter_(std::make_shared<UsageFormatter>([this](const CLI::Option* option) { return isCommon(option); })),
      version_(identity.version) {
    formatter_->column_width(37);
    app_.formatter(formatter_);
}

CommandLine::~CommandLine() = default;

CLI::Option* CommandLine::addOption(const std::string& name, std::string& target, std::string_view help,
                                    const std::string& placeholder) {
    // With TakeLast, "--socket a --socket b" leaves the target at "b".
    return app_.add_option(name, target, std::string(help))
        ->type_name(placeholder)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* CommandLine::addSwitch(const std::string& name, bool& target, std::string_view help) {
    // With flag override disabled, the library itself refuses a value given to the switch.
    return app_.add_flag(name, target, std::string(help))->disable_flag_override();
}

bool CommandLine::isCommon(const CLI::Option* option) const {
    return option == app_.get_help_ptr() || std::find(common_.begin(), common_.end(), option) != common_.end();
}

// After the program's own options, so that its help lists those first.
void CommandLine::declareCommonOptions() {
    // A non-empty common_ marks the options as already declared, so a second call adds nothing
    // twice.
    if (!common_.empty()) {
        return;
    }
    app_.set_version_flag("--version", version_);
    // The callback throws as soon as the option is parsed. A missing value arrives as empty and
    // resolves to the shell from SHELL.
    CLI::Option* completion =
        app_.add_option_function<std::string>(
                kCompletionOption,
                [](const std::string& shell) { throw CompletionRequested{shell.empty() ? shellOfUser() : shell}; },
                "Print a completion script for bash, zsh or fish (default: the shell SHELL names)")
            ->type_name("<shell>")
            // The library reads a missing value as an empty one.
            ->expected(0, 1)
            // The help text names the shells; the placeholder stays "<shell>".
            ->check(CLI::IsMember(kCompletionShells).description(""))
            ->trigger_on_parse();
    // The values are recorded here because the IsMember check keeps its set to itself, and the
    // dump and scripts need it.
    choices_[completion] = kCompletionShells;
    CLI::Option* dump = app_.add_flag_callback(
                                "--experimental-dump-help", [] { throw HelpDumpRequested{}; },
                                "Print the description of the command line as JSON")
                            ->disable_flag_override()
                            ->trigger_on_parse();
    // This list also defines what isCommon treats as common, together with help.
    common_ = {app_.get_version_ptr(), completion, dump};
}

// The library reads "--socket=" as "--socket" and would take the next argument
// as its value ("--socket= --verbose" naming the socket "--verbose"); spelled
// as two arguments the value is the empty text written. A switch given a value
// is noted: the library would take "--verbose=true".
CommandLine::Prepared CommandLine::prepare(const std::vector<std::string>& arguments) const {
    Prepared prepared;
    bool optionsEnded = false;
    bool valueFollows = false;
    for (const auto& argument : arguments) {
        // The argument right after a value-taking option passes through unchanged, even if it
        // begins with "--".
        const bool isValue = valueFollows;
        valueFollows = false;
        // Only long options before "--" are examined; short options and positionals are left
        // alone.
        if (isValue || optionsEnded || argument.rfind("--", 0) != 0) {
            prepared.arguments.push_back(argument);
            continue;
        }
        optionsEnded = argument == "--";
        const auto equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        // When optionsEnded is set here, the argument is exactly "--", which has no option to look
        // up.
        const CLI::Option* option = optionsEnded ? nullptr : app_.get_option_no_throw(name);
        const bool takesValue = option != nullptr && option->get_expected_max() > 0;
        if (option != nullptr && !takesValue && equals != std::string::npos && !prepared.switchWithValue) {
            prepared.switchWithValue = name;
        }
        // "--socket=" splits into "--socket" and "". When there is no '=', npos + 1 is 0, which
        // never equals the length of an argument starting with "--".
        if (takesValue && equals + 1 == argument.size()) {
            prepared.arguments.push_back(name);
            prepared.arguments.emplace_back();
            continue;
        }
        // A value follows only when the name stands alone and the option needs at least one value.
        // "--generate-completion-script --verbose" therefore keeps --verbose as an option, because
        // that minimum is 0.
        valueFollows = takesValue && equals == std::string::npos && option->get_expected_min() > 0;
        prepared.arguments.push_back(argument);
    }
    return prepared;
}

// What the library could not place, in the order given: an unknown option is
// named alone, stray arguments are listed.
std::string CommandLine::leftoverMessage() const {
    std::vector<std::string> stray;
    bool optionsEnded = false;
    for (const auto& argument : app_.remaining()) {
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
            continue;
        }
        // Only the first leftover can be named as an unknown option. Once a stray argument has
        // been collected, dashed arguments are simply listed.
        if (stray.empty() && !optionsEnded && argument.size() > 1 && argument.front() == '-') {
            // "--foo=1" is reported as "--foo".
            return "Unknown option '" + argument.substr(0, argument.find('=')) + "'";
        }
        stray.push_back(argument);
    }
    return (stray.size() == 1 ? "Unexpected argument: " : "Unexpected arguments: ") + joined(stray);
}

std::optional<CommandLineOutcome> CommandLine::parse(const std::vector<std::string>& arguments,
                                                     const std::function<void()>& check) {
    declareCommonOptions();
    const Prepared prepared = prepare(arguments);
    auto refused = [this](const std::string& message) {
        return CommandLineOutcome{kExitUsage, {}, usageError(message)};
    };
    // This is called only on paths where switchWithValue is set.
    const auto switchMessage = [&] { return *prepared.switchWithValue + " takes no value"; };
    try {
        // The library reads the arguments from the back.
        std::vector<std::string> reversed(prepared.arguments.rbegin(), prepared.arguments.rend());
        app_.parse(reversed);
        // A switch given a value is refused even when the library accepted the parse.
        if (prepared.switchWithValue) {
            return refused(switchMessage());
        }
        // The check runs only after a clean parse, and its ValidationError or ParseError lands in
        // the handlers below.
        if (check) {
            check();
        }
    } catch (const CLI::CallForHelp&) {
        return CommandLineOutcome{kExitSuccess, app_.help(), {}};
    } catch (const CLI::CallForVersion& version) {
        return CommandLineOutcome{kExitSuccess, std::string(version.what()) + "\n", {}};
    } catch (const CompletionRequested& request) {
        return CommandLineOutcome{kExitSuccess, completionScript(describe(app_, choices_), request.shell), {}};
    } catch (const HelpDumpRequested&) {
        return CommandLineOutcome{kExitSuccess, helpDump(describe(app_, choices_)) + "\n", {}};
    } catch (const CLI::ParseError& error) {
        // Arguments the library left over get the more specific message, in preference to the
        // library's own text.
        if (!app_.remaining().empty()) {
            return refused(leftoverMessage());
        }
        return refused(prepared.switchWithValue ? switchMessage() : std::string(error.what()));
    } catch (const ValidationError& error) {
        return refused(error.what());
    }
    // Nothing to print: the caller goes on to run the command.
    return std::nullopt;
}

std::string CommandLine::usageError(const std::string& message) const {
    // The message has the form "Error: <message>", a newline, the usage line, then "  See '<name>
    // --help' for more information."
    return "Error: " + message + "\n" + formatter_->make_usage(&app_, app_.get_name()) + "  See '" + app_.get_name() +
           " --help' for more information.\n";
}

void writeOutcome(const CommandLineOutcome& outcome) {
    if (!outcome.standardOutput.empty()) {
        std::string_view text = outcome.standardOutput;
        // At most one trailing newline is removed before the text is printed as a line. Standard
        // error is written exactly as it is.
        if (text.back() == '\n') {
            text.remove_suffix(1);
        }
        platform::printLineAndFlush(text);
    }
    if (!outcome.standardError.empty()) {
        std::fwrite(outcome.standardError.data(), 1, outcome.standardError.size(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace commandline
