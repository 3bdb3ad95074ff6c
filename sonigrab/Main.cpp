#include "sonigrab/Main.hpp"

#include "platform/LineOutput.hpp"
#include "platform/MainQueue.hpp"
#include "sonigrab/DecimalText.hpp"
#include "sonigrab/MicrophoneCapture.hpp"
#include "sonigrab/SocketWriter.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace sonigrab {

namespace {

constexpr std::string_view kPrefix = "[SonigrabKit] ";

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

// Plain decimal only: the library's own conversion would also take octal
// ("016000" as 7168) and hexadecimal.
bool parseInteger(const std::string& text, std::int64_t& value) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') {
            return false;
        }
    }
    auto [end, error] = std::from_chars(first, last, value);
    return error == std::errc{} && end == last && first != last;
}

// Takes what a floating-point literal may spell, "nan" and "inf" included, so
// that validation rather than conversion decides about those; no surrounding
// blanks. Out-of-range magnitudes read as infinity or zero, as they would in code.
bool parseDouble(const std::string& text, double& value) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

// The usage line names every option, so a usage error shows what to give.
class UsageFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* app, std::string name) const override {
        std::string usage = "Usage: " + name;
        for (const CLI::Option* option : app->get_options()) {
            if (option == app->get_help_ptr() || option == app->get_version_ptr()) {
                continue;
            }
            std::string spelled = option->get_name();
            if (!option->get_type_name().empty()) {
                spelled += " " + option->get_type_name();
            }
            usage += option->get_required() ? " " + spelled : " [" + spelled + "]";
        }
        return usage + "\n";
    }
};

struct Parser {
    CLI::App app;
    std::shared_ptr<UsageFormatter> formatter = std::make_shared<UsageFormatter>();
    std::string durationText;
    std::string sampleRateText;
    CLI::Option* durationOption = nullptr;
    CLI::Option* sampleRateOption = nullptr;

    explicit Parser(SonigrabKit& command)
        : app(std::string(CommandConfiguration::abstract), std::string(CommandConfiguration::commandName)) {
        formatter->column_width(37);
        app.formatter(formatter);
        app.set_version_flag("--version", std::string(CommandConfiguration::version));
        using Help = SonigrabKit::Help;
        // A repeated option takes its last value, as is usual for command lines.
        auto option = [this](const char* name, std::string& target, std::string_view help, const char* placeholder) {
            return app.add_option(name, target, std::string(help))
                ->type_name(placeholder)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        };
        auto flag = [this](const char* name, bool& target, std::string_view help) {
            app.add_flag(name, target, std::string(help))->disable_flag_override();
        };
        option("--socket", command.socket, Help::socket, "<socket>")->required();
        option("--source", command.source, Help::source, "<source>")->default_str(command.source);
        durationOption = option("--duration", durationText, Help::duration, "<duration>")
                             ->default_str(decimalText(command.duration));
        sampleRateOption = option("--sample-rate", sampleRateText, Help::sampleRate, "<sample-rate>")
                               ->default_str(std::to_string(command.sampleRate));
        flag("--verbose", command.verbose, Help::verbose);
        flag("--check-permissions", command.checkPermissions, Help::checkPermissions);
        flag("--monitor-mic-usage", command.monitorMicUsage, Help::monitorMicUsage);
    }

    // The library reads "--socket=" as "--socket" and would take the next
    // argument as its value ("--socket= --verbose" naming the socket
    // "--verbose"); spelled as two arguments the value is the empty text written.
    std::vector<std::string> separateEmptyValues(const std::vector<std::string>& arguments) const {
        std::vector<std::string> separated;
        bool optionsEnded = false;
        for (const auto& argument : arguments) {
            optionsEnded = optionsEnded || argument == "--";
            const bool emptyValue =
                !optionsEnded && argument.rfind("--", 0) == 0 && argument.find('=') == argument.size() - 1;
            const CLI::Option* option =
                emptyValue ? app.get_option_no_throw(argument.substr(0, argument.size() - 1)) : nullptr;
            if (option != nullptr && option->get_expected_min() > 0) {
                separated.push_back(argument.substr(0, argument.size() - 1));
                separated.emplace_back();
            } else {
                separated.push_back(argument);
            }
        }
        return separated;
    }

    std::string usageError(const std::string& message) const {
        return "Error: " + message + "\n" + formatter->make_usage(&app, app.get_name()) + "  See '" + app.get_name() +
               " --help' for more information.\n";
    }

    void convertValues(SonigrabKit& command) const {
        // Given but empty is a bad value, not an absent one.
        if (durationOption->count() > 0 && !parseDouble(durationText, command.duration)) {
            throw CLI::ConversionError("The value '" + durationText + "' is invalid for '--duration <duration>'");
        }
        if (sampleRateOption->count() > 0 && !parseInteger(sampleRateText, command.sampleRate)) {
            throw CLI::ConversionError("The value '" + sampleRateText +
                                       "' is invalid for '--sample-rate <sample-rate>'");
        }
    }
};

}  // namespace

void SonigrabKit::validate() {
    if (!(duration >= 0)) {
        throw ValidationError("Duration must be non-negative (got " + decimalText(duration) + ")");
    }
    if (std::find(std::begin(supportedSampleRates), std::end(supportedSampleRates), sampleRate) ==
        std::end(supportedSampleRates)) {
        std::string rates;
        for (auto rate : supportedSampleRates) {
            rates += (rates.empty() ? "" : ", ") + std::to_string(rate);
        }
        throw ValidationError("Sample rate must be one of: " + rates);
    }
    auto lowered = lowercased(source);
    if (lowered != "system" && lowered != "microphone" && lowered != "both") {
        throw ValidationError("Source must be one of: system, microphone, both");
    }
    source = std::move(lowered);
}

