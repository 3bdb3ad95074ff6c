#pragma once

#include "platform/Processes.hpp"
#include "platform/linux/PulseAudioObjects.hpp"

#include <memory>

namespace platform::linux_audio {

// Processes as /proc and the sound server know them. An application is a
// process that is a client of the sound server: that is where the names a
// user recognises (application.name, application.id) are kept. They are read
// from the audio objects' copy of the server, the one their processes come from.
class ProcProcesses final : public Processes {
public:
    explicit ProcProcesses(std::shared_ptr<PulseAudioObjects> audioObjects);

    std::optional<RunningApplication> runningApplication(std::int32_t pid) override;
    std::optional<KernelProcessRecord> kernelProcessRecord(std::int32_t pid) override;
    std::optional<std::string> executablePath(std::int32_t pid) override;

private:
    std::shared_ptr<PulseAudioObjects> audioObjects_;
};

}  // namespace platform::linux_audio
