#include "sonigrab/MicrophoneCapture.hpp"

#include "platform/Continuation.hpp"
#include "platform/LineOutput.hpp"
#include "platform/Task.hpp"
#include "sonigrab/DecimalText.hpp"
#include "sonigrab/SonigrabError.hpp"
#include "sonigrab/StatusReporter.hpp"

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>

namespace sonigrab {

namespace {

constexpr std::uint32_t kTapBus = 0;
constexpr std::uint32_t kTapBufferSize = 4096;
constexpr double kOutputSampleRate = 16000.0;
constexpr auto kRetryPause = std::chrono::milliseconds(500);
constexpr auto kWatchdogInterval = std::chrono::seconds(1);
constexpr double kStallSeconds = 1.0;

const platform::AudioObjectPropertyAddress kDefaultInputAddress{platform::kAudioHardwarePropertyDefaultInputDevice,
                                                                platform::kAudioObjectPropertyScopeGlobal,
                                                                platform::kAudioObjectPropertyElementMain};

const std::map<std::string, std::string> kMicrophoneSource{{"source", "microphone"}};

std::string fixed2(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

}  // namespace

std::shared_ptr<MicrophoneCapture> MicrophoneCapture::make(double duration, platform::LoggerPtr logger, bool verbose,
                                                           AudioWriterPtr audioWriter, BufferCallback bufferCallback,
                                                           Services services) {
    return std::make_shared<MicrophoneCapture>(duration, std::move(logger), verbose, std::move(audioWriter),
                                               std::move(bufferCallback), std::move(services));
}

MicrophoneCapture::MicrophoneCapture(double duration, platform::LoggerPtr logger, bool verbose,
                                     AudioWriterPtr audioWriter, BufferCallback bufferCallback, Services services)
    : duration_(duration),
      logger_(std::move(logger)),
      verbose_(verbose),
      audioWriter_(std::move(audioWriter)),
      bufferCallback_(std::move(bufferCallback)),
      services_(std::move(services)),
      highpassFilter_(BiquadFilter::highpass(80.0f, 16000.0f)) {
    if (verbose_) {
        platform::printLine("[MicrophoneCapture] Initialized");
        platform::printLine("[MicrophoneCapture] Duration: " +
                            (duration_ > 0 ? decimalText(duration_) + "s" : std::string("indefinite")));
        platform::printLine(std::string("[MicrophoneCapture] Output mode: ") + (audioWriter_ ? "socket" : "callback"));
    }
}

bool MicrophoneCapture::isRecording() {
    return stateLock_.withLock([&] { return _isRecording; });
}

void MicrophoneCapture::startCapture(std::stop_token token) {
    if (verbose_) {
        platform::printLine("[MicrophoneCapture] Starting capture");
    }
    checkPermission();

    if (verbose_) {
        platform::printLine("[MicrophoneCapture] Setting up audio engine");
    }
    auto created = services_.audioEngines->makeEngine();
    stateLock_.withLock([&] { _audioEngine = created; });
    auto engine = stateLock_.withLock([&] { return _audioEngine; });
    if (!engine) {
        throw SonigrabError::assetWriterSetupFailed();
    }

    if (verbose_) {
        const auto format = engine->inputNode().outputFormat(kTapBus);
        platform::printLine("[MicrophoneCapture] Input node format:");
        platform::printLine("  - Sample Rate: " + decimalText(format.sampleRate()) + " Hz");
        platform::printLine("  - Channels: " + std::to_string(format.channelCount()));
        platform::printLine("  - Format: " + std::to_string(static_cast<std::uint32_t>(format.commonFormat())));
        platform::printLine("[MicrophoneCapture] Installing audio tap (buffer size: 4096)");
    }
    installTap(*engine);

    if (verbose_) {
        platform::printLine("[MicrophoneCapture] Preparing audio engine");
    }
    engine->prepare();
    if (verbose_) {
        platform::printLine("[MicrophoneCapture] Starting audio engine");
    }
    engine->start();

    // Cleared before buffers are let through, so the tap never filters while
    // the state is being reset.
    {
        std::lock_guard lock(filterMutex_);
        highpassFilter_->reset();
    }
    stateLock_.withLock([&] { _isRecording = true; });
    stateLock_.withLock([&] { _startTime = services_.now(); });
    stateLock_.withLock([&] { _lastBufferAt = services_.now(); });

    emitCaptureEvent("mic_started", {});
    registerDeviceChangeListener();
    startStallWatchdog();
    if (verbose_) {
        platform::printLine("[MicrophoneCapture] Recording started successfully");
    }

    auto self = shared_from_this();
    recordUntilStopped(
        duration_, [self] { self->stopCapture(); }, token, *services_.standardInput);
}

void MicrophoneCapture::checkPermission() {
    const int status = services_.captureDevices->authorizationStatus();
    if (verbose_) {
        platform::printLine("[MicrophoneCapture] Permission status: " + std::to_string(status));
    }
    if (status == platform::authorization::authorized) {
        return;
    }
    if (status == platform::authorization::notDetermined) {
        if (verbose_) {
            platform::printLine("[MicrophoneCapture] Requesting microphone permission");
        }
        auto answer = std::make_shared<platform::Continuation<bool>>();
        services_.captureDevices->requestAccess([answer](bool granted) { answer->resume(granted); });
        const bool granted = answer->wait();
        if (verbose_) {
            platform::printLine(std::string("[MicrophoneCapture] Permission granted: ") + (granted ? "true" : "false"));
        }
        if (granted) {
            return;
        }
        throw SonigrabError::permissionDenied();
    }
    if (verbose_) {
        platform::printLine("[MicrophoneCapture] Permission denied");
    }
    throw SonigrabError::permissionDenied();
}

void MicrophoneCapture::installTap(platform::AudioEngine& engine) {
    std::weak_ptr<MicrophoneCapture> weakSelf = weak_from_this();
    engine.inputNode().installTap(kTapBus, kTapBufferSize, std::nullopt,
                                  [weakSelf](const platform::PcmBufferPtr& buffer, const platform::AudioTime&) {
                                      if (auto self = weakSelf.lock()) {
                                          self->handleAudioBuffer(buffer);
                                      }
                                  });
}

void MicrophoneCapture::handleAudioBuffer(const platform::PcmBufferPtr& buffer) {
    if (!isRecording() || buffer->frameLength() == 0) {
        return;
    }
    stateLock_.withLock([&] { _lastBufferAt = services_.now(); });
    handleSocketBuffer(buffer);
}

platform::AudioConverterPtr MicrophoneCapture::converterFor(const platform::PcmBuffer& buffer) {
    if (auto existing = stateLock_.withLock([&] { return _audioConverter; })) {
        return existing;
    }
    const auto& input = buffer.format();
    if (verbose_) {
        platform::printLine("[MicrophoneCapture] Creating audio converter");
        platform::printLine("[MicrophoneCapture] Input format: " + decimalText(input.sampleRate()) + " Hz, " +
                            std::to_string(input.channelCount()) + " ch");
        platform::printLine("[MicrophoneCapture] Output format: 16000 Hz, 1 ch, Int16");
    }
    const auto target =
        platform::AudioFormat::make(platform::CommonFormat::pcmFormatInt16, kOutputSampleRate, 1, false);
    if (target) {
        platform::AudioConverterPtr made = platform::AudioConverter::make(input, *target);
        stateLock_.withLock([&] { _audioConverter = made; });
    }
    return stateLock_.withLock([&] { return _audioConverter; });
}

void MicrophoneCapture::handleSocketBuffer(const platform::PcmBufferPtr& buffer) {
    auto converter = converterFor(*buffer);
    if (!converter) {
        return;
    }
    // One frame beyond the truncated ratio: the resampler yields the fraction
    // too over time, and with no room for it the held-back audio (and the
    // delay) would grow for as long as the recording runs.
    const double frames = converter->outputFormat().sampleRate() / buffer->format().sampleRate() *
                          static_cast<double>(buffer->frameLength());
    auto output = platform::PcmBuffer::make(converter->outputFormat(), static_cast<std::uint32_t>(frames) + 1);
    if (!output) {
        return;
    }

    bool handedOver = false;
    std::optional<platform::PlatformError> error;
    converter->convert(*output, error,
                       [&](std::uint32_t, platform::ConverterInputStatus& status) -> platform::PcmBufferPtr {
                           if (handedOver) {
                               status = platform::ConverterInputStatus::noDataNow;
                               return nullptr;
                           }
                           handedOver = true;
                           status = platform::ConverterInputStatus::haveData;
                           return buffer;
                       });
    if (error) {
        if (verbose_) {
            platform::printLine("[MicrophoneCapture] Conversion error: " + error->localizedDescription);
        }
        return;
    }

    if (auto* const* channels = output->int16ChannelData()) {
        std::lock_guard lock(filterMutex_);
        highpassFilter_->processInPlace(channels[0], output->frameLength());
    }
    if (audioWriter_) {
        try {
            audioWriter_->write(*output);
        } catch (const std::exception& failure) {
            if (verbose_) {
                platform::printLine(std::string("[MicrophoneCapture] Write error: ") + failure.what());
            }
            logger_->error(std::string("Failed to write audio buffer: ") + failure.what());
        }
    }
    if (bufferCallback_) {
        bufferCallback_(output);
    }
}

void MicrophoneCapture::stopCapture() {
    const bool wasRecording = stateLock_.withLock([&] { return std::exchange(_isRecording, false); });
    if (!wasRecording) {
        return;
    }
    if (verbose_) {
        platform::printLine("[MicrophoneCapture] Stopping capture");
    }
    {
        std::lock_guard lock(deviceMutex_);
        if (stallWatchdogTimer_) {
            stallWatchdogTimer_->cancel();
            stallWatchdogTimer_.reset();
        }
    }
    removeDeviceChangeListener();

    if (auto engine = stateLock_.withLock([&] { return _audioEngine; })) {
        engine->stop();
    }
    if (auto engine = stateLock_.withLock([&] { return _audioEngine; })) {
        engine->inputNode().removeTap(kTapBus);
    }
    stateLock_.withLock([&] { _audioEngine.reset(); });

    if (audioWriter_) {
        audioWriter_->finalize();
    }
    if (verbose_) {
        if (auto started = stateLock_.withLock([&] { return _startTime; })) {
            const std::chrono::duration<double> elapsed = services_.now() - *started;
            platform::printLine("[MicrophoneCapture] Capture stopped after " + fixed2(elapsed.count()) + "s");
        }
    }
}

void MicrophoneCapture::tearDownEngine(const platform::AudioEnginePtr& engine) {
    engine->stop();
    engine->inputNode().removeTap(kTapBus);
}

std::optional<platform::AudioObjectID> MicrophoneCapture::getDefaultInputDeviceID() {
    platform::AudioObjectID device = 0;
    std::uint32_t size = sizeof device;
    const auto status = services_.audioObjects->getPropertyData(platform::kAudioObjectSystemObject,
                                                                kDefaultInputAddress, size, &device);
    if (status == platform::kAudioHardwareNoError && device != 0) {
        return device;
    }
    if (verbose_) {
        platform::printLine("[MicrophoneCapture] No default input device found");
    }
    return std::nullopt;
}

void MicrophoneCapture::registerDeviceChangeListener() {
    const auto device = getDefaultInputDeviceID();
    if (!device) {
        if (verbose_) {
            platform::printLine("[MicrophoneCapture] Cannot register device listener - no device available");
        }
        return;
    }
    std::weak_ptr<MicrophoneCapture> weakSelf = weak_from_this();
    auto listener = std::make_shared<const platform::AudioObjectPropertyListener>(
        [weakSelf](std::uint32_t count, const platform::AudioObjectPropertyAddress* addresses) {
            auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            for (std::uint32_t i = 0; i < count; ++i) {
                if (addresses[i].mSelector == platform::kAudioHardwarePropertyDefaultInputDevice) {
                    self->startMainQueueTask(&MicrophoneCapture::handleDeviceChange);
                }
            }
        });
    {
        std::lock_guard lock(deviceMutex_);
        currentDeviceID_ = device;
        devicePropertyListenerBlock_ = listener;
    }
    if (verbose_) {
        platform::printLine("[MicrophoneCapture] Registering device change listener for device ID: " +
                            std::to_string(*device));
    }
    const auto status = services_.audioObjects->addPropertyListenerBlock(
        platform::kAudioObjectSystemObject, kDefaultInputAddress, *services_.userInitiatedQueue, listener);
    if (status == platform::kAudioHardwareNoError) {
        if (verbose_) {
            platform::printLine("[MicrophoneCapture] Device change listener registered successfully");
        }
        return;
    }
    if (verbose_) {
        platform::printLine("[MicrophoneCapture] Failed to register property listener: " + std::to_string(status));
    }
    logger_->error("Failed to register device change listener: " + std::to_string(status));
}

void MicrophoneCapture::removeDeviceChangeListener() {
    platform::AudioObjectPropertyListenerBlock listener;
    {
        std::lock_guard lock(deviceMutex_);
        listener = std::exchange(devicePropertyListenerBlock_, nullptr);
        currentDeviceID_.reset();
    }
    if (!listener) {
        return;
    }
    const auto status = services_.audioObjects->removePropertyListenerBlock(
        platform::kAudioObjectSystemObject, kDefaultInputAddress, *services_.userInitiatedQueue, listener);
    if (!verbose_) {
        return;
    }
    if (status == platform::kAudioHardwareNoError) {
        platform::printLine("[MicrophoneCapture] Device change listener removed successfully");
    } else {
        platform::printLine("[MicrophoneCapture] Failed to remove device change listener: " + std::to_string(status));
    }
}

// The task's own work is short; what it awaits runs on its own thread.
void MicrophoneCapture::startMainQueueTask(void (MicrophoneCapture::*operation)()) {
    auto self = shared_from_this();
    services_.mainQueue->async(
        [self, operation] { platform::detachTask([self, operation](std::stop_token) { ((*self).*operation)(); }); });
}

void MicrophoneCapture::handleDeviceChange() {
    bool expected = false;
    if (!isHandlingDeviceChange_.compare_exchange_strong(expected, true)) {
        if (verbose_) {
            platform::printLine("[MicrophoneCapture] Already handling device change, skipping");
        }
        return;
    }
    struct ClearFlag {
        std::atomic<bool>& flag;
        ~ClearFlag() { flag = false; }
    } clearFlag{isHandlingDeviceChange_};

    if (!isRecording()) {
        if (verbose_) {
            platform::printLine("[MicrophoneCapture] Not recording, ignoring device change");
        }
        return;
    }
    if (verbose_) {
        platform::printLine("[MicrophoneCapture] Device change detected, checking new device...");
    }
    const auto device = getDefaultInputDeviceID();
    if (!device) {
        if (verbose_) {
            platform::printLine("[MicrophoneCapture] No input device available, waiting for device to appear...");
        }
        waitForDeviceToAppear();
        return;
    }
    std::optional<platform::AudioObjectID> previous;
    {
        std::lock_guard lock(deviceMutex_);
        previous = currentDeviceID_;
    }
    if (previous == device) {
        if (verbose_) {
            platform::printLine("[MicrophoneCapture] Device ID unchanged (" + std::to_string(*device) + "), ignoring");
        }
        return;
    }
    if (verbose_) {
        platform::printLine("[MicrophoneCapture] Switching from device " + std::to_string(previous.value_or(0)) +
                            " to " + std::to_string(*device));
    }
    {
        std::lock_guard lock(deviceMutex_);
        currentDeviceID_ = device;
    }
    emitCaptureEvent("device_changed", kMicrophoneSource);
    restartAudioEngine();
}

void MicrophoneCapture::waitForDeviceToAppear() {
    for (;;) {
        if (!isRecording()) {
            if (verbose_) {
                platform::printLine("[MicrophoneCapture] Recording stopped while waiting for device");
            }
            return;
        }
        if (const auto device = getDefaultInputDeviceID()) {
            if (verbose_) {
                platform::printLine("[MicrophoneCapture] Input device appeared (ID: " + std::to_string(*device) +
                                    "), restarting capture");
            }
            {
                std::lock_guard lock(deviceMutex_);
                currentDeviceID_ = device;
            }
            restartAudioEngine();
            return;
        }
        if (verbose_) {
            platform::printLine("[MicrophoneCapture] Still waiting for input device...");
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

void MicrophoneCapture::restartAudioEngine() {
    for (;;) {
        if (verbose_) {
            platform::printLine("[MicrophoneCapture] Restarting audio engine with new device...");
        }
        emitCaptureEvent("restarting", kMicrophoneSource);

        if (auto old = stateLock_.withLock([&] { return _audioEngine; })) {
            tearDownEngine(old);
        }
        stateLock_.withLock([&] { _audioEngine.reset(); });
        stateLock_.withLock([&] { _audioConverter.reset(); });
        {
            std::lock_guard lock(filterMutex_);
            highpassFilter_->reset();
        }

        try {
            auto engine = services_.audioEngines->makeEngine();
            if (!engine) {
                throw SonigrabError::assetWriterSetupFailed();
            }
            const auto format = engine->inputNode().outputFormat(kTapBus);
            if (verbose_) {
                platform::printLine("[MicrophoneCapture] New device format:");
                platform::printLine("  - Sample Rate: " + decimalText(format.sampleRate()) + " Hz");
                platform::printLine("  - Channels: " + std::to_string(format.channelCount()));
            }
            installTap(*engine);
            engine->prepare();
            engine->start();

            // Another rebuild may have stored an engine meanwhile; only one may run.
            if (auto displaced = stateLock_.withLock([&] { return std::exchange(_audioEngine, engine); })) {
                tearDownEngine(displaced);
            }
            stateLock_.withLock([&] { _lastBufferAt = services_.now(); });
            if (!isRecording()) {
                // The capture stopped while this engine was being built: no engine
                // may outlive the stop.
                stateLock_.withLock([&] { _audioEngine.reset(); });
                tearDownEngine(engine);
                return;
            }
            emitCaptureEvent("restarted", kMicrophoneSource);
            if (verbose_) {
                platform::printLine("[MicrophoneCapture] Audio engine restarted successfully");
            }
            return;
        } catch (const std::exception& failure) {
            const std::string description = failure.what();
            emitCaptureEvent("restart_failed", {{"source", "microphone"}, {"error", description}});
            if (verbose_) {
                platform::printLine("[MicrophoneCapture] Failed to start new audio engine: " + description);
            }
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

void MicrophoneCapture::checkMicStall() {
    if (!isRecording() || isHandlingDeviceChange_) {
        return;
    }
    const auto lastBufferAt = stateLock_.withLock([&] { return _lastBufferAt; });
    if (!lastBufferAt) {
        return;
    }
    const std::chrono::duration<double> silence = services_.now() - *lastBufferAt;
    if (!(silence.count() > kStallSeconds)) {
        return;
    }
    const auto engine = stateLock_.withLock([&] { return _audioEngine; });
    if (!engine || engine->isRunning()) {
        return;
    }
    if (verbose_) {
        platform::printLine("[MicrophoneCapture] Engine stopped with no audio, restarting");
    }
    stateLock_.withLock([&] { _lastBufferAt = services_.now(); });
    startMainQueueTask(&MicrophoneCapture::restartAudioEngine);
}

}  // namespace sonigrab
