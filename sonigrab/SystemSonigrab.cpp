/*
 * Captures system audio through a screen-capture stream whose video is cut down to a 1×1 picture
 * at one frame per second, converts each audio buffer with a WhisperAudioConverter, and passes the
 * result to the optional audio writer and the optional buffer callback. startCapture checks the OS
 * version and the capture permission, builds the converter, then builds and starts a stream on the
 * first display before it marks recording and blocks in recordUntilStopped. Fields shared with the
 * stream's callbacks and the restart task are read and written only under stateLock_. Stream
 * errors start a single background restart loop, and a user refusal ends the recording without
 * restarting. stopCapture and endRecordingQuietly clear _isRecording, and whichever does so first
 * finalizes the writer.
 */
#include "sonigrab/SystemSonigrab.hpp"

#include "platform/Continuation.hpp"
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

// The pause before each rebuild in restartStream; a stop that arrives during this pause cancels
// the rebuild.
constexpr auto kRestartDelay = std::chrono::milliseconds(500);
// The event data shared by the "restarting" and "restarted" events.
const CaptureEventData kSystemSource{{"source", "system"}};

// A refused permission is handled apart from other failures: startCapture throws permissionDenied,
// and a stream error of this kind ends recording without a restart.
bool isUserDeclined(const platform::PlatformError& error) {
    return error.domain == platform::kScreenCaptureErrorDomain && error.code == platform::kUserDeclinedErrorCode;
}

// Both makeStream and the verbose log in startCapture build the stream settings here, so the log
// shows what the stream really uses: 48000 Hz stereo audio with minimal video.
platform::StreamConfiguration audioOnlyConfiguration() {
    platform::StreamConfiguration configuration;
    configuration.width = 1;
    configuration.height = 1;
    configuration.minimumFrameInterval = {1, 1};
    configuration.pixelFormat = 0x42475241;  // 'BGRA'
    configuration.capturesAudio = true;
    configuration.sampleRate = 48000;
    configuration.channelCount = 2;
    return configuration;
}

}  // namespace

// startCapture and scheduleRestart call shared_from_this, and the stream is given weak_from_this,
// so the object has to be owned by the shared_ptr that this creates.
std::shared_ptr<SystemSonigrab> SystemSonigrab::make(double duration, platform::LoggerPtr logger, bool verbose,
                                                     AudioWriterPtr audioWriter, BufferCallback bufferCallback,
                                                     Services services) {
    return std::make_shared<SystemSonigrab>(duration, std::move(logger), verbose, std::move(audioWriter),
                                            std::move(bufferCallback), std::move(services));
}

SystemSonigrab::SystemSonigrab(double duration, platform::LoggerPtr logger, bool verbose, AudioWriterPtr audioWriter,
                               BufferCallback bufferCallback, Services services)
    : duration_(duration),
      logger_(std::move(logger)),
      verbose_(verbose),
      bufferCallback_(std::move(bufferCallback)),
      services_(std::move(services)) {
    // This is read before audioWriter is moved into the locked field, because after the move it is
    // null.
    const bool hasWriter = audioWriter != nullptr;
    stateLock_.withLock([&] { _audioWriter = std::move(audioWriter); });
    printVerbose("Initialized");
    // A duration of zero or less prints as indefinite; recordUntilStopped then waits for a stop
    // line rather than sleeping.
    printVerbose("Duration: " + (duration_ > 0 ? decimalText(duration_) + "s" : std::string("indefinite")));
    printVerbose(std::string("Output mode: ") + (hasWriter ? "socket" : "callback"));
}

void SystemSonigrab::printVerbose(const std::string& text) const {
    if (verbose_) {
        platform::printLine("[SystemSonigrab] " + text);
    }
}

bool SystemSonigrab::isRecording() {
    return stateLock_.withLock([&] { return _isRecording; });
}

