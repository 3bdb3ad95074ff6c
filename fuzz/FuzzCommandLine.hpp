#pragma once

#include "FuzzCheck.hpp"
#include "commandline/CommandLine.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// What the command-line fuzz targets share: arguments from the fuzzer's bytes,
// and the form of a refused command line.

// The bytes split at NUL bytes into at most `maxArguments` arguments.
inline std::vector<std::string> splitArguments(std::string_view bytes, std::size_t maxArguments) {
    std::vector<std::string> arguments;
    while (!bytes.empty() && arguments.size() < maxArguments) {
        const std::size_t end = std::min(bytes.find('\0'), bytes.size());
        arguments.emplace_back(bytes.substr(0, end));
        bytes.remove_prefix(std::min(end + 1, bytes.size()));
    }
    return arguments;
}

// A usage error: status 64, nothing on standard output, and on standard error
// the error line followed by the usage, which begins with `usage`.
inline void checkUsageError(const commandline::CommandLineOutcome& outcome, std::string_view usage) {
    FUZZ_CHECK(outcome.exitStatus == commandline::kExitUsage);
    FUZZ_CHECK(outcome.standardOutput.empty());
    FUZZ_CHECK(outcome.standardError.starts_with("Error: "));
    FUZZ_CHECK(outcome.standardError.find("\n" + std::string(usage)) != std::string::npos);
}
