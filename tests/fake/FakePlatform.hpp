#pragma once

#include "fake/FakeAudioEngine.hpp"
#include "fake/FakeAudioObjects.hpp"
#include "fake/FakeCaptureDevices.hpp"
#include "fake/FakeLogger.hpp"
#include "fake/FakeProcesses.hpp"
#include "fake/FakeScreenCapture.hpp"
#include "fake/FakeSystemInfo.hpp"
#include "fake/WaitUntil.hpp"

#include "platform/Platform.hpp"
#include "platform/SerialQueue.hpp"

#include <memory>

namespace platform::fake {

// Every fake service, and two serial queues standing in for the main queue and
// the global user-initiated queue. platform() hands them to the logic; keep
// this object alive longer than the logic that uses them.
struct FakePlatform {
    std::shared_ptr<FakeAudioEngineFactory> audioEngines = std::make_shared<FakeAudioEngineFactory>();
    std::shared_ptr<FakeCaptureDevices> captureDevices = std::make_shared<FakeCaptureDevices>();
    std::shared_ptr<FakeScreenCapture> screenCapture = std::make_shared<FakeScreenCapture>();
    std::shared_ptr<FakeAudioObjects> audioObjects = std::make_shared<FakeAudioObjects>();
    std::shared_ptr<FakeProcesses> processes = std::make_shared<FakeProcesses>();
    std::shared_ptr<FakeSystemInfo> system = std::make_shared<FakeSystemInfo>();
    // makeLogger records the subsystem and category on it and returns it.
    std::shared_ptr<FakeLogger> logger = std::make_shared<FakeLogger>();
    // Last: stopped first, so what they still run finds the fakes alive.
    std::shared_ptr<SerialQueue> mainQueue = std::make_shared<SerialQueue>("main");
    std::shared_ptr<SerialQueue> userInitiatedQueue = std::make_shared<SerialQueue>("global.user-initiated");

    Platform platform() const;

    // Runs what the user-initiated queue holds, then what the main queue holds
    // by then (listeners hand their work to the main queue). Never call it
    // from either queue.
    void drainQueues() const;
};

}  // namespace platform::fake
