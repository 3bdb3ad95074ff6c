/*
 * Watches whether the default input device is running anywhere and prints an event line whenever
 * its state or its list of users changes. State work runs on stateQueue_: platform listener
 * callbacks hop onto it, and runOnStateQueue runs work inline when already there, so sync never
 * waits on itself. A default-input listener moves a running-state listener to each new default
 * device. A debounce decides whether a running change is reported, with a delayed recheck for
 * changes that come too soon. While the microphone is on, a polling task compares the users every
 * interval, and a heartbeat task prints a ping line throughout; startMonitoring blocks until its
 * token stops or monitoring ends.
 */
#include "sonigrab/MicrophoneUsageMonitor.hpp"

#include "platform/LineOutput.hpp"

#include <exception>
#include <utility>

namespace sonigrab {

namespace {

constexpr platform::AudioObjectPropertyAddress kDefaultInputAddress{platform::kAudioHardwarePropertyDefaultInputDevice};
constexpr platform::AudioObjectPropertyAddress kDeviceRunningAddress{
    platform::kAudioDevicePropertyDeviceIsRunningSomewhere};

const char* onOff(bool state) { return state ? "ON" : "OFF"; }

// A process as polling compares them: pid and bundle identifier.
std::set<std::string> processKeys(const std::vector<ProcessInfo>& processes) {
    // Example: pid 412 with bundle "com.x" gives the key "412_com.x". The name is not part of the
    // key, so a renamed process is no change. The keys form a set, so order does not matter and
    // duplicates collapse.
    std::set<std::string> keys;
    for (const auto& process : processes) {
        keys.insert(std::to_string(process.pid) + "_" + process.bundleId);
    }
    return keys;
}

// Stamped with the current wall-clock time in UTC; deviceName keeps its default.
MicrophoneUsageEvent makeEvent(std::vector<ProcessInfo> processes) {
    MicrophoneUsageEvent event;
    event.processes = std::move(processes);
    event.timestamp = iso8601Timestamp(std::chrono::system_clock::now());
    return event;
}

// A cancelled sleep is no error: the caller looks at the token next.
void sleepUnlessCancelled(std::chrono::nanoseconds duration, std::stop_token token) {
    try {
        platform::sleepFor(duration, token);
    } catch (const platform::CancellationError&) {
    }
}

struct DefaultInput {
    platform::OSStatus status = 0;
    platform::AudioObjectID device = 0;
};

// When the lookup fails the device stays 0, so callers check the status and, when binding, zero as
// well.
DefaultInput readDefaultInput(platform::AudioObjects& objects) {
    DefaultInput input;
    input.status = platform::getPropertyValue(objects, platform::kAudioObjectSystemObject,
                                              platform::kAudioHardwarePropertyDefaultInputDevice, input.device);
    return input;
}

}  // namespace

std::shared_ptr<MicrophoneUsageMonitor> MicrophoneUsageMonitor::make(platform::LoggerPtr logger, bool verbose,
                                                                     Services services, Timing timing) {
    return std::shared_ptr<MicrophoneUsageMonitor>(
        new MicrophoneUsageMonitor(std::move(logger), verbose, std::move(services), timing));
}

MicrophoneUsageMonitor::MicrophoneUsageMonitor(platform::LoggerPtr logger, bool verbose, Services services,
                                               Timing timing)
    : logger_(std::move(logger)),
      verbose_(verbose),
      services_(std::move(services)),
      timing_(timing),
      discovery_(*services_.audioObjects, *services_.processes, verbose) {
    // The debounce starts counting from construction, and its window is converted to the debounce
    // clock's own duration type.
    debounce_.lastChangeTime = DebounceState::Clock::now();
    debounce_.debounceDuration = std::chrono::duration_cast<DebounceState::Clock::duration>(timing.debounceDuration);
}

MicrophoneUsageMonitor::~MicrophoneUsageMonitor() {
    // The removals after endMonitoring matter only when it returned early; each returns at once
    // when its block is already gone.
    runOnStateQueue([this] {
        endMonitoring();
        removePropertyListener();
        removeDefaultInputDeviceListener();
    });
}

void MicrophoneUsageMonitor::runOnStateQueue(const std::function<void()>& work) {
    // A sync call from the queue itself would wait on itself, so the work runs inline there
    // instead.
    if (stateQueue_.isCurrent()) {
        work();
    } else {
        stateQueue_.sync(work);
    }
}

void MicrophoneUsageMonitor::say(const std::string& text) const {
    platform::printLine(std::string(kMonitorLinePrefix) + text);
}

void MicrophoneUsageMonitor::sayVerbose(const std::string& text) const {
    if (verbose_) {
        say(text);
    }
}

void MicrophoneUsageMonitor::startMonitoring(std::stop_token token) {
    bool started = false;
    // A second call while already monitoring gets false and returns at once. Otherwise the loop
    // wakes each second, so stopMonitoring ends it within about a second.
    runOnStateQueue([&] { started = beginMonitoring(); });
    if (!started) {
        return;
    }
    while (!token.stop_requested() && isMonitoring_) {
        sleepUnlessCancelled(std::chrono::seconds(1), token);
    }
}

void MicrophoneUsageMonitor::stopMonitoring() {
    runOnStateQueue([this] { endMonitoring(); });
}

bool MicrophoneUsageMonitor::beginMonitoring() {
    if (isMonitoring_) {
        return false;
    }
    isMonitoring_ = true;
    sayVerbose("Starting microphone monitoring");
    // The default-input listener goes first, so a change during the bind is still handled. Binding
    // with true reports an initial on event only when the microphone is already running, never an
    // off.
    registerDefaultInputDeviceListener();
    bindToCurrentDefaultInputDevice(true);
    startHeartbeat();
    sayVerbose("Started monitoring (event-driven + polling)");
    return true;
}

void MicrophoneUsageMonitor::endMonitoring() {
    if (!isMonitoring_) {
        return;
    }
    isMonitoring_ = false;
    // Stops polling, then cancels the heartbeat, which releases the strong pointer it holds, drops
    // any pending recheck and removes both listeners. Work already queued by a listener then finds
    // isMonitoring_ false.
    stopPollingProcessList();
    if (heartbeatTask_) {
        heartbeatTask_->cancel();
        heartbeatTask_.reset();
    }
    recheckTimer_.reset();
    removePropertyListener();
    removeDefaultInputDeviceListener();
    sayVerbose("Stopped monitoring");
}

void MicrophoneUsageMonitor::registerDefaultInputDeviceListener() {
    // At most one default-input listener stays registered. Its callback ignores the addresses and
    // always hops onto the state queue.
    removeDefaultInputDeviceListener();
    std::weak_ptr<MicrophoneUsageMonitor> weak = weak_from_this();
    defaultInputListenerBlock_ = std::make_shared<const platform::AudioObjectPropertyListener>(
        [weak](std::uint32_t, const platform::AudioObjectPropertyAddress*) {
            if (auto self = weak.lock()) {
                self->stateQueue_.async([self] { self->handleDefaultInputDeviceChange(); });
            }
        });
    const auto status =
        services_.audioObjects->addPropertyListenerBlock(platform::kAudioObjectSystemObject, kDefaultInputAddress,
                                                         *services_.userInitiatedQueue, defaultInputListenerBlock_);
    if (status == platform::kAudioHardwareNoError) {
        say("Default-input device listener registered");
        return;
    }
    logger_->error("Failed to register default-input device listener: " + std::to_string(status));
    say("Failed to register default-input device listener: " + std::to_string(status));
    // Clearing the block on failure keeps removeDefaultInputDeviceListener from removing a
    // listener that was never added.
    defaultInputListenerBlock_.reset();
}

void MicrophoneUsageMonitor::removeDefaultInputDeviceListener() {
    if (!defaultInputListenerBlock_) {
        return;
    }
    services_.audioObjects->removePropertyListenerBlock(platform::kAudioObjectSystemObject, kDefaultInputAddress,
                                                        *services_.userInitiatedQueue, defaultInputListenerBlock_);
    defaultInputListenerBlock_.reset();
}

void MicrophoneUsageMonitor::handleDefaultInputDeviceChange() {
    // Work a listener queued before monitoring stopped finds nothing to do.
    if (!isMonitoring_) {
        return;
    }
    const auto input = readDefaultInput(*services_.audioObjects);
    if (input.status != platform::kAudioHardwareNoError) {
        say("Default input changed but lookup failed (status=" + std::to_string(input.status) + ")");
        return;
    }
    // A notification for the device already bound changes nothing. After removePropertyListener,
    // currentDeviceID_ is empty, so any successful lookup rebinds.
    if (currentDeviceID_ && *currentDeviceID_ == input.device) {
        return;
    }
    say("Default input device changed: " + std::to_string(currentDeviceID_.value_or(0)) + " \u2192 " +
        std::to_string(input.device) + " \u2014 rebinding listener");
    bindToCurrentDefaultInputDevice(false);
}

bool MicrophoneUsageMonitor::isDeviceRunning(platform::AudioObjectID device) {
    std::uint32_t running = 0;
    return platform::getPropertyValue(*services_.audioObjects, device,
                                      platform::kAudioDevicePropertyDeviceIsRunningSomewhere,
                                      running) == platform::kAudioHardwareNoError &&
           running != 0;
}

void MicrophoneUsageMonitor::bindToCurrentDefaultInputDevice(bool emitInitialEvent) {
    // The old running listener is removed first because it is keyed by currentDeviceID_. If the
    // lookup then fails, no device stays bound until the next default-input change.
    removePropertyListener();
    const auto input = readDefaultInput(*services_.audioObjects);
    if (input.status != platform::kAudioHardwareNoError || input.device == 0) {
        say("No default input device available (status=" + std::to_string(input.status) +
            ") \u2014 will retry on next device change");
        logger_->error("Failed to get default input device (status=" + std::to_string(input.status) + ")");
        return;
    }
    currentDeviceID_ = input.device;
    const bool running = isDeviceRunning(input.device);
    const bool previous = debounce_.lastState;
    debounce_.take(running, DebounceState::Clock::now());
    say("Bound to input device " + std::to_string(input.device) + " \u2014 mic state: " + onOff(running) +
        " (prev: " + onOff(previous) + ")");
    registerPropertyListener(input.device);

    if (emitInitialEvent) {
        if (running) {
            sayVerbose("Mic already active - starting polling immediately");
            startPollingProcessList(onMicrophoneStarted());
        }
        return;
    }
    // Compares the last state with the new device's state. Old on and new off sends the off event
    // and stops polling. Both on sends nothing and keeps the current polling and its baseline.
    if (!previous && running) {
        say("Device change brought mic ON");
        startPollingProcessList(onMicrophoneStarted());
    } else if (previous && !running) {
        say("Device change brought mic OFF");
        onMicrophoneStopped();
        stopPollingProcessList();
    }
}

void MicrophoneUsageMonitor::registerPropertyListener(platform::AudioObjectID device) {
    std::weak_ptr<MicrophoneUsageMonitor> weak = weak_from_this();
    // The block is stored whatever the status, and removePropertyListener later removes it
    // together with currentDeviceID_.
    devicePropertyListenerBlock_ = std::make_shared<const platform::AudioObjectPropertyListener>(
        [weak](std::uint32_t count, const platform::AudioObjectPropertyAddress* addresses) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            for (std::uint32_t i = 0; i < count; ++i) {
                if (addresses[i].mSelector == platform::kAudioDevicePropertyDeviceIsRunningSomewhere) {
                    self->stateQueue_.async([self] { self->handleMicStateChange(); });
                }
            }
        });
    const auto status = services_.audioObjects->addPropertyListenerBlock(
        device, kDeviceRunningAddress, *services_.userInitiatedQueue, devicePropertyListenerBlock_);
    if (status != platform::kAudioHardwareNoError) {
        logger_->error("Failed to register property listener: " + std::to_string(status));
        sayVerbose("Failed to register property listener: " + std::to_string(status));
        return;
    }
    sayVerbose("Property listener registered successfully");
}

