#include "sonigrab/Main.hpp"
#include "platform/StandardDescriptors.hpp"
#include "platform/linux/LinuxPlatform.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Before anything opens a descriptor: a closed standard output must not
    // become the audio socket.
    if (!platform::fillClosedStandardDescriptors()) {
        std::fputs("sonigrab: cannot open /dev/null for a closed standard descriptor\n", stderr);
        return EXIT_FAILURE;
    }
    const int status =
        sonigrab::runProgram(std::vector<std::string>(argv + 1, argv + argc), platform::linux_audio::makeLinuxPlatform);
    // Tasks of a cancelled capture may still be winding down: end the process
    // without tearing static objects down under them.
    std::fflush(nullptr);
    std::_Exit(status);
}
