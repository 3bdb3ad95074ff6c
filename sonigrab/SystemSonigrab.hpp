#pragma once

#include "platform/Logger.hpp"
#include "platform/PcmBuffer.hpp"
#include "platform/ScreenCapture.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/SystemInfo.hpp"
#include "sonigrab/AudioWriter.hpp"
#include "sonigrab/NSLock.hpp"
#include "sonigrab/StopSignal.hpp"
#include "sonigrab/WhisperAudioConverter.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace sonigrab {

// Records what the computer plays through the screen-capture service, converts
// every audio sample buffer to 16 kHz mono 16-bit and hands it to the writer,
// then to the callback. A stream that fails is rebuilt once per failure.
class SystemSonigrab : public platform::StreamOutput,
                       public platform::StreamDelegate,
                       public std::enable_shared_from_this<SystemSonigrab> {
public:
    using BufferCallback = std::function<void(const platform::PcmBufferPtr&)>;

    // The platform services a capture uses.
    struct Services {
        std::shared_ptr<platform::ScreenCapture> screenCapture;
        std::shared_ptr<platform::SystemInfo> system;
        // Where "stop" lines come from; shared by every capture of the process.
        LineSource* standardInput = &LineSource::standardInput();
        // Stands in for the platform's converter in tests.
        WhisperAudioConverter::ConverterFactory makeConverter = nullptr;
    };

    static std::shared_ptr<SystemSonigrab> make(double duration, platform::LoggerPtr logger, bool verbose,
                                                AudioWriterPtr audioWriter, BufferCallback bufferCallback,
                                                Services services);

    // Records until the duration has passed, a "stop" line or the end of input,
    // then stops and returns. Throws when the capture cannot start, and
    // CancellationError when `token` was cancelled.
    void startCapture(std::stop_token token);

    // The stream's entries: samples on the audio queue, failures on the
    // service's queue.
    void streamDidOutputSampleBuffer(platform::CaptureStream& stream, const platform::SampleBuffer& sampleBuffer,
                                     platform::StreamOutputType type) override;
    void streamDidStopWithError(platform::CaptureStream& stream, const platform::PlatformError& error) override;
    // The stream went on to another output (the default changed), or could not.
    void streamDidSwitchOutput(platform::CaptureStream& stream, const platform::OutputSwitch& change) override;

    SystemSonigrab(double duration, platform::LoggerPtr logger, bool verbose, AudioWriterPtr audioWriter,
                   BufferCallback bufferCallback, Services services);

private:
    using Clock = std::chrono::steady_clock;

    platform::ShareableContent getShareableContent();
    platform::CaptureStreamPtr makeStream(const platform::Display& display);
    void startStream(platform::CaptureStream& stream);
    void stopStream(platform::CaptureStream& stream);
    void setupWriter();
    void handleAudioSample(const platform::SampleBuffer& sampleBuffer);
    void stopCapture();
    // Ends the recording from within (declined, no display): the writer is
    // finalized unless a stop got there first.
    void endRecordingQuietly();
    void finalizeWriter();

    void scheduleRestart();
    void runRestarts();
    void restartStream();
    void rebuildStream();
    void restartFailed(const std::string& description);

    bool isRecording();
    void printVerbose(const std::string& text) const;

    const double duration_;
    const platform::LoggerPtr logger_;
    const bool verbose_;
    const BufferCallback bufferCallback_;
    const Services services_;

    NSLock stateLock_;
    platform::CaptureStreamPtr _stream;
    AudioWriterPtr _audioWriter;
    std::shared_ptr<WhisperAudioConverter> _whisperConverter;
    bool _isRecording = false;
    std::optional<Clock::time_point> _startTime;
    bool _firstAudioSampleLogged = false;
    // One restart at a time; a failure during one asks for another after it.
    bool _restartRunning = false;
    bool _restartRequested = false;

    // Last: its thread stops first, while the fields above still exist.
    platform::SerialQueue audioQueue_{"SystemSonigrab.AudioQueue"};
};

}  // namespace sonigrab