void SystemSonigrab::startCapture(std::stop_token token) {
    printVerbose("Starting capture");
    if (!services_.system->isOperatingSystemAtLeast(13, 0)) {
        throw SonigrabError::unsupportedSystem();
    }

    printVerbose("Requesting shareable content (will prompt for permission if needed)");
    platform::ShareableContent content;
    // This call may block on a permission prompt. A platform failure becomes permissionDenied when
    // the user declined and screenCaptureError otherwise.
    try {
        content = getShareableContent();
    } catch (const platform::PlatformException& failure) {
        const auto& error = failure.error();
        printVerbose("Error getting shareable content: " + error.localizedDescription);
        if (isUserDeclined(error)) {
            printVerbose("Permission denied by user");
            throw SonigrabError::permissionDenied();
        }
        printVerbose("Screen capture error (code: " + std::to_string(error.code) + ", domain: " + error.domain + ")");
        throw SonigrabError::screenCaptureError(error);
    }
    printVerbose("Permission granted, content retrieved");
    printVerbose("Available displays: " + std::to_string(content.displays.size()));
    if (content.displays.empty()) {
        printVerbose("No display found");
        throw SonigrabError::noDisplayFound();
    }
    // Only the first display is used; the filter built in makeStream excludes nothing from it.
    const platform::Display& display = content.displays.front();
    printVerbose("Using display: " + std::to_string(display.displayID));

    // This configuration exists only for the log; makeStream builds its own copy.
    if (verbose_) {
        const auto configuration = audioOnlyConfiguration();
        printVerbose("Stream configuration:");
        platform::printLine(std::string("  - Captures Audio: ") + (configuration.capturesAudio ? "true" : "false"));
        platform::printLine("  - Sample Rate: " + std::to_string(configuration.sampleRate) + " Hz");
        platform::printLine("  - Channels: " + std::to_string(configuration.channelCount));
        platform::printLine("  - Video: " + std::to_string(configuration.width) + "x" +
                            std::to_string(configuration.height) + " @ 1 FPS (minimal)");
    }

    printVerbose("Setting up audio writer");
    // The converter has to exist before the stream starts, because handleAudioSample silently
    // drops buffers while no converter is set.
    setupWriter();

    printVerbose("Creating SCStream");
    auto created = makeStream(display);
    stateLock_.withLock([&] { _stream = created; });
    auto stream = stateLock_.withLock([&] { return _stream; });
    // A null stream from the capture service is reported as invalidConfiguration.
    if (!stream) {
        throw SonigrabError::invalidConfiguration();
    }
    printVerbose("Adding audio stream output");
    // Audio arrives on audioQueue_, the same queue that finalizeWriter later syncs on.
    stream->addStreamOutput(weak_from_this(), platform::StreamOutputType::audio, audioQueue_);
    printVerbose("Starting capture");
    // This blocks until the start completes and rethrows its error. Buffers that arrive before
    // _isRecording is set just below are dropped by streamDidOutputSampleBuffer.
    startStream(*stream);

    stateLock_.withLock([&] { _isRecording = true; });
    stateLock_.withLock([&] { _startTime = Clock::now(); });
    emitCaptureEvent("sys_started");
    printVerbose("Capture started successfully");

    // The stop callback holds a strong reference because it may run in a task that outlives this
    // call.
    auto self = shared_from_this();
    // This returns once the capture has stopped; it throws CancellationError if the token was
    // cancelled.
    recordUntilStopped(
        duration_, [self] { self->stopCapture(); }, token, *services_.standardInput);
}

// Turns the callback-based query into a blocking one. The continuation is shared with the
// callback, so it stays alive whichever side finishes first. An answer with neither error nor
// content becomes an error with code 0 in the screen-capture domain.
platform::ShareableContent SystemSonigrab::getShareableContent() {
    using Answer = std::pair<std::optional<platform::ShareableContent>, std::optional<platform::PlatformError>>;
    auto answer = std::make_shared<platform::Continuation<Answer>>();
    services_.screenCapture->getShareableContent(
        [answer](std::optional<platform::ShareableContent> content, std::optional<platform::PlatformError> error) {
            answer->resume({std::move(content), std::move(error)});
        });
    auto [content, error] = answer->wait();
    if (error || !content) {
        throw platform::PlatformException(error.value_or(platform::PlatformError{
            std::string(platform::kScreenCaptureErrorDomain), 0, "The capture service answered without content"}));
    }
    return std::move(*content);
}

// The stream holds this object only weakly as its delegate.
platform::CaptureStreamPtr SystemSonigrab::makeStream(const platform::Display& display) {
    const platform::ContentFilter filter{display, {}, {}};
    return services_.screenCapture->makeStream(filter, audioOnlyConfiguration(), weak_from_this());
}

// Blocks until the completion handler runs and throws its error as a PlatformException; stopStream
// below works the same way.
void SystemSonigrab::startStream(platform::CaptureStream& stream) {
    auto done = std::make_shared<platform::Continuation<std::optional<platform::PlatformError>>>();
    stream.startCapture([done](std::optional<platform::PlatformError> error) { done->resume(std::move(error)); });
    if (auto error = done->wait()) {
        throw platform::PlatformException(std::move(*error));
    }
}

void SystemSonigrab::stopStream(platform::CaptureStream& stream) {
    auto done = std::make_shared<platform::Continuation<std::optional<platform::PlatformError>>>();
    stream.stopCapture([done](std::optional<platform::PlatformError> error) { done->resume(std::move(error)); });
    if (auto error = done->wait()) {
        throw platform::PlatformException(std::move(*error));
    }
}

