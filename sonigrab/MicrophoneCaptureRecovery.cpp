// MicrophoneCapture's recovery: following the default input device, rebuilding
// the engine, and the watchdog that rebuilds an engine that stopped by itself.

#include "sonigrab/MicrophoneCapture.hpp"

#include "platform/LineOutput.hpp"
#include "platform/Task.hpp"
#include "sonigrab/DecimalText.hpp"
#include "sonigrab/SonigrabError.hpp"
#include "sonigrab/StatusReporter.hpp"

#include <string>
#include <thread>
#include <utility>

namespace sonigrab {

namespace {

// The pause between attempts in both waitForDeviceToAppear and restartAudioEngine. Each of those
// loops runs until it succeeds or recording stops, so a stop is noticed within about one pause.
constexpr auto kRetryPause = std::chrono::milliseconds(500);
constexpr auto kWatchdogInterval = std::chrono::seconds(1);
// Silence must exceed this strictly. With ticks one second apart, an engine whose last buffer came
// at 0.3 s is first seen stalled at the 2 s tick, where the silence is 1.7 s.
constexpr double kStallSeconds = 1.0;

// The same address is used to read the default input, to add the listener and to remove it, so
// registration and removal always match.
const platform::AudioObjectPropertyAddress kDefaultInputAddress{platform::kAudioHardwarePropertyDefaultInputDevice,
                                                                platform::kAudioObjectPropertyScopeGlobal,
                                                                platform::kAudioObjectPropertyElementMain};

const CaptureEventData kMicrophoneSource{{"source", "microphone"}};

}  // namespace

// The ID starts at zero. A failing status and a returned ID of zero both count as no device, so
// callers never receive zero.
std::optional<platform::AudioObjectID> MicrophoneCapture::getDefaultInputDeviceID() {
    platform::AudioObjectID device = 0;
    std::uint32_t size = sizeof device;
    const auto status = services_.audioObjects->getPropertyData(platform::kAudioObjectSystemObject,
                                                                kDefaultInputAddress, size, &device);
    if (status == platform::kAudioHardwareNoError && device != 0) {
        return device;
    }
    note("No default input device found");
    return std::nullopt;
}

void MicrophoneCapture::registerDeviceChangeListener() {
    const auto device = getDefaultInputDeviceID();
    if (!device) {
        note("Cannot register device listener - no device available");
        return;
    }
    std::weak_ptr<MicrophoneCapture> weakSelf = weak_from_this();
    // The listener holds only a weak pointer, so it never keeps the capture alive, and it does
    // nothing once the capture is gone.
    auto listener = std::make_shared<const platform::AudioObjectPropertyListener>(
        [weakSelf](std::uint32_t count, const platform::AudioObjectPropertyAddress* addresses) {
            auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            // Each matching address queues its own task. Extra tasks are absorbed by
            // beginRecovery: they find a recovery under way and only mark a late change.
            for (std::uint32_t i = 0; i < count; ++i) {
                if (addresses[i].mSelector == platform::kAudioHardwarePropertyDefaultInputDevice) {
                    self->startMainQueueTask(&MicrophoneCapture::handleDeviceChange);
                }
            }
        });
    {
        // The device is recorded before the registration, so a change notification that arrives at
        // once is compared against this device in followDefaultInput.
        std::lock_guard lock(deviceMutex_);
        currentDeviceID_ = device;
        devicePropertyListenerBlock_ = listener;
    }
    note("Registering device change listener for device ID: " + std::to_string(*device));
    const auto status = services_.audioObjects->addPropertyListenerBlock(
        platform::kAudioObjectSystemObject, kDefaultInputAddress, *services_.userInitiatedQueue, listener);
    if (status == platform::kAudioHardwareNoError) {
        note("Device change listener registered successfully");
        return;
    }
    note("Failed to register property listener: " + std::to_string(status));
    logger_->error("Failed to register device change listener: " + std::to_string(status));
}

void MicrophoneCapture::removeDeviceChangeListener() {
    platform::AudioObjectPropertyListenerBlock listener;
    {
        std::lock_guard lock(deviceMutex_);
        // Taking the block and clearing it under the lock makes a second call find null and
        // return. The platform call then runs outside the lock.
        listener = std::exchange(devicePropertyListenerBlock_, nullptr);
        currentDeviceID_.reset();
    }
    if (!listener) {
        return;
    }
    const auto status = services_.audioObjects->removePropertyListenerBlock(
        platform::kAudioObjectSystemObject, kDefaultInputAddress, *services_.userInitiatedQueue, listener);
    if (status == platform::kAudioHardwareNoError) {
        note("Device change listener removed successfully");
    } else {
        note("Failed to remove device change listener: " + std::to_string(status));
    }
}

// The task's own work is short; what it awaits runs on its own thread.
void MicrophoneCapture::startMainQueueTask(void (MicrophoneCapture::*operation)()) {
    // The strong pointer keeps the capture alive until the operation returns. The work moves off
    // the main queue into a detached task because restarting and waiting sleep in loops. Those
    // loops end on isRecording, since the task's stop_token is ignored.
    auto self = shared_from_this();
    services_.mainQueue->async(
        [self, operation] { platform::detachTask([self, operation](std::stop_token) { ((*self).*operation)(); }); });
}

// Example: a stall rebuild holds the recovery when a default-input change arrives.
// handleDeviceChange gets false and sets lateDeviceChange_, and when the restart ends
// rebuildAfterStall follows the default input. A stall that arrives during a device change passes
// false and leaves the flag as it is.
bool MicrophoneCapture::beginRecovery(bool followUpWhenBusy) {
    std::lock_guard lock(recoveryMutex_);
    if (!recovering_) {
        recovering_ = true;
        return true;
    }
    // Marked in the same section that found the recovery busy, so its end
    // cannot slip in between and miss the change.
    lateDeviceChange_ = lateDeviceChange_ || followUpWhenBusy;
    return false;
}

bool MicrophoneCapture::continueRecoveryForLateChange() {
    std::lock_guard lock(recoveryMutex_);
    // The flag is consumed, but recovering_ stays true while the late change is followed, so no
    // second recovery can start in between. recovering_ is cleared only when nothing is pending,
    // in the same section that checked.
    if (std::exchange(lateDeviceChange_, false)) {
        return true;
    }
    recovering_ = false;
    return false;
}

bool MicrophoneCapture::isRecovering() {
    std::lock_guard lock(recoveryMutex_);
    return recovering_;
}

void MicrophoneCapture::handleDeviceChange() {
    // When busy, the change is looked at once the recovery under way has
    // ended, so the capture always ends on the current default input.
    if (!beginRecovery(true)) {
        note("Already handling device change, skipping");
        return;
    }
    // The do-while follows the default input at least once, then once more for each change marked
    // while it worked.
    do {
        followDefaultInput();
    } while (continueRecoveryForLateChange());
}

void MicrophoneCapture::followDefaultInput() {
    if (!isRecording()) {
        note("Not recording, ignoring device change");
        return;
    }
    note("Device change detected, checking new device...");
    const auto device = getDefaultInputDeviceID();
    if (!device) {
        note("No input device available, waiting for device to appear...");
        waitForDeviceToAppear();
        return;
    }
    // exchange stores the new device before the comparison. The comparison is between optionals,
    // so a previous nullopt against device 73 counts as a change and is printed as "0 to 73".
    std::optional<platform::AudioObjectID> previous;
    {
        std::lock_guard lock(deviceMutex_);
        previous = std::exchange(currentDeviceID_, device);
    }
    if (previous == device) {
        note("Device ID unchanged (" + std::to_string(*device) + "), ignoring");
        return;
    }
    note("Switching from device " + std::to_string(previous.value_or(0)) + " to " + std::to_string(*device));
    emitCaptureEvent("device_changed", kMicrophoneSource);
    restartAudioEngine();
}

void MicrophoneCapture::waitForDeviceToAppear() {
    // Polls with no time limit; only a device appearing or the recording stopping ends the wait.
    for (;;) {
        if (!isRecording()) {
            note("Recording stopped while waiting for device");
            return;
        }
        if (const auto device = getDefaultInputDeviceID()) {
            note("Input device appeared (ID: " + std::to_string(*device) + "), restarting capture");
            {
                std::lock_guard lock(deviceMutex_);
                currentDeviceID_ = device;
            }
            restartAudioEngine();
            return;
        }
        note("Still waiting for input device...");
        std::this_thread::sleep_for(kRetryPause);
    }
}

void MicrophoneCapture::rebuildAfterStall() {
    // Passes false because a stall needs no second rebuild. A plain while follows here, not a
    // do-while, because the restart has already been done; only late device changes are followed.
    if (!beginRecovery(false)) {
        return;  // the recovery under way rebuilds the engine anyway
    }
    restartAudioEngine();
    while (continueRecoveryForLateChange()) {
        followDefaultInput();
    }
}

void MicrophoneCapture::restartAudioEngine() {
    for (;;) {
        note("Restarting audio engine with new device...");
        emitCaptureEvent("restarting", kMicrophoneSource);

        // The old engine is taken out and nulled under the lock before teardown, so checkMicStall
        // finds no engine meanwhile and does nothing. The filter is reset so the new stream does
        // not start from the old stream's filter state.
        if (auto old = stateLock_.withLock([&] { return std::exchange(_audioEngine, nullptr); })) {
            tearDownEngine(old);
        }
        resetFilter();

        try {
            auto engine = services_.audioEngines->makeEngine();
            // A null engine is turned into an exception so it takes the same report-and-retry path
            // as a failed start.
            if (!engine) {
                throw SonigrabError::assetWriterSetupFailed();
            }
            if (verbose_) {
                const auto format = engine->inputNode().outputFormat(kTapBus);
                note("New device format:");
                platform::printLine("  - Sample Rate: " + decimalText(format.sampleRate()) + " Hz");
                platform::printLine("  - Channels: " + std::to_string(format.channelCount()));
            }
            // The tap is installed before prepare and start, so the first buffers of the new
            // engine reach it.
            installTap(*engine);
            engine->prepare();
            engine->start();

            stateLock_.withLock([&] { _audioEngine = engine; });
            // Setting _lastBufferAt to the start time makes the watchdog measure silence from this
            // start, not from the old engine's last buffer, which would already look stalled.
            const auto started = services_.now();
            stateLock_.withLock([&] { _lastBufferAt = started; });
            if (!isRecording()) {
                // The capture stopped while this engine was being built: no engine
                // may outlive the stop.
                stateLock_.withLock([&] { _audioEngine.reset(); });
                tearDownEngine(engine);
                return;
            }
            emitCaptureEvent("restarted", kMicrophoneSource);
            note("Audio engine restarted successfully");
            return;
        } catch (const std::exception& failure) {
            const std::string description = failure.what();
            emitCaptureEvent("restart_failed", {{"source", "microphone"}, {"error", description}});
            note("Failed to start new audio engine: " + description);
            logger_->error("Failed to restart audio engine: " + description);
        }

        std::this_thread::sleep_for(kRetryPause);
        if (!isRecording()) {
            return;
        }
    }
}

void MicrophoneCapture::startStallWatchdog() {
    std::weak_ptr<MicrophoneCapture> weakSelf = weak_from_this();
    // The first check comes one interval after the start. The timer holds a weak pointer, so it
    // does not keep the capture alive.
    auto timer =
        std::make_unique<platform::RepeatingTimer>(watchdogQueue_, kWatchdogInterval, kWatchdogInterval, [weakSelf] {
            if (auto self = weakSelf.lock()) {
                self->checkMicStall();
            }
        });
    timer->resume();
    std::lock_guard lock(deviceMutex_);
    stallWatchdogTimer_ = std::move(timer);
}

void MicrophoneCapture::cancelStallWatchdog() {
    std::lock_guard lock(deviceMutex_);
    // Cancels and drops the timer under the same lock that guards it; a second call finds nothing
    // and returns.
    if (stallWatchdogTimer_) {
        stallWatchdogTimer_->cancel();
        stallWatchdogTimer_.reset();
    }
}

void MicrophoneCapture::checkMicStall() {
    // Skipped during a recovery because that recovery replaces the engine anyway.
    if (!isRecording() || isRecovering()) {
        return;
    }
    const auto lastBufferAt = stateLock_.withLock([&] { return _lastBufferAt; });
    if (!lastBufferAt) {
        return;
    }
    const auto now = services_.now();
    if (now < *lastBufferAt) {
        // A clock that went back: count the silence from here instead of
        // waiting for the clock to catch up.
        stateLock_.withLock([&] { _lastBufferAt = now; });
        return;
    }
    // Example: last buffer at 10.0 s and now 11.4 s give 1.4 s of silence, above the limit.
    // Exactly 1.0 s does not count.
    const std::chrono::duration<double> silence = now - *lastBufferAt;
    if (!(silence.count() > kStallSeconds)) {
        return;
    }
    const auto engine = stateLock_.withLock([&] { return _audioEngine; });
    // Silence alone is not enough: a running engine that delivers nothing is left alone, and only
    // an engine that has stopped is rebuilt.
    if (!engine || engine->isRunning()) {
        return;
    }
    note("Engine stopped with no audio, restarting");
    // Restarting the silence count from now keeps the following ticks from queuing another rebuild
    // before the queued one reaches beginRecovery.
    stateLock_.withLock([&] { _lastBufferAt = now; });
    startMainQueueTask(&MicrophoneCapture::rebuildAfterStall);
}

}  // namespace sonigrab
