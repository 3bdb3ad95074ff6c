/*
 * Parses and validates the command line into a SonigrabKit, then runs it in one of three modes: a
 * permission check that prints the checker's answer, a microphone-usage monitor, or a capture that
 * streams to a Unix socket. A single-source capture writes straight to a mono SocketWriter. In
 * dual mode both captures run as tasks that feed a StereoMixer, which alone writes, and a
 * DualCaptureOutcome decides when the run ends. Errors leave run() as exceptions, which runCommand
 * and runProgram turn into status 1 and an "Error: ..." message. Help, version and usage outcomes
 * are written before any platform is made.
 */
#include "sonigrab/Main.hpp"

#include "commandline/ValueConversion.hpp"
#include "platform/LineOutput.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Task.hpp"
#include "sonigrab/DecimalText.hpp"
#include "sonigrab/DualCaptureOutcome.hpp"
#include "sonigrab/MicrophoneCapture.hpp"
#include "sonigrab/MicrophoneUsageMonitor.hpp"
#include "sonigrab/PermissionChecker.hpp"
#include "sonigrab/SocketWriter.hpp"
#include "sonigrab/SonigrabError.hpp"
#include "sonigrab/StereoMixer.hpp"
#include "sonigrab/SystemSonigrab.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace sonigrab {

namespace {

constexpr std::string_view kPrefix = "[SonigrabKit] ";

// Each capture gets the shared platform services plus the line source it reads stop lines from;
// the designated initializers must follow the order of the Services fields.
MicrophoneCapture::Services microphoneServices(const platform::Platform& platform, LineSource& input) {
    return {
        .audioEngines = platform.audioEngines,
        .captureDevices = platform.captureDevices,
        .audioObjects = platform.audioObjects,
        .mainQueue = platform.mainQueue,
        .userInitiatedQueue = platform.userInitiatedQueue,
        .standardInput = &input,
    };
}

SystemSonigrab::Services systemServices(const platform::Platform& platform, LineSource& input) {
    return {
        .screenCapture = platform.screenCapture,
        .system = platform.system,
        .standardInput = &input,
    };
}

// A capture's start to its return: null when it ended normally, else what it threw.
template <class Capture>
std::exception_ptr captureToTheEnd(Capture& capture, std::stop_token token) {
    try {
        capture.startCapture(token);
        return nullptr;
    } catch (...) {
        // Any thrown value is caught, not only std::exception, so the task body always reports
        // this side to the outcome; a side that never reported would leave wait() blocked.
        return std::current_exception();
    }
}

// Rethrows only to recover the message; the pointer must not be null, and it is used only after
// wait() has returned an error.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unknown error occurred";
    }
}

// Lowers ASCII A–Z only, so other bytes, UTF-8 included, pass unchanged and the result does not
// depend on the C locale; "BOTH" becomes "both".
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

// The declared command line, bound to the command's fields; the two numbers
// are read as text and converted by our own rules.
struct Parser {
    commandline::CommandLine commandLine{
        {CommandConfiguration::commandName, CommandConfiguration::abstract, CommandConfiguration::version}};
    // Raw texts of --duration and --sample-rate, left empty until given; convertValues applies
    // parseDouble and parseInteger to them.
    std::string durationText;
    std::string sampleRateText;
    // Kept so convertValues can tell a given option from an absent one; when absent, the command's
    // preset value stays.
    CLI::Option* durationOption = nullptr;
    CLI::Option* sampleRateOption = nullptr;