// An injected converter factory takes precedence over the default one. A null converter throws
// assetWriterSetupFailed, and on success any previous converter is replaced.
void SystemSonigrab::setupWriter() {
    printVerbose("Creating Whisper audio converter (16kHz mono Int16)");
    std::shared_ptr<WhisperAudioConverter> converter =
        services_.makeConverter ? WhisperAudioConverter::make(verbose_, services_.makeConverter)
                                : WhisperAudioConverter::make(verbose_);
    if (!converter) {
        printVerbose("Failed to create Whisper converter");
        throw SonigrabError::assetWriterSetupFailed();
    }
    stateLock_.withLock([&] { _whisperConverter = std::move(converter); });
    printVerbose("Whisper converter created successfully");
}

// Buffers that arrive while not recording, or that are neither audio nor microphone, are ignored.
void SystemSonigrab::streamDidOutputSampleBuffer(platform::CaptureStream& /*stream*/,
                                                 const platform::SampleBuffer& sampleBuffer,
                                                 platform::StreamOutputType type) {
    if (!isRecording()) {
        return;
    }
    if (type != platform::StreamOutputType::audio && type != platform::StreamOutputType::microphone) {
        return;
    }
    handleAudioSample(sampleBuffer);
}

void SystemSonigrab::handleAudioSample(const platform::SampleBuffer& sampleBuffer) {
    // Exchanging the flag under the lock means the first-sample lines print once, even when
    // callbacks race.
    if (verbose_ && !stateLock_.withLock([&] { return std::exchange(_firstAudioSampleLogged, true); })) {
        printVerbose("Received first audio sample");
        printVerbose("Sample count: " + std::to_string(sampleBuffer.numSamples));
    }
    // The converter is copied out under the lock, so a rebuild that resets the field cannot free
    // it while a conversion is running.
    auto converter = stateLock_.withLock([&] { return _whisperConverter; });
    if (!converter) {
        return;  // a rebuild is under way
    }
    auto converted = converter->convertFromSampleBuffer(sampleBuffer);
    if (!converted) {
        return;
    }
    // A write failure is only logged; the callback still receives the same converted buffer.
    if (auto writer = stateLock_.withLock([&] { return _audioWriter; })) {
        try {
            writer->write(*converted);
        } catch (const std::exception& failure) {
            printVerbose(std::string("Write error: ") + failure.what());
            logger_->error(std::string("Failed to write audio buffer: ") + failure.what());
        }
    }
    if (bufferCallback_) {
        bufferCallback_(converted);
    }
}

void SystemSonigrab::stopCapture() {
    // The exchange lets only the first of overlapping stops go on, which gives StopCapture its
    // one-teardown guarantee.
    const bool wasRecording = stateLock_.withLock([&] { return std::exchange(_isRecording, false); });
    if (!wasRecording) {
        return;
    }
    printVerbose("Stopping capture");
    // A failed stop is logged, and the writer is still finalized afterwards.
    if (auto stream = stateLock_.withLock([&] { return _stream; })) {
        try {
            stopStream(*stream);
            printVerbose("Stream stopped successfully");
        } catch (const std::exception& failure) {
            logger_->error(std::string("Failed to stop stream: ") + failure.what());
        }
    } else {
        printVerbose("Stream stopped successfully");
    }
    finalizeWriter();
    if (verbose_) {
        // _startTime is set only after the stream has started, so a capture that never started
        // logs no duration.
        if (auto started = stateLock_.withLock([&] { return _startTime; })) {
            const std::chrono::duration<double> elapsed = Clock::now() - *started;
            printVerbose("Capture stopped after " + fixedText(elapsed.count(), 2) + "s");
        }
    }
}

// Ends the recording without stopping the stream. It is used when the user declined, or when a
// restart finds no display.
void SystemSonigrab::endRecordingQuietly() {
    const bool wasRecording = stateLock_.withLock([&] { return std::exchange(_isRecording, false); });
    if (wasRecording) {
        finalizeWriter();
    }
}

// On the audio queue: behind every sample buffer already being handled, so no
// write runs during or after the finalize (later ones find recording off).
void SystemSonigrab::finalizeWriter() {
    auto writer = stateLock_.withLock([&] { return _audioWriter; });
    if (!writer) {
        return;
    }
    // The writer is copied out first, so finalize runs with stateLock_ released.
    audioQueue_.sync([&] { writer->finalize(); });
}

void SystemSonigrab::streamDidStopWithError(platform::CaptureStream& /*stream*/, const platform::PlatformError& error) {
    logger_->error("Stream stopped with error: " + error.localizedDescription);
    // The error is logged even after recording has ended, but only a live recording reacts to it.
    if (!isRecording()) {
        return;
    }
    if (isUserDeclined(error)) {
        endRecordingQuietly();
        return;
    }
    emitCaptureEvent("stream_error", {{"source", "system"}, {"error", error.localizedDescription}});
    printVerbose("Transient stream error — attempting restart (Bluetooth/device change?)");
    scheduleRestart();
}

