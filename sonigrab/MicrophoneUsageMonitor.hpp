#pragma once

#include "platform/AudioObjects.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/Logger.hpp"
#include "platform/Processes.hpp"
#include "platform/RepeatingTimer.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/Task.hpp"
#include "sonigrab/DebounceState.hpp"
#include "sonigrab/MicrophoneUsageEvent.hpp"
#include "sonigrab/ProcessDiscovery.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace sonigrab {

// The monitor's periods; tests shorten them.
struct MonitorTiming {
    std::chrono::nanoseconds heartbeatInterval = std::chrono::seconds(2);
    // Counted from the end of the previous poll.
    std::chrono::nanoseconds pollingInterval = std::chrono::seconds(3);
    std::chrono::nanoseconds debounceDuration = std::chrono::milliseconds(500);
};

// Watches the default input device and reports on standard output, as
// "AUDIO_EVENT: " lines, when the microphone comes into use, which
// applications use it (polled while it is in use) and when it is no longer
// used, with a heartbeat meanwhile. Follows changes of the default input.
//
// Threads: all of its state lives on its own serial queue; listeners, the
// polling task and the public calls only hand work to that queue.
class MicrophoneUsageMonitor : public std::enable_shared_from_this<MicrophoneUsageMonitor> {
public:
    struct Services {
        std::shared_ptr<platform::AudioObjects> audioObjects;
        std::shared_ptr<platform::Processes> processes;
        // Where the platform calls the listeners.
        platform::DispatchQueue* userInitiatedQueue = nullptr;
    };

    using Timing = MonitorTiming;

    static std::shared_ptr<MicrophoneUsageMonitor> make(platform::LoggerPtr logger, bool verbose, Services services,
                                                        Timing timing = {});
    ~MicrophoneUsageMonitor();

    MicrophoneUsageMonitor(const MicrophoneUsageMonitor&) = delete;
    MicrophoneUsageMonitor& operator=(const MicrophoneUsageMonitor&) = delete;

    // Starts monitoring, then returns only once `token` is stopped or
    // stopMonitoring() ran; at once when monitoring is already on.
    void startMonitoring(std::stop_token token);
    // Ends monitoring; nothing when it is off.
    void stopMonitoring();

private:
    friend class MicrophoneUsageMonitorTestAccess;

    MicrophoneUsageMonitor(platform::LoggerPtr logger, bool verbose, Services services, Timing timing);

    // Each of these runs on stateQueue_.
    bool beginMonitoring();
    void endMonitoring();
    void bindToCurrentDefaultInputDevice(bool emitInitialEvent);
    void registerDefaultInputDeviceListener();
    void removeDefaultInputDeviceListener();
    void handleDefaultInputDeviceChange();
    void registerPropertyListener(platform::AudioObjectID device);
    void removePropertyListener();
    void handleMicStateChange();
    void scheduleStateRecheck();
    std::vector<ProcessInfo> onMicrophoneStarted();
    void onMicrophoneStopped();
    void startPollingProcessList(const std::vector<ProcessInfo>& baseline);
    void stopPollingProcessList();
    void pollProcessList(std::uint64_t generation);
    void startHeartbeat();
    void sendEvent(const MicrophoneUsageEvent& event);

    bool isDeviceRunning(platform::AudioObjectID device);
    // Runs `work` on stateQueue_ and waits for it, also when already there.
    void runOnStateQueue(const std::function<void()>& work);
    void say(const std::string& text) const;
    void sayVerbose(const std::string& text) const;

    const platform::LoggerPtr logger_;
    const bool verbose_;
    const Services services_;
    const Timing timing_;

    // Written on stateQueue_ only; read without it by startMonitoring()'s wait.
    std::atomic<bool> isMonitoring_ = false;
    DebounceState debounce_;
    std::optional<platform::AudioObjectID> currentDeviceID_;
    platform::AudioObjectPropertyListenerBlock devicePropertyListenerBlock_;
    platform::AudioObjectPropertyListenerBlock defaultInputListenerBlock_;
    ProcessDiscovery discovery_;
    std::optional<platform::Task<void>> pollingTask_;
    // Tells a poll that was already under way when polling stopped to do nothing.
    std::uint64_t pollingGeneration_ = 0;
    std::set<std::string> lastKnownProcesses_;
    std::optional<platform::Task<void>> heartbeatTask_;
    // Reads a change the debounce held back once its interval is over.
    std::unique_ptr<platform::RepeatingTimer> recheckTimer_;

    // Last: its remaining work runs while everything above still exists.
    platform::SerialQueue stateQueue_{"MicrophoneUsageMonitor.State"};
};

}  // namespace sonigrab
