#include "hearkey/Hearkey.hpp"
#include "platform/linux/LinuxPlatform.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Whatever secures closed standard descriptors belongs here, before anything opens a descriptor.
    const int status =
        hearkey::runProgram(std::vector<std::string>(argv + 1, argv + argc), platform::linux_audio::makeLinuxPlatform);
    // Standard output keeps its buffering until here; the platform's threads may still run.
    std::fflush(nullptr);
    std::_Exit(status);
}
