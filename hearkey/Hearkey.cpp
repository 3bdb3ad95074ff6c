/*
 * Parses hearkey's switches into a Hearkey, runs the chosen action, and turns what happens into an
 * exit status and written output. parseCommandLine binds each switch to a field of a local
 * Hearkey, so a good parse returns that command already filled in. runProgram writes a parse
 * outcome at once; otherwise it hands the command to runCommand, which makes the platform and runs
 * the action inside the main-queue task, turning any exception that escapes into a failure
 * outcome.
 */
#include "hearkey/Hearkey.hpp"

#include "hearkey/MicrophonePermissionManager.hpp"
#include "platform/LineOutput.hpp"
#include "platform/MainQueue.hpp"

namespace hearkey {

namespace {

// An empty list prints the single word no_devices; otherwise each device gets one line, its name
// and then its unique ID in parentheses, both passed through escapeControlCharacters first.
void printDevices(const std::vector<AudioDevice>& devices) {
    if (devices.empty()) {
        platform::printLine("no_devices");
        return;
    }
    for (const auto& device : devices) {
        platform::printLine("device: " + platform::escapeControlCharacters(device.name) + " (" +
                            platform::escapeControlCharacters(device.uniqueID) + ")");
    }
}

}  // namespace

void Hearkey::run(const platform::Platform& platform) const {
    if (verbose) {
        platform::printLine("macOS Hearkey Manager");
        platform::printLine(std::string(36, '='));
    }
    // The manager shares the platform's capture devices and lives only for this one run.
    const MicrophonePermissionManager manager(verbose, platform.captureDevices);
    // First match wins; no switch at all asks for the status.
    if (checkStatus || !(listDevices || testAccess || request)) {
        // With both --request and --check-status given, only the status is printed and no request
        // is made.
        platform::printLine(word(manager.checkPermissionStatus()));
    } else if (listDevices) {
        printDevices(manager.getAvailableDevices());
    } else if (testAccess) {
        platform::printLine(manager.testMicrophoneAccess() ? "access_granted" : "access_denied");
    } else {
        platform::printLine(manager.requestPermission() ? "granted" : "denied");
    }
}

std::variant<Hearkey, CommandLineOutcome> parseCommandLine(const std::vector<std::string>& arguments) {
    Hearkey command;
    // Each addSwitch binds a field of `command` by reference, so parse writes into it directly.
    commandline::CommandLine commandLine(
        {CommandConfiguration::commandName, CommandConfiguration::abstract, CommandConfiguration::version});
    using Help = Hearkey::Help;
    commandLine.addSwitch("--check-status", command.checkStatus, Help::checkStatus);
    commandLine.addSwitch("--request", command.request, Help::request);
    commandLine.addSwitch("--list-devices", command.listDevices, Help::listDevices);
    commandLine.addSwitch("--test-access", command.testAccess, Help::testAccess);
    commandLine.addSwitch("--verbose", command.verbose, Help::verbose);
    // Help, version or a usage error comes back as an outcome, and the partly filled command is
    // dropped.
    if (auto outcome = commandLine.parse(arguments)) {
        return *outcome;
    }
    return command;
}

CommandLineOutcome runCommand(const Hearkey& command, const std::function<platform::Platform()>& makePlatform) {
    // The actions turn every outcome into a word; what still escapes is the
    // platform's own failure (no main loop, no thread), which ends the run.
    try {
        // makePlatform is called inside the task, so the catches below also cover a failure to
        // make the platform.
        platform::runWithMainQueue([&] {
            command.run(makePlatform());
            return commandline::kExitSuccess;
        });
    } catch (const std::exception& error) {
        return {commandline::kExitFailure, {}, "Error: " + std::string(error.what()) + "\n"};
    } catch (...) {
        return {commandline::kExitFailure, {}, "Error: An unknown error occurred\n"};
    }
    // The status the task returns is not used; a run with no exception ends in a
    // default-constructed outcome.
    return {};
}

int runProgram(const std::vector<std::string>& arguments, const std::function<platform::Platform()>& makePlatform) {
    auto parsed = parseCommandLine(arguments);
    // On this path the platform is never made, so help or a usage error needs no audio system.
    if (auto* outcome = std::get_if<CommandLineOutcome>(&parsed)) {
        commandline::writeOutcome(*outcome);
        return outcome->exitStatus;
    }
    const auto outcome = runCommand(std::get<Hearkey>(parsed), makePlatform);
    commandline::writeOutcome(outcome);
    return outcome.exitStatus;
}

}  // namespace hearkey
