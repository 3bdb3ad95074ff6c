/*
 * Builds the Platform value from the fakes' shared pointers plus raw pointers to the two queues,
 * which this object must outlive.
 */
#include "fake/FakePlatform.hpp"

namespace platform::fake {

Platform FakePlatform::platform() const {
    Platform result;
    result.audioEngines = audioEngines;
    result.captureDevices = captureDevices;
    result.screenCapture = screenCapture;
    result.audioObjects = audioObjects;
    result.processes = processes;
    result.system = system;
    result.mainQueue = mainQueue.get();
    result.userInitiatedQueue = userInitiatedQueue.get();
    // The lambda holds its own shared_ptr to the logger, so each makeLogger call records its
    // channel and returns that same logger.
    result.makeLogger = [logger = logger](const std::string& subsystem, const std::string& category) -> LoggerPtr {
        logger->recordChannel(subsystem, category);
        return logger;
    };
    return result;
}

// User-initiated first, so work it posts to the main queue is run by the second step.
void FakePlatform::drainQueues() const {
    runOnQueueAndWait(*userInitiatedQueue, [] {});
    runOnQueueAndWait(*mainQueue, [] {});
}

}  // namespace platform::fake
