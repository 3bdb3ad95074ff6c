// sonigrab's command line: any arguments (split at NUL bytes) give either a
// valid command or help, version or a usage error, never anything else.
#include "FuzzCheck.hpp"
#include "FuzzCommandLine.hpp"
#include "sonigrab/Main.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

constexpr std::size_t kMaxArguments = 24;

void checkCommand(const sonigrab::SonigrabKit& command) {
    FUZZ_CHECK(command.source == "system" || command.source == "microphone" || command.source == "both");
    const auto& rates = sonigrab::SonigrabKit::supportedSampleRates;
    FUZZ_CHECK(std::find(std::begin(rates), std::end(rates), command.sampleRate) != std::end(rates));
    FUZZ_CHECK(command.duration >= 0);
}

void checkOutcome(const sonigrab::CommandLineOutcome& outcome) {
    if (outcome.exitStatus == sonigrab::kExitSuccess) {
        FUZZ_CHECK(!outcome.standardOutput.empty() && outcome.standardError.empty());
        return;
    }
    checkUsageError(outcome, "Usage: sonigrab --socket <socket>");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const auto arguments = splitArguments(std::string_view(reinterpret_cast<const char*>(bytes), size), kMaxArguments);
    const auto parsed = sonigrab::parseCommandLine(arguments);
    if (const auto* command = std::get_if<sonigrab::SonigrabKit>(&parsed)) {
        checkCommand(*command);
    } else {
        checkOutcome(std::get<sonigrab::CommandLineOutcome>(parsed));
    }
    // The same arguments give the same answer: no state survives a parse.
    const auto again = sonigrab::parseCommandLine(arguments);
    FUZZ_CHECK(again.index() == parsed.index());
    if (const auto* outcome = std::get_if<sonigrab::CommandLineOutcome>(&again)) {
        const auto& first = std::get<sonigrab::CommandLineOutcome>(parsed);
        FUZZ_CHECK(outcome->exitStatus == first.exitStatus && outcome->standardError == first.standardError);
    }
    return 0;
}
