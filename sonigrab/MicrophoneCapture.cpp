/*
 * Records through an audio engine's input tap, converts each buffer to 16 kHz mono 16-bit,
 * high-passes it at 80 Hz and hands it to whichever of an AudioWriter and a callback are set.
 * startCapture checks or requests permission, builds and starts the engine, resets the filter,
 * sets the recording flag, then blocks in recordUntilStopped with stopCapture as its stop action.
 * The recording flag, engine and timestamps are shared with the tap's thread under stateLock_, and
 * the filter has its own mutex. The tap holds the capture only weakly, so a released capture
 * receives no more buffers.
 */
#include "sonigrab/MicrophoneCapture.hpp"

#include "platform/Continuation.hpp"
#include "platform/LineOutput.hpp"
#include "sonigrab/DecimalText.hpp"
#include "sonigrab/SonigrabError.hpp"
#include "sonigrab/StatusReporter.hpp"

#include <string>
#include <utility>

namespace sonigrab {

namespace {

constexpr std::uint32_t kTapBufferSize = 4096;
// The converter's target rate and the rate the 80 Hz high-pass is designed for in the constructor;
// changing one without the other moves the cutoff.
constexpr double kOutputSampleRate = 16000.0;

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
    note("Initialized");
    note("Duration: " + (duration_ > 0 ? decimalText(duration_) + "s" : std::string("indefinite")));
    note(std::string("Output mode: ") + (audioWriter_ ? "socket" : "callback"));
}

void MicrophoneCapture::note(const std::string& text) const {
    if (verbose_) {
        platform::printLine("[MicrophoneCapture] " + text);
    }
}

bool MicrophoneCapture::isRecording() {
    return stateLock_.withLock([&] { return _isRecording; });
}

void MicrophoneCapture::startCapture(std::stop_token token) {
    note("Starting capture");
    // Permission is checked first, so a denial throws before any engine exists and nothing needs
    // tearing down.
    checkPermission();

    note("Setting up audio engine");
    auto created = services_.audioEngines->makeEngine();
    stateLock_.withLock([&] { _audioEngine = created; });
    auto engine = stateLock_.withLock([&] { return _audioEngine; });
    // A null engine from the factory ends the start with an error before any tap is installed.
    if (!engine) {
        throw SonigrabError::assetWriterSetupFailed();
    }

    if (verbose_) {
        // Read only for the verbose listing; the format that is actually converted is taken from
        // each buffer in converterFor.
        const auto format = engine->inputNode().outputFormat(kTapBus);
        note("Input node format:");
        platform::printLine("  - Sample Rate: " + decimalText(format.sampleRate()) + " Hz");
        platform::printLine("  - Channels: " + std::to_string(format.channelCount()));
        platform::printLine("  - Format: " + std::to_string(static_cast<std::uint32_t>(format.commonFormat())));
        note("Installing audio tap (buffer size: 4096)");
    }
    // Installed before prepare and start; handleAudioBuffer drops whatever arrives until the
    // recording flag is set below.
    installTap(*engine);

    note("Preparing audio engine");
    engine->prepare();
    note("Starting audio engine");
    engine->start();

    // Cleared before buffers are let through, so the tap never filters while
    // the state is being reset.
    resetFilter();
    stateLock_.withLock([&] { _isRecording = true; });
    // Clock readings outside the lock: the lock is held for assignments only.
    const auto started = services_.now();
    stateLock_.withLock([&] { _startTime = started; });
    // _lastBufferAt starts at the start time and afterwards moves with each non-empty buffer in
    // handleAudioBuffer.
    stateLock_.withLock([&] { _lastBufferAt = started; });

    emitCaptureEvent("mic_started", {});
    registerDeviceChangeListener();
    startStallWatchdog();
    note("Recording started successfully");

    // The stop action holds a strong reference, so the capture stays alive for as long as
    // recordUntilStopped keeps the action.
    auto self = shared_from_this();
    recordUntilStopped(
        duration_, [self] { self->stopCapture(); }, token, *services_.standardInput);
}

void MicrophoneCapture::checkPermission() {
    const int status = services_.captureDevices->authorizationStatus();
    note("Permission status: " + std::to_string(status));
    if (status == platform::authorization::authorized) {
        return;
    }
    // Undecided: the answer arrives on a callback while this thread blocks on the continuation;
    // any other status throws without asking.
    if (status == platform::authorization::notDetermined) {
        note("Requesting microphone permission");
        auto answer = std::make_shared<platform::Continuation<bool>>();
        services_.captureDevices->requestAccess([answer](bool granted) { answer->resume(granted); });
        const bool granted = answer->wait();
        note(std::string("Permission granted: ") + (granted ? "true" : "false"));
        if (granted) {
            return;
        }
        throw SonigrabError::permissionDenied();
    }
    note("Permission denied");
    throw SonigrabError::permissionDenied();
}

void MicrophoneCapture::installTap(platform::AudioEngine& engine) {
    // Weak, so the engine's copy of the block does not keep the capture alive; buffers that arrive
    // after release are ignored.
    std::weak_ptr<MicrophoneCapture> weakSelf = weak_from_this();
    engine.inputNode().installTap(kTapBus, kTapBufferSize, std::nullopt,
                                  [weakSelf, tap = std::make_shared<EngineTap>()](const platform::PcmBufferPtr& buffer,
                                                                                  const platform::AudioTime&) {
                                      if (auto self = weakSelf.lock()) {
                                          self->handleAudioBuffer(buffer, *tap);
                                      }
                                  });
}

void MicrophoneCapture::handleAudioBuffer(const platform::PcmBufferPtr& buffer, EngineTap& tap) {
    // Empty buffers, and buffers that arrive once stopCapture has cleared the flag, are dropped
    // without touching the timestamp.
    if (!isRecording() || buffer->frameLength() == 0) {
        return;
    }
    const auto now = services_.now();
    stateLock_.withLock([&] { _lastBufferAt = now; });
    handleSocketBuffer(buffer, tap);
}

platform::AudioConverterPtr MicrophoneCapture::converterFor(const platform::PcmBuffer& buffer, EngineTap& tap) {
    // Built from the first buffer's own format and reused afterwards; if making the format or
    // converter fails it stays null, and the next buffer tries again.
    if (tap.converter) {
        return tap.converter;
    }
    const auto& input = buffer.format();
    note("Creating audio converter");
    note("Input format: " + decimalText(input.sampleRate()) + " Hz, " + std::to_string(input.channelCount()) + " ch");
    note("Output format: 16000 Hz, 1 ch, Int16");
    if (const auto target =
            platform::AudioFormat::make(platform::CommonFormat::pcmFormatInt16, kOutputSampleRate, 1, false)) {
        tap.converter = platform::AudioConverter::make(input, *target);
    }
    return tap.converter;
}

void MicrophoneCapture::handleSocketBuffer(const platform::PcmBufferPtr& buffer, EngineTap& tap) {
    auto converter = converterFor(*buffer, tap);
    if (!converter) {
        return;
    }
    // One frame beyond the truncated ratio: the resampler yields the fraction
    // too over time, and with no room for it the held-back audio (and the
    // delay) would grow for as long as the recording runs.
    const double frames = converter->outputFormat().sampleRate() / buffer->format().sampleRate() *
                          static_cast<double>(buffer->frameLength());
    // For example, 4096 frames at 48000 Hz give 16000 / 48000 * 4096 = 1365.33, truncated to 1365,
    // so the capacity is 1366.
    auto output = platform::PcmBuffer::make(converter->outputFormat(), static_cast<std::uint32_t>(frames) + 1);
    if (!output) {
        return;
    }

    // The input block hands the one buffer over once, then reports noDataNow, so the converter
    // returns with what it has made rather than asking for more.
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
    // A failed conversion drops only this buffer; the next one is tried with the same converter.
    if (error) {
        note("Conversion error: " + error->localizedDescription);
        return;
    }

    // Only channel 0 is filtered, the target being mono; filterMutex_ keeps this from overlapping
    // resetFilter.
    if (auto* const* channels = output->int16ChannelData()) {
        std::lock_guard lock(filterMutex_);
        highpassFilter_->processInPlace(channels[0], output->frameLength());
    }
    if (audioWriter_) {
        // A write failure is logged and that buffer skipped for the writer; the tap keeps running
        // and the callback still gets the buffer.
        try {
            audioWriter_->write(*output);
        } catch (const std::exception& failure) {
            note(std::string("Write error: ") + failure.what());
            logger_->error(std::string("Failed to write audio buffer: ") + failure.what());
        }
    }
    if (bufferCallback_) {
        bufferCallback_(output);
    }
}

void MicrophoneCapture::resetFilter() {
    std::lock_guard lock(filterMutex_);
    highpassFilter_->reset();
}

void MicrophoneCapture::stopCapture() {
    // Exchanging the flag under the lock makes the teardown run once: a second call sees false and
    // returns.
    const bool wasRecording = stateLock_.withLock([&] { return std::exchange(_isRecording, false); });
    if (!wasRecording) {
        return;
    }
    note("Stopping capture");
    cancelStallWatchdog();
    removeDeviceChangeListener();

    if (auto engine = stateLock_.withLock([&] { return _audioEngine; })) {
        engine->stop();
    }
    if (auto engine = stateLock_.withLock([&] { return _audioEngine; })) {
        engine->inputNode().removeTap(kTapBus);
    }
    // Dropped after stop and tap removal; a late buffer finds the recording flag already false and
    // returns before using anything.
    stateLock_.withLock([&] { _audioEngine.reset(); });

    // In callback mode audioWriter_ is null, and whoever owns the callback ends its stream.
    if (audioWriter_) {
        audioWriter_->finalize();
    }
    // For example, an elapsed 12.3456 s is printed as "12.35s".
    if (auto started = stateLock_.withLock([&] { return _startTime; }); started && verbose_) {
        const std::chrono::duration<double> elapsed = services_.now() - *started;
        note("Capture stopped after " + fixedText(elapsed.count(), 2) + "s");
    }
}

void MicrophoneCapture::tearDownEngine(const platform::AudioEnginePtr& engine) {
    engine->stop();
    engine->inputNode().removeTap(kTapBus);
}

}  // namespace sonigrab