void MicrophoneUsageMonitor::removePropertyListener() {
    if (!currentDeviceID_ || !devicePropertyListenerBlock_) {
        return;
    }
    const auto status = services_.audioObjects->removePropertyListenerBlock(
        *currentDeviceID_, kDeviceRunningAddress, *services_.userInitiatedQueue, devicePropertyListenerBlock_);
    if (status == platform::kAudioHardwareNoError) {
        sayVerbose("Property listener removed successfully");
    } else {
        sayVerbose("Failed to remove property listener: " + std::to_string(status));
    }
    devicePropertyListenerBlock_.reset();
    // Clearing the device makes handleMicStateChange ignore late notifications until the next
    // bind.
    currentDeviceID_.reset();
}

void MicrophoneUsageMonitor::handleMicStateChange() {
    if (!isMonitoring_ || !currentDeviceID_) {
        return;
    }
    // The running state is read again here rather than taken from the notification. A too-soon
    // change is looked at once more when the debounce settles, through this same method.
    const bool running = isDeviceRunning(*currentDeviceID_);
    switch (debounce_.decide(running, DebounceState::Clock::now())) {
        case DebounceState::Decision::unchanged:
            return;
        case DebounceState::Decision::tooSoon:
            scheduleStateRecheck();
            return;
        case DebounceState::Decision::accepted:
            break;
    }
    sayVerbose(std::string("Mic state changed to: ") + onOff(running));
    if (running) {
        startPollingProcessList(onMicrophoneStarted());
    } else {
        onMicrophoneStopped();
        stopPollingProcessList();
    }
}