    explicit Parser(SonigrabKit& command) {
        using Help = SonigrabKit::Help;
        commandLine.addOption("--socket", command.socket, Help::socket, "<socket>")->required();
        commandLine.addOption("--source", command.source, Help::source, "<source>")->default_str(command.source);
        // The help shows the preset as the default: duration 0 is shown as "0.0", sample rate as
        // "16000".
        durationOption = commandLine.addOption("--duration", durationText, Help::duration, "<duration>")
                             ->default_str(decimalText(command.duration));
        sampleRateOption = commandLine.addOption("--sample-rate", sampleRateText, Help::sampleRate, "<sample-rate>")
                               ->default_str(std::to_string(command.sampleRate));
        commandLine.addSwitch("--verbose", command.verbose, Help::verbose);
        commandLine.addSwitch("--check-permissions", command.checkPermissions, Help::checkPermissions);
        commandLine.addSwitch("--monitor-mic-usage", command.monitorMicUsage, Help::monitorMicUsage);
    }

    // Called from the parse callback before validate(), so validate sees the converted numbers.
    void convertValues(SonigrabKit& command) const {
        // Given but empty is a bad value, not an absent one.
        if (durationOption->count() > 0 && !commandline::parseDouble(durationText, command.duration)) {
            throw CLI::ConversionError("The value '" + durationText + "' is invalid for '--duration <duration>'");
        }
        // A well-formed but unsupported rate such as 12000 passes here and is rejected later by
        // validate().
        if (sampleRateOption->count() > 0 && !commandline::parseInteger(sampleRateText, command.sampleRate)) {
            throw CLI::ConversionError("The value '" + sampleRateText +
                                       "' is invalid for '--sample-rate <sample-rate>'");
        }
    }
};

}  // namespace

void SonigrabKit::validate() {
    // Written as a negated >= so that NaN fails too, since NaN >= 0 is false; -0.0 passes.
    if (!(duration >= 0)) {
        throw ValidationError("Duration must be non-negative (got " + decimalText(duration) + ")");
    }
    // An exact match against the fixed list; 12000 fails with "Sample rate must be one of: 8000,
    // 16000, 22050, 44100, 48000".
    if (std::find(std::begin(supportedSampleRates), std::end(supportedSampleRates), sampleRate) ==
        std::end(supportedSampleRates)) {
        std::string rates;
        for (auto rate : supportedSampleRates) {
            rates += (rates.empty() ? "" : ", ") + std::to_string(rate);
        }
        throw ValidationError("Sample rate must be one of: " + rates);
    }
    // Compared case-insensitively, and the lowered text is stored only once all checks have
    // passed, so runCapture can compare exact lower-case words.
    auto lowered = lowercased(source);
    if (lowered != "system" && lowered != "microphone" && lowered != "both") {
        throw ValidationError("Source must be one of: system, microphone, both");
    }
    source = std::move(lowered);
}

void SonigrabKit::run(const platform::Platform& platform) {
    platform::makeStandardOutputUnbuffered();
    auto logger = platform.makeLogger(std::string(kLogSubsystem), std::string(kLogCategory));

    if (verbose) {
        printVerbose("Starting audio capture");
        printVerbose("Version: " + std::string(configuration.version));
        printVerbose("Configuration:");
        platform::printLine("  - Source: " + source);
        platform::printLine("  - Socket: " + socket);
        // Zero, the preset, means no limit and prints "indefinite"; 2.5 prints "2.5s".
        platform::printLine("  - Duration: " + (duration > 0 ? decimalText(duration) + "s" : "indefinite"));
        platform::printLine("  - Sample Rate: " + std::to_string(sampleRate) + " Hz");
        platform::printLine("  - Verbose: true");
    }

    // The modes are exclusive and tested in this order: --check-permissions wins over
    // --monitor-mic-usage, and capture runs only when neither is set.
    if (checkPermissions) {
        printVerbose("Checking permissions for: " + source);
        runPermissionCheck(platform);
    } else if (monitorMicUsage) {
        printVerbose("Starting microphone usage monitoring");
        runMonitor(platform, logger);
    } else {
        runCapture(platform, logger);
    }
}

// Reads no standard input and opens no socket: the word alone answers.
void SonigrabKit::runPermissionCheck(const platform::Platform& platform) {
    const PermissionChecker::Services services{*platform.captureDevices, *platform.screenCapture, *platform.system};
    platform::printLineAndFlush(PermissionChecker::checkSonigrabPermission(source, verbose, services));
}

