#include "hearkey/Hearkey.hpp"
#include "platform/StandardDescriptors.hpp"
#include "platform/linux/LinuxPlatform.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Before anything opens a descriptor: a closed standard output must not
    // become the sound server's socket and take the answer.
    if (!platform::fillClosedStandardDescriptors()) {
        std::fputs("hearkey: cannot open /dev/null for a closed standard descriptor\n", stderr);
        return EXIT_FAILURE;
    }
    const int status =
        hearkey::runProgram(std::vector<std::string>(argv + 1, argv + argc), platform::linux_audio::makeLinuxPlatform);
    // Standard output keeps its buffering until here; the platform's threads may still run.
    std::fflush(nullptr);
    std::_Exit(status);
}
