#pragma once

#include "platform/AudioEngine.hpp"
#include "platform/AudioObjects.hpp"
#include "platform/CaptureDevices.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/Logger.hpp"
#include "platform/Processes.hpp"
#include "platform/ScreenCapture.hpp"
#include "platform/SystemInfo.hpp"

#include <functional>
#include <memory>
#include <string>

namespace platform {

// Every platform service the programs use. `main` fills it with the real ones,
// tests with fakes; the logic receives the services it needs from its creator.
struct Platform {
    std::shared_ptr<AudioEngineFactory> audioEngines;
    std::shared_ptr<CaptureDevices> captureDevices;
    std::shared_ptr<ScreenCapture> screenCapture;
    std::shared_ptr<AudioObjects> audioObjects;
    std::shared_ptr<Processes> processes;
    std::shared_ptr<SystemInfo> system;
    // Where the main thread's work and the listener blocks run.
    DispatchQueue* mainQueue = nullptr;
    DispatchQueue* userInitiatedQueue = nullptr;
    // A system-log channel under the program's subsystem and a category.
    std::function<LoggerPtr(const std::string& subsystem, const std::string& category)> makeLogger;
};

}  // namespace platform
