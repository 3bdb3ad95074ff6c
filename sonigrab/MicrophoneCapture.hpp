#pragma once

#include "platform/AudioConverter.hpp"
#include "platform/AudioEngine.hpp"
#include "platform/AudioObjects.hpp"
#include "platform/CaptureDevices.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/Logger.hpp"
#include "platform/RepeatingTimer.hpp"
#include "platform/SerialQueue.hpp"
#include "sonigrab/AudioWriter.hpp"
#include "sonigrab/BiquadFilter.hpp"
#include "sonigrab/NSLock.hpp"
#include "sonigrab/StopSignal.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace sonigrab {

// Records the default input device, converts every tap buffer to 16 kHz mono
// 16-bit, high-pass filters it and hands it to the writer and the callback.
// Follows default-input changes and rebuilds an engine that stopped by itself
// (the recovery, in MicrophoneCaptureRecovery.cpp).
class MicrophoneCapture : public std::enable_shared_from_this<MicrophoneCapture> {
public:
    using BufferCallback = std::function<void(const platform::PcmBufferPtr&)>;

    // The platform services a capture uses.
    struct Services {
        std::shared_ptr<platform::AudioEngineFactory> audioEngines;
        std::shared_ptr<platform::CaptureDevices> captureDevices;
        std::shared_ptr<platform::AudioObjects> audioObjects;
        platform::DispatchQueue* mainQueue = nullptr;
        platform::DispatchQueue* userInitiatedQueue = nullptr;
        // Where "stop" lines come from; shared by every capture of the process.
        LineSource* standardInput = &LineSource::standardInput();
        // Monotonic time, for the stall watchdog and the elapsed-time line.
        std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    };

    static std::shared_ptr<MicrophoneCapture> make(double duration, platform::LoggerPtr logger, bool verbose,
                                                   AudioWriterPtr audioWriter, BufferCallback bufferCallback,
                                                   Services services);

    // Records until the duration has passed, a "stop" line or the end of input,
    // then stops and returns. Throws when the capture cannot start, and
    // CancellationError when `token` was cancelled.
    void startCapture(std::stop_token token);

    MicrophoneCapture(double duration, platform::LoggerPtr logger, bool verbose, AudioWriterPtr audioWriter,
                      BufferCallback bufferCallback, Services services);

private:
    friend class MicrophoneCaptureTestAccess;
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint32_t kTapBus = 0;

    // What one engine's tap owns: the converter made from that engine's first
    // buffer. Only that engine's tap thread touches it, so an engine never
    // converts with a converter made for another one.
    struct EngineTap {
        platform::AudioConverterPtr converter;
    };

    void checkPermission();
    void installTap(platform::AudioEngine& engine);
    void handleAudioBuffer(const platform::PcmBufferPtr& buffer, EngineTap& tap);
    void handleSocketBuffer(const platform::PcmBufferPtr& buffer, EngineTap& tap);
    platform::AudioConverterPtr converterFor(const platform::PcmBuffer& buffer, EngineTap& tap);
    void stopCapture();
    void tearDownEngine(const platform::AudioEnginePtr& engine);
    void resetFilter();
    // One diagnostic line, with --verbose only.
    void note(const std::string& text) const;

    // Recovery (MicrophoneCaptureRecovery.cpp).
    std::optional<platform::AudioObjectID> getDefaultInputDeviceID();
    void registerDeviceChangeListener();
    void removeDeviceChangeListener();
    void handleDeviceChange();
    void followDefaultInput();
    void waitForDeviceToAppear();
    void rebuildAfterStall();
    void restartAudioEngine();
    void startStallWatchdog();
    void cancelStallWatchdog();
    void checkMicStall();
    void startMainQueueTask(void (MicrophoneCapture::*operation)());
    // One recovery at a time, whoever starts it: false when one is under way,
    // which then follows the default input once more when `followUpWhenBusy`.
    bool beginRecovery(bool followUpWhenBusy);
    // Ends the recovery, or keeps it when a device change arrived meanwhile:
    // true means that change must be followed now.
    bool continueRecoveryForLateChange();
    bool isRecovering();

    bool isRecording();

    const double duration_;
    const platform::LoggerPtr logger_;
    const bool verbose_;
    const AudioWriterPtr audioWriter_;
    const BufferCallback bufferCallback_;
    const Services services_;

    NSLock stateLock_;
    platform::AudioEnginePtr _audioEngine;
    bool _isRecording = false;
    std::optional<Clock::time_point> _startTime;
    std::optional<Clock::time_point> _lastBufferAt;

    // Device following: touched by the start, the stop and the change handling.
    std::mutex deviceMutex_;
    std::optional<platform::AudioObjectID> currentDeviceID_;
    platform::AudioObjectPropertyListenerBlock devicePropertyListenerBlock_;

    // A device change or a rebuild under way, and a change that arrived during it.
    std::mutex recoveryMutex_;
    bool recovering_ = false;
    bool lateDeviceChange_ = false;

    platform::SerialQueue watchdogQueue_{"MicrophoneCapture.Watchdog"};
    // Declared after its queue: destroyed (and so cancelled) before it.
    std::unique_ptr<platform::RepeatingTimer> stallWatchdogTimer_;  // guarded by deviceMutex_

    // The tap thread filters while control code resets; a rebuilt engine's tap
    // thread may briefly overlap the old one's.
    std::mutex filterMutex_;
    const std::shared_ptr<BiquadFilter> highpassFilter_;
};

}  // namespace sonigrab
