#pragma once

#include <string>
#include <vector>

namespace test_support {

// What a program run to its end left behind.
struct ProgramResult {
    // The exit status, or -1 when the program did not exit normally (a signal).
    int exitStatus = -1;
    std::string standardOutput;
    std::string standardError;
};

// Runs `path` with `arguments` (without the program name), standard input
// empty, and waits for it to end. Throws std::runtime_error when it cannot start.
ProgramResult runToCompletion(const std::string& path, const std::vector<std::string>& arguments);

// The folder that holds the running executable, where the build puts the programs too.
std::string executableFolder();

}  // namespace test_support