// No event: the host hears the same stream go on; the log keeps where it went.
void SystemSonigrab::streamDidSwitchOutput(platform::CaptureStream& /*stream*/, const platform::OutputSwitch& change) {
    if (!isRecording()) {
        return;
    }
    // On failure the stream keeps recording its previous output, so only a log entry is written.
    const std::string output = "'" + change.display.name + "'";
    if (change.error) {
        const std::string message = "Could not follow the default output to " + output + ": " +
                                    change.error->localizedDescription + " — still recording the previous output";
        printVerbose(message);
        logger_->error(message);
        return;
    }
    printVerbose("Default output changed — now recording " + output);
    // This goes through logger_->error so that the switch is recorded even without verbose output.
    logger_->error("System audio now records the default output " + output);
}

// Two streams are never built side by side: a failure during a restart is
// handled by one more restart once the running one has ended.
void SystemSonigrab::scheduleRestart() {
    // If a restart loop is already running, this only asks it for one more round; otherwise it
    // claims the loop for itself.
    const bool alreadyRunning = stateLock_.withLock([&] {
        if (_restartRunning) {
            _restartRequested = true;
            return true;
        }
        _restartRunning = true;
        return false;
    });
    if (alreadyRunning) {
        return;
    }
    try {
        // The task owns a strong reference, so the object lives until the loop ends.
        platform::detachTask([self = shared_from_this()](std::stop_token) { self->runRestarts(); });
    } catch (const std::exception& failure) {
        // No thread for it: report it, and let the next failure try again.
        stateLock_.withLock([&] { _restartRunning = _restartRequested = false; });
        restartFailed(failure.what());
    }
}

void SystemSonigrab::runRestarts() {
    // After each attempt, one locked step moves _restartRequested into _restartRunning. For
    // example, an error raised during a rebuild sets requested to true, so the loop runs again; on
    // the next pass requested is false, running becomes false, and the loop exits. Because this
    // happens under one lock, a racing scheduleRestart either sees the loop still running or
    // starts a new one.
    do {
        restartStream();
    } while (stateLock_.withLock([&] { return _restartRunning = std::exchange(_restartRequested, false); }));
}

void SystemSonigrab::restartStream() {
    // The recording check comes after the pause, so a stop during the pause skips the rebuild.
    std::this_thread::sleep_for(kRestartDelay);
    if (!isRecording()) {
        return;
    }
    emitCaptureEvent("restarting", kSystemSource);
    printVerbose("Restarting SCStream...");
    try {
        // A failure is only reported here; only a later stream error schedules another attempt.
        rebuildStream();
    } catch (const std::exception& failure) {
        restartFailed(failure.what());
    }
}

void SystemSonigrab::rebuildStream() {
    // The old stream is stopped, and any error from that stop is ignored.
    if (auto old = stateLock_.withLock([&] { return _stream; })) {
        try {
            stopStream(*old);
        } catch (const std::exception&) {
            // It has failed already; what matters is the new one.
        }
    }
    // Until setupWriter runs again, the converter is null, so buffers arriving meanwhile are
    // dropped.
    stateLock_.withLock([&] { _stream.reset(); });
    stateLock_.withLock([&] { _whisperConverter.reset(); });

    // A failure here propagates to restartStream, which reports it as restart_failed.
    const auto content = getShareableContent();
    if (content.displays.empty()) {
        logger_->error("No display found during stream restart");
        // Finding no display ends the recording and finalizes the writer, without a restart_failed
        // event.
        endRecordingQuietly();
        return;
    }
    setupWriter();
    auto stream = makeStream(content.displays.front());
    if (!stream) {
        throw SonigrabError::invalidConfiguration();
    }
    // The new stream is stored before it starts, so a stopCapture running concurrently can find
    // it.
    stateLock_.withLock([&] { _stream = stream; });
    stream->addStreamOutput(weak_from_this(), platform::StreamOutputType::audio, audioQueue_);
    startStream(*stream);

    // A stop that came after the recording check found no stream, or this one
    // before it started: no stream may run on after the capture has stopped.
    if (!isRecording()) {
        try {
            stopStream(*stream);
        } catch (const std::exception& failure) {
            logger_->error(std::string("Failed to stop stream: ") + failure.what());
        }
        return;
    }
    emitCaptureEvent("restarted", kSystemSource);
    printVerbose("SCStream restarted successfully");
}

// Reports the failure three ways: a restart_failed event for the host, the error log, and the
// verbose output.
void SystemSonigrab::restartFailed(const std::string& description) {
    emitCaptureEvent("restart_failed", {{"source", "system"}, {"error", description}});
    logger_->error("Failed to restart SCStream: " + description);
    printVerbose("Restart failed: " + description + " — system audio channel will be silent for rest of recording");
}

}  // namespace sonigrab
