#pragma once

#include "commandline/CommandLine.hpp"
#include "platform/Logger.hpp"
#include "platform/Platform.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sonigrab {

class LineSource;
class SocketWriter;

// The program's identity as the command line shows it.
struct CommandConfiguration {
    static constexpr std::string_view commandName = "sonigrab";
    static constexpr std::string_view abstract =
        "Stream audio (microphone/system/both) to Unix socket (16kHz Int16 PCM)";
    static constexpr std::string_view version = "2.0.0";
};

// The system-log channel of the tool.
inline constexpr std::string_view kLogSubsystem = "com.sonigrab.audio";
inline constexpr std::string_view kLogCategory = "Sonigrab";

using commandline::CommandLineOutcome;
using commandline::kExitFailure;
using commandline::kExitSuccess;
using commandline::kExitUsage;
using commandline::ValidationError;

// The root command: one run per process, in one of three modes.
struct SonigrabKit {
    static constexpr CommandConfiguration configuration{};

    struct Help {
        static constexpr std::string_view socket = "Unix socket path for streaming audio";
        static constexpr std::string_view source = "Audio source: 'system', 'microphone', or 'both'";
        static constexpr std::string_view duration = "Recording duration in seconds (0 for indefinite)";
        static constexpr std::string_view sampleRate = "Sample rate for audio (default: 16000)";
        static constexpr std::string_view verbose = "Enable verbose logging";
        static constexpr std::string_view checkPermissions = "Check permission status without recording";
        static constexpr std::string_view monitorMicUsage = "Monitor microphone usage by other applications";
    };

    static constexpr std::int64_t supportedSampleRates[] = {8000, 16000, 22050, 44100, 48000};

    std::string socket;
    std::string source = "system";
    double duration = 0;
    std::int64_t sampleRate = 16000;
    bool verbose = false;
    bool checkPermissions = false;
    bool monitorMicUsage = false;

    // Where the captures read "stop" lines; null for the process's standard
    // input. Not an option: tests hand in a pipe.
    LineSource* standardInput = nullptr;

    // Throws ValidationError at the first check that fails; on success leaves
    // `source` lower-cased.
    void validate();

    // Runs the chosen mode to its end; its failures leave as exceptions.
    void run(const platform::Platform& platform);

private:
    void runPermissionCheck(const platform::Platform& platform);
    void runMonitor(const platform::Platform& platform, const platform::LoggerPtr& logger);
    void runCapture(const platform::Platform& platform, const platform::LoggerPtr& logger);
    void runMicrophoneCapture(const platform::Platform& platform, const platform::LoggerPtr& logger);
    void runSystemCapture(const platform::Platform& platform, const platform::LoggerPtr& logger);
    void runDualCapture(const platform::Platform& platform, const platform::LoggerPtr& logger);
    LineSource& input() const;
    void printVerbose(const std::string& text) const;
    std::shared_ptr<SocketWriter> connectMonoWriter(const platform::LoggerPtr& logger) const;
};

// Parses, converts and validates the arguments (without the program name).
// Returns the command to run, or the outcome of help, version or a usage error.
std::variant<SonigrabKit, CommandLineOutcome> parseCommandLine(const std::vector<std::string>& arguments);

// Runs the command; an error leaving it becomes status 1 and its message.
CommandLineOutcome runCommand(SonigrabKit& command, const platform::Platform& platform);

// The whole program: parse, then run the command on a task while the calling
// (main) thread services the main queue. Writes help, version and error texts
// to the standard streams; returns the exit status. The platform is made only
// once the command line is known to be good.
int runProgram(const std::vector<std::string>& arguments, const std::function<platform::Platform()>& makePlatform);

}  // namespace sonigrab