// Without this a quick on-and-off would leave the old state reported until the
// next notification, which may never come.
void MicrophoneUsageMonitor::scheduleStateRecheck() {
    // The delay can be zero or negative when the settle time has already passed. A zero repeat
    // interval is passed, and each new too-soon change replaces, and so drops, the earlier recheck
    // timer.
    const auto delay = debounce_.settlesAt() - DebounceState::Clock::now();
    std::weak_ptr<MicrophoneUsageMonitor> weak = weak_from_this();
    recheckTimer_ = std::make_unique<platform::RepeatingTimer>(
        stateQueue_, std::chrono::duration_cast<std::chrono::nanoseconds>(delay), std::chrono::nanoseconds::zero(),
        [weak] {
            if (auto self = weak.lock()) {
                self->handleMicStateChange();
            }
        });
    recheckTimer_->resume();
}

std::vector<ProcessInfo> MicrophoneUsageMonitor::onMicrophoneStarted() {
    // The reported list is returned, so polling starts from exactly what the on event showed.
    auto processes = discovery_.getRealMicUsingApps();
    sayVerbose("Mic ON - " + std::to_string(processes.size()) + " process(es)");
    sendEvent(makeEvent(processes));
    return processes;
}

void MicrophoneUsageMonitor::onMicrophoneStopped() {
    sayVerbose("Mic OFF - sending empty array");
    sendEvent(makeEvent({}));
}