// Nothing stops the monitor: the process ends by a signal's default action.
void SonigrabKit::runMonitor(const platform::Platform& platform, const platform::LoggerPtr& logger) {
    auto monitor = MicrophoneUsageMonitor::make(
        logger, verbose, {platform.audioObjects, platform.processes, platform.userInitiatedQueue});
    monitor->startMonitoring(std::stop_token{});
}

void SonigrabKit::runCapture(const platform::Platform& platform, const platform::LoggerPtr& logger) {
    // validate() left source lower-cased, so exact comparison is enough; anything else, which
    // after validation can only be "both", takes the dual path.
    if (source == "microphone") {
        runMicrophoneCapture(platform, logger);
        return;
    }
    if (source == "system") {
        runSystemCapture(platform, logger);
        return;
    }
    runDualCapture(platform, logger);
}

LineSource& SonigrabKit::input() const {
    return standardInput != nullptr ? *standardInput : LineSource::standardInput();
}

void SonigrabKit::printVerbose(const std::string& text) const {
    if (verbose) {
        platform::printLine(std::string(kPrefix) + text);
    }
}

std::shared_ptr<SocketWriter> SonigrabKit::connectMonoWriter(const platform::LoggerPtr& logger) const {
    printVerbose("Creating mono socket writer (1 channel)");
    auto writer = std::make_shared<SocketWriter>(socket, static_cast<int>(sampleRate), 1, verbose, logger);
    // The connection is made before any capture is created, so a failure thrown by connect() ends
    // the run before a capture starts.
    writer->connect();
    return writer;
}

// The capture finalizes the writer when it stops; after a failed start the
// socket closes when the writer is released.
void SonigrabKit::runMicrophoneCapture(const platform::Platform& platform, const platform::LoggerPtr& logger) {
    auto writer = connectMonoWriter(logger);
    printVerbose("Starting microphone-only capture");
    auto capture =
        MicrophoneCapture::make(duration, logger, verbose, writer, nullptr, microphoneServices(platform, input()));
    // Nothing cancels a single-source run.
    capture->startCapture(std::stop_token{});
}

// The socket is connected before the version check, as for the microphone;
// the capture finalizes the writer when it stops.
void SonigrabKit::runSystemCapture(const platform::Platform& platform, const platform::LoggerPtr& logger) {
    auto writer = connectMonoWriter(logger);
    if (!platform.system->isOperatingSystemAtLeast(12, 3)) {
        throw SonigrabError::unsupportedSystem();
    }
    printVerbose("Starting system audio capture (ScreenCaptureKit)");
    auto capture = SystemSonigrab::make(duration, logger, verbose, writer, nullptr, systemServices(platform, input()));
    // Nothing cancels a single-source run.
    capture->startCapture(std::stop_token{});
}

