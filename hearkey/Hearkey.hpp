#pragma once

#include "commandline/CommandLine.hpp"
#include "platform/Platform.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hearkey {

using commandline::CommandLineOutcome;

// The program's identity as the command line shows it.
struct CommandConfiguration {
    static constexpr std::string_view commandName = "hearkey";
    static constexpr std::string_view abstract = "Check and request microphone permissions on macOS";
    static constexpr std::string_view version = "1.0.0";
};

// The root command: one action per run, chosen by the first switch set in the
// order status, device list, access test, request; the status when none is.
struct Hearkey {
    static constexpr CommandConfiguration configuration{};

    struct Help {
        static constexpr std::string_view checkStatus = "Check current microphone permission status";
        static constexpr std::string_view request = "Request microphone permissions";
        static constexpr std::string_view listDevices = "List available audio input devices";
        static constexpr std::string_view testAccess = "Test microphone access";
        static constexpr std::string_view verbose = "Enable verbose logging";
    };

    bool checkStatus = false;
    bool request = false;
    bool listDevices = false;
    bool testAccess = false;
    bool verbose = false;

    // Prints the action's result lines (and, with `verbose`, the banner and
    // the diagnostic lines before them). Never fails.
    void run(const platform::Platform& platform) const;
};

// Parses the arguments (without the program name). Returns the command to
// run, or the outcome of help, version, completion script, help dump or a
// usage error.
std::variant<Hearkey, CommandLineOutcome> parseCommandLine(const std::vector<std::string>& arguments);

// Runs the command on a task while the calling (main) thread services the
// main queue. A failure of the platform is status 1 with "Error: " and its
// description for standard error; nothing is written here.
CommandLineOutcome runCommand(const Hearkey& command, const std::function<platform::Platform()>& makePlatform);

// The whole program: parse, then run the command on a task while the calling
// (main) thread services the main queue; returns the exit status. The
// platform is made only once the command line is known to be good.
int runProgram(const std::vector<std::string>& arguments, const std::function<platform::Platform()>& makePlatform);

}  // namespace hearkey
