/*
 * Builds the Linux Platform bundle. The audio engine factory, capture devices, screen capture and
 * audio objects all share one PulseConnection. Process lookups go through that same audio-objects
 * instance. Each logger it makes writes to syslog.
 */
#include "platform/linux/LinuxPlatform.hpp"

#include "platform/MainQueue.hpp"
#include "platform/linux/LinuxSystemInfo.hpp"
#include "platform/linux/ProcProcesses.hpp"
#include "platform/linux/PulseAudioEngine.hpp"
#include "platform/linux/PulseAudioObjects.hpp"
#include "platform/linux/PulseCaptureDevices.hpp"
#include "platform/linux/PulseConnection.hpp"
#include "platform/linux/PulseScreenCapture.hpp"
#include "platform/linux/SyslogLogger.hpp"

#include <cerrno>
#include <memory>

namespace platform::linux_audio {

Platform makeLinuxPlatform() {
    // One connection for every service; nothing talks to the server until a service is used.
    const auto connection = PulseConnection::shared();
    Platform platform;
    platform.audioEngines = std::make_shared<PulseAudioEngineFactory>(connection);
    platform.captureDevices = std::make_shared<PulseCaptureDevices>(connection);
    platform.screenCapture = std::make_shared<PulseScreenCapture>(connection);
    // Kept in a local so the processes service holds this very instance and reads application
    // names from the same copy of the server state that property listeners are fed from.
    const auto audioObjects = std::make_shared<PulseAudioObjects>(connection);
    platform.audioObjects = audioObjects;
    platform.processes = std::make_shared<ProcProcesses>(audioObjects);
    platform.system = std::make_shared<LinuxSystemInfo>();
    // The queues live for the whole process; the platform keeps only their addresses and does not
    // own them.
    platform.mainQueue = &mainQueue();
    platform.userInitiatedQueue = &globalUserInitiatedQueue();
    // syslog knows programs by name; the subsystem adds nothing there.
    platform.makeLogger = [](const std::string& /*subsystem*/, const std::string& category) -> LoggerPtr {
        // program_invocation_short_name is the GNU global declared by errno.h, which is why
        // <cerrno> is included.
        return std::make_shared<SyslogLogger>(program_invocation_short_name, category);
    };
    return platform;
}

}  // namespace platform::linux_audio