void SonigrabKit::run(const platform::Platform& platform) {
    platform::makeStandardOutputUnbuffered();
    auto logger = platform.makeLogger(std::string(kLogSubsystem), std::string(kLogCategory));

    const std::string prefix(kPrefix);
    if (verbose) {
        platform::printLine(prefix + "Starting audio capture");
        platform::printLine(prefix + "Version: " + std::string(configuration.version));
        platform::printLine(prefix + "Configuration:");
        platform::printLine("  - Source: " + source);
        platform::printLine("  - Socket: " + socket);
        platform::printLine("  - Duration: " + (duration > 0 ? decimalText(duration) + "s" : "indefinite"));
        platform::printLine("  - Sample Rate: " + std::to_string(sampleRate) + " Hz");
        platform::printLine("  - Verbose: true");
    }

    if (checkPermissions) {
        if (verbose) {
            platform::printLine(prefix + "Checking permissions for: " + source);
        }
        runPermissionCheck(platform);
    } else if (monitorMicUsage) {
        if (verbose) {
            platform::printLine(prefix + "Starting microphone usage monitoring");
        }
        runMonitor(platform, logger);
    } else {
        runCapture(platform, logger);
    }
}

void SonigrabKit::runPermissionCheck(const platform::Platform& /*platform*/) {
    throw std::runtime_error("The permission check is not available in this build");
}

void SonigrabKit::runMonitor(const platform::Platform& /*platform*/, const platform::LoggerPtr& /*logger*/) {
    throw std::runtime_error("Microphone usage monitoring is not available in this build");
}

void SonigrabKit::runCapture(const platform::Platform& platform, const platform::LoggerPtr& logger) {
    if (source == "microphone") {
        runMicrophoneCapture(platform, logger);
        return;
    }
    if (source == "system") {
        throw std::runtime_error("System audio capture is not available in this build");
    }
    throw std::runtime_error("Dual capture is not available in this build");
}

std::shared_ptr<SocketWriter> SonigrabKit::connectMonoWriter() const {
    if (verbose) {
        platform::printLine(std::string(kPrefix) + "Creating mono socket writer (1 channel)");
    }
    auto writer = std::make_shared<SocketWriter>(socket, static_cast<int>(sampleRate), 1, verbose);
    writer->connect();
    return writer;
}

// The capture finalizes the writer when it stops; after a failed start the
// socket closes when the writer is released.
void SonigrabKit::runMicrophoneCapture(const platform::Platform& platform, const platform::LoggerPtr& logger) {
    auto writer = connectMonoWriter();
    if (verbose) {
        platform::printLine(std::string(kPrefix) + "Starting microphone-only capture");
    }
    MicrophoneCapture::Services services{
        .audioEngines = platform.audioEngines,
        .captureDevices = platform.captureDevices,
        .audioObjects = platform.audioObjects,
        .mainQueue = platform.mainQueue,
        .userInitiatedQueue = platform.userInitiatedQueue,
    };
    auto capture = MicrophoneCapture::make(duration, logger, verbose, writer, nullptr, std::move(services));
    // Nothing cancels a single-source run.
    capture->startCapture(std::stop_token{});
}

std::variant<SonigrabKit, CommandLineOutcome> parseCommandLine(const std::vector<std::string>& arguments) {
    SonigrabKit command;
    Parser parser(command);
    try {
        // The library reads the arguments from the back.
        auto reversed = parser.separateEmptyValues(arguments);
        std::reverse(reversed.begin(), reversed.end());
        parser.app.parse(reversed);
        parser.convertValues(command);
        command.validate();
    } catch (const CLI::CallForHelp&) {
        return CommandLineOutcome{kExitSuccess, parser.app.help(), {}};
    } catch (const CLI::CallForVersion& version) {
        return CommandLineOutcome{kExitSuccess, std::string(version.what()) + "\n", {}};
    } catch (const CLI::ParseError& error) {
        return CommandLineOutcome{kExitUsage, {}, parser.usageError(error.what())};
    } catch (const ValidationError& error) {
        return CommandLineOutcome{kExitUsage, {}, parser.usageError(error.what())};
    }
    return command;
}

CommandLineOutcome runCommand(SonigrabKit& command, const platform::Platform& platform) {
    try {
        command.run(platform);
    } catch (const std::exception& error) {
        return {kExitFailure, {}, "Error: " + std::string(error.what()) + "\n"};
    } catch (...) {
        return {kExitFailure, {}, "Error: An unknown error occurred\n"};
    }
    return {};
}

namespace {

void writeOutcome(const CommandLineOutcome& outcome) {
    if (!outcome.standardOutput.empty()) {
        std::string_view text = outcome.standardOutput;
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

}  // namespace

int runProgram(const std::vector<std::string>& arguments, const std::function<platform::Platform()>& makePlatform) {
    auto parsed = parseCommandLine(arguments);
    if (auto* outcome = std::get_if<CommandLineOutcome>(&parsed)) {
        writeOutcome(*outcome);
        return outcome->exitStatus;
    }
    auto& command = std::get<SonigrabKit>(parsed);
    return platform::runWithMainQueue([&] {
        CommandLineOutcome outcome;
        try {
            auto platform = makePlatform();
            outcome = runCommand(command, platform);
        } catch (const std::exception& error) {
            outcome = {kExitFailure, {}, "Error: " + std::string(error.what()) + "\n"};
        }
        writeOutcome(outcome);
        return outcome.exitStatus;
    });
}

}  // namespace sonigrab