// Both captures feed the mixer, which alone writes to the socket; run() ends
// the stream once both have stopped, or at once when either fails to start.
void SonigrabKit::runDualCapture(const platform::Platform& platform, const platform::LoggerPtr& logger) {
    // Here the version check comes first, before any socket is opened, unlike the single-source
    // system run.
    if (!platform.system->isOperatingSystemAtLeast(12, 3)) {
        throw SonigrabError::unsupportedSystem();
    }
    printVerbose("Starting dual capture mode (microphone + system)");
    printVerbose("Creating mono socket writer (1 channel, mic+sys summed)");
    auto writer = std::make_shared<SocketWriter>(socket, static_cast<int>(sampleRate), 1, verbose, logger);
    writer->connect();
    // The mixer holds the writer and is the only path to the socket: each capture gets a null
    // writer and a callback that hands its converted buffers to its own side of the mixer.
    auto mixer = StereoMixer::make(writer, logger, verbose);

    // The callback holds the mixer by shared pointer, so the mixer lives as long as the capture
    // keeps its callback.
    auto microphone = MicrophoneCapture::make(
        duration, logger, verbose, nullptr,
        [mixer](const platform::PcmBufferPtr& buffer) { mixer->addMicrophoneBuffer(buffer); },
        microphoneServices(platform, input()));
    auto system = SystemSonigrab::make(
        duration, logger, verbose, nullptr,
        [mixer](const platform::PcmBufferPtr& buffer) { mixer->addSystemBuffer(buffer); },
        systemServices(platform, input()));
    printVerbose("Starting concurrent microphone and system audio capture");

    using Side = DualCaptureOutcome::Side;
    // Shared with both task bodies, so it outlives this function even when the tasks are left
    // running after a failure.
    auto outcome = std::make_shared<DualCaptureOutcome>();
    // Each task passes its stop token on to startCapture, so cancel() below reaches that capture's
    // recording.
    platform::Task<void> microphoneTask([microphone, outcome](std::stop_token token) {
        outcome->finished(Side::microphone, captureToTheEnd(*microphone, token));
    });
    platform::Task<void> systemTask(
        [system, outcome](std::stop_token token) { outcome->finished(Side::system, captureToTheEnd(*system, token)); });

    // Returns on the first failure from either side, or once both sides have ended normally.
    if (const auto error = outcome->wait()) {
        printVerbose("Error in capture, cancelling remaining tasks: " + describe(error));
        // Neither is awaited: a cancelled capture stops on its own.
        microphoneTask.cancel();
        systemTask.cancel();
        // Mixer before writer, the same order as on success below, so anything the mixer still
        // passes on reaches the writer before it is finalized.
        mixer->finalize();
        writer->finalize();
        // The original exception goes on to runCommand, which reports its message with status 1.
        std::rethrow_exception(error);
    }
    printVerbose("Both captures completed successfully");
    printVerbose("Finalizing");
    mixer->finalize();
    writer->finalize();
}

std::variant<SonigrabKit, CommandLineOutcome> parseCommandLine(const std::vector<std::string>& arguments) {
    SonigrabKit command;
    Parser parser(command);
    // Conversion and validation run only once CLI11 parsing has succeeded; an outcome (help,
    // version or a usage error) takes precedence over the command.
    auto outcome = parser.commandLine.parse(arguments, [&] {
        parser.convertValues(command);
        command.validate();
    });
    if (outcome) {
        return *outcome;
    }
    return command;
}

CommandLineOutcome runCommand(SonigrabKit& command, const platform::Platform& platform) {
    try {
        command.run(platform);
    } catch (const std::exception& error) {
        // Only the message reaches the caller, with status 1 and no standard-output text.
        return {kExitFailure, {}, "Error: " + std::string(error.what()) + "\n"};
    } catch (...) {
        return {kExitFailure, {}, "Error: An unknown error occurred\n"};
    }
    return {};
}

int runProgram(const std::vector<std::string>& arguments, const std::function<platform::Platform()>& makePlatform) {
    auto parsed = parseCommandLine(arguments);
    if (auto* outcome = std::get_if<CommandLineOutcome>(&parsed)) {
        commandline::writeOutcome(*outcome);
        return outcome->exitStatus;
    }
    auto& command = std::get<SonigrabKit>(parsed);
    return platform::runWithMainQueue([&] {
        CommandLineOutcome outcome;
        try {
            // The platform is made inside the try, so a failure while building it is also reported
            // as "Error: ..." with status 1 instead of escaping the main-queue work.
            auto platform = makePlatform();
            outcome = runCommand(command, platform);
        } catch (const std::exception& error) {
            outcome = {kExitFailure, {}, "Error: " + std::string(error.what()) + "\n"};
        }
        commandline::writeOutcome(outcome);
        return outcome.exitStatus;
    });
}

}  // namespace sonigrab