// The baseline is what the on event reported: a process that starts right
// after it is then reported by the first poll.
void MicrophoneUsageMonitor::startPollingProcessList(const std::vector<ProcessInfo>& baseline) {
    lastKnownProcesses_ = processKeys(baseline);
    sayVerbose("Starting polling (3s interval) with " + std::to_string(lastKnownProcesses_.size()) + " app(s)");
    // The generation is captured by the task, so a poll from an older polling session can
    // recognise itself and return. emplace replaces any earlier task.
    const std::uint64_t generation = ++pollingGeneration_;
    pollingTask_.emplace(
        [weak = weak_from_this(), generation, interval = timing_.pollingInterval](std::stop_token token) {
            while (!token.stop_requested()) {
                // Sleeps before each poll, so the first poll comes one interval after the on
                // event. The poll runs by sync, so polls never pile up on the queue.
                sleepUnlessCancelled(interval, token);
                auto self = weak.lock();
                if (!self || token.stop_requested()) {
                    return;
                }
                self->stateQueue_.sync([&] { self->pollProcessList(generation); });
            }
        });
}

void MicrophoneUsageMonitor::pollProcessList(std::uint64_t generation) {
    // Polling stopped (and perhaps started again) while this poll waited for the queue.
    if (generation != pollingGeneration_ || !pollingTask_) {
        return;
    }
    auto processes = discovery_.getRealMicUsingApps();
    auto keys = processKeys(processes);
    if (keys == lastKnownProcesses_) {
        return;
    }
    sayVerbose("Process list changed: " + std::to_string(lastKnownProcesses_.size()) + " \u2192 " +
               std::to_string(keys.size()) + " app(s)");
    lastKnownProcesses_ = std::move(keys);
    sendEvent(makeEvent(std::move(processes)));
}

void MicrophoneUsageMonitor::stopPollingProcessList() {
    if (pollingTask_) {
        pollingTask_->cancel();
        pollingTask_.reset();
    }
    // The generation is raised even with no task running. The baseline and the discovery's
    // first-seen memory are cleared, so the next on session starts fresh.
    ++pollingGeneration_;
    lastKnownProcesses_.clear();
    discovery_.forgetFirstSeen();
    sayVerbose("Stopped polling");
}

// The task keeps the monitor alive until monitoring stops.
void MicrophoneUsageMonitor::startHeartbeat() {
    // The first ping comes one interval after the start, not at once. Flushing each line lets a
    // reader see it promptly.
    heartbeatTask_.emplace([self = shared_from_this(), interval = timing_.heartbeatInterval](std::stop_token token) {
        while (!token.stop_requested()) {
            sleepUnlessCancelled(interval, token);
            if (token.stop_requested()) {
                return;
            }
            platform::printLineAndFlush(heartbeatLine(iso8601Timestamp(std::chrono::system_clock::now())));
        }
    });
}

void MicrophoneUsageMonitor::sendEvent(const MicrophoneUsageEvent& event) {
    std::string line;
    // An event that cannot be encoded is logged and dropped; nothing is printed for it.
    try {
        line = std::string(kAudioEventPrefix) + encodeEvent(event);
    } catch (const std::exception& error) {
        logger_->error(std::string("Failed to encode event: ") + error.what());
        return;
    }
    platform::printLineAndFlush(line);
}

}  // namespace sonigrab
