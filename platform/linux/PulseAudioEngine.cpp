/*
 * Records the server's default source and hands fixed-size buffers to an installed tap. start()
 * opens a PulseRecordStream whose data callback, collect(), runs on the server's thread,
 * deinterleaves audio into tap-sized PcmBuffers and queues the full ones. A jthread running
 * runTapThread() pops them and calls the tap with no lock held. Under controlMutex_, the phases
 * idle, starting, stopRequested and running let stop() arrive while start() waits on the server;
 * start() then tears down what it opened. The queue between the threads is capped at ten seconds
 * of audio.
 */
#include "platform/linux/PulseAudioEngine.hpp"

#include "platform/Deinterleave.hpp"
#include "platform/PlatformError.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace platform::linux_audio {

namespace {

// Used when installTap() is given a size of zero.
constexpr std::uint32_t kDefaultTapFrames = 4096;
// What the tap thread may fall behind before new audio is dropped: a tap that
// blocks (a stalled socket) must not make the process grow without bound.
constexpr double kMaxQueuedSeconds = 10.0;
// The server hands audio over in short fragments, and the tap's buffers are
// gathered here: PipeWire, asked for whole tap buffers, now and then holds
// several back and hands them over together, a quarter second late.
std::uint32_t serverFragmentFrames(const AudioFormat& format, std::uint32_t tapFrames) {
    // The rate is truncated to whole hertz, and the fragment never exceeds the tap buffer, so a
    // 256-frame tap gets fragments of at most 256 frames.
    const auto rate = static_cast<std::uint32_t>(format.sampleRate());
    return std::min(PulseRecordStream::Options::shortFragmentFrames(rate), tapFrames);
}

AudioFormat floatFormat(double rate, std::uint32_t channels) {
    // Non-interleaved float32, the layout the tap buffers use, as collect() writes one array per
    // channel.
    return *AudioFormat::make(CommonFormat::pcmFormatFloat32, rate, channels, false);
}

// What an engine without an input reports: no rate, one channel.
AudioFormat noInputFormat() { return floatFormat(0, 1); }

// Nanoseconds of CLOCK_MONOTONIC: 2 s and 5 ns give 2'000'000'005.
std::uint64_t hostTimeNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

// Int16 becomes native-endian S16 and every other common format becomes native-endian float32, the
// two sample types collect() can deinterleave.
pa_sample_spec sampleSpecOf(const AudioFormat& format) {
    pa_sample_spec spec{};
    spec.format = format.commonFormat() == CommonFormat::pcmFormatInt16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
    spec.rate = static_cast<std::uint32_t>(format.sampleRate());
    spec.channels = static_cast<std::uint8_t>(format.channelCount());
    return spec;
}

}  // namespace

AudioEnginePtr PulseAudioEngineFactory::makeEngine() { return std::make_shared<PulseAudioEngine>(connection_); }

// Matches the server's default source name against the source list. Every failure yields an empty
// name, the no-input format and the error that start() later throws.
PulseAudioEngine::Input PulseAudioEngine::defaultInput(PulseConnection& connection) {
    auto server = connection.serverInfo();
    if (!server) {
        return {{}, noInputFormat(), server.error()};
    }
    if (server->defaultSourceName.empty()) {
        return {{}, noInputFormat(), PulseError{PA_ERR_NOENTITY, "The sound server has no default input device"}};
    }
    auto sources = connection.sources();
    if (!sources) {
        return {{}, noInputFormat(), sources.error()};
    }
    for (const SourceInfo& source : sources.value()) {
        if (source.name != server->defaultSourceName) {
            continue;
        }
        if (auto format = AudioFormat::make(CommonFormat::pcmFormatFloat32, source.sampleRate, source.channels, false);
            format && source.sampleRate > 0) {
            return {source.name, *format, std::nullopt};
        }
        return {{},
                noInputFormat(),
                PulseError{PA_ERR_NOTSUPPORTED,
                           "The default input device '" + source.name + "' has a format that cannot be recorded"}};
    }
    return {
        {},
        noInputFormat(),
        PulseError{PA_ERR_NOENTITY, "The default input device '" + server->defaultSourceName + "' is not available"}};
}

// The input is resolved once, here, so later changes of the default source do not reach this
// engine. The opener's capture keeps the connection alive as long as the engine.
PulseAudioEngine::PulseAudioEngine(const std::shared_ptr<PulseConnection>& connection)
    : PulseAudioEngine(defaultInput(*connection),
                       [connection](const PulseRecordStream::Options& options, PulseRecordStream::DataHandler onData,
                                    PulseRecordStream::FailureHandler onFailure) {
                           return PulseRecordStream::open(connection, options, std::move(onData), std::move(onFailure));
                       }) {}

PulseAudioEngine::PulseAudioEngine(Input input, StreamOpener openStream)
    : input_(std::move(input)), openStream_(std::move(openStream)), streamFormat_(noInputFormat()) {}

// Stops first, so the stream and the tap thread are released before the members they use are
// destroyed.
PulseAudioEngine::~PulseAudioEngine() { stop(); }

AudioFormat PulseAudioEngine::InputNode::outputFormat(std::uint32_t) { return engine_.input_.format; }

void PulseAudioEngine::InputNode::installTap(std::uint32_t, std::uint32_t bufferSize,
                                             const std::optional<AudioFormat>& format, TapBlock block) {
    std::lock_guard lock(engine_.tapMutex_);
    // An empty block clears the tap. A shared pointer lets the tap thread keep calling its copy
    // while the tap is replaced.
    engine_.tap_ = block ? std::make_shared<const TapBlock>(std::move(block)) : nullptr;
    engine_.tapBufferSize_ = bufferSize > 0 ? bufferSize : kDefaultTapFrames;
    // The format is read only by start(), so it takes effect on the next start; the size is read
    // for every new buffer.
    engine_.tapFormat_ = format;
}

void PulseAudioEngine::InputNode::removeTap(std::uint32_t) {
    std::lock_guard lock(engine_.tapMutex_);
    engine_.tap_ = nullptr;
}

// A stream failure or a throwing tap sets failed_, which makes the engine report stopped even
// while phase_ is still running.
bool PulseAudioEngine::isRunning() const { return running_.load() && !failed_.load(); }

std::uint32_t PulseAudioEngine::grantedFragmentFrames() {
    std::lock_guard lock(controlMutex_);
    return stream_ ? stream_->grantedFragmentFrames() : 0;
}

void PulseAudioEngine::start() {
    std::uint32_t tapFrames = kDefaultTapFrames;
    AudioFormat format = input_.format;
    {
        std::lock_guard lock(controlMutex_);
        // A second start while starting, running or awaiting a stop does nothing.
        if (phase_ != Phase::idle) {
            return;
        }
        if (input_.error) {
            // The error is thrown before any state changes, so the engine stays idle.
            throw PlatformException(input_.error->toPlatformError());
        }
        phase_ = Phase::starting;
        failed_ = false;
        delivering_ = true;
        {
            std::lock_guard tapLock(tapMutex_);
            tapFrames = tapBufferSize_;
            // The server converts when the tap asks for another rate or sample type.
            if (tapFormat_) {
                format = *tapFormat_;
            }
        }
    }
    {
        // Buffers left from an earlier run are dropped.
        std::lock_guard lock(queueMutex_);
        queue_.clear();
        queuedFrames_ = 0;
    }
    std::jthread tapThread;
    std::unique_ptr<PulseRecordStream> stream;
    try {
        streamFormat_ = format;
        filling_.reset();
        framesCollected_ = 0;
        // The tap thread starts before the stream, so the first full buffer has a consumer. No
        // control lock is held while opening, so a concurrent stop() only records stopRequested.
        tapThread = std::jthread([this](std::stop_token stop) { runTapThread(stop); });
        stream = openStream(format, serverFragmentFrames(format, tapFrames));
    } catch (...) {
        // Whatever failed, the engine is idle again: it can be started again or released.
        {
            std::lock_guard lock(controlMutex_);
            phase_ = Phase::idle;
            delivering_ = false;
        }
        finish(std::move(stream), std::move(tapThread));
        throw;
    }

    std::unique_lock lock(controlMutex_);
    // A stop() arrived during the opening and returned without tearing anything down, so the
    // teardown happens here.
    if (phase_ == Phase::stopRequested) {
        phase_ = Phase::idle;
        lock.unlock();
        finish(std::move(stream), std::move(tapThread));
        return;
    }
    stream_ = std::move(stream);
    tapThread_ = std::move(tapThread);
    phase_ = Phase::running;
    // running_ is set only once the stream and thread are stored, so isRunning() never reports an
    // engine that stop() could not find.
    running_ = true;
}

// Throws PlatformException when the stream cannot be opened.
std::unique_ptr<PulseRecordStream> PulseAudioEngine::openStream(const AudioFormat& format,
                                                                std::uint32_t fragmentFrames) {
    PulseRecordStream::Options options;
    options.source = input_.sourceName;
    options.spec = sampleSpecOf(format);
    options.fragmentFrames = fragmentFrames;
    options.streamName = "Microphone";
    auto opened = openStream_(
        options, [this](const void* data, std::size_t bytes) { collect(data, bytes); },
        [this](const PulseError&) { failed_ = true; });
    return std::move(opened.value());
}

void PulseAudioEngine::stop() {
    std::unique_ptr<PulseRecordStream> stream;
    std::jthread tapThread;
    {
        std::lock_guard lock(controlMutex_);
        // Cleared in every phase, so delivery to the tap ends at once even when a start is still
        // in progress.
        running_ = false;
        delivering_ = false;
        if (phase_ == Phase::starting) {
            // The start in progress tears down what it opened.
            phase_ = Phase::stopRequested;
            return;
        }
        if (phase_ != Phase::running) {
            return;
        }
        phase_ = Phase::idle;
        // Moved out under the lock and torn down after it is released, because closing waits on
        // the server and joining waits on the tap.
        stream = std::move(stream_);
        tapThread = std::move(tapThread_);
    }
    finish(std::move(stream), std::move(tapThread));
}

void PulseAudioEngine::finish(std::unique_ptr<PulseRecordStream> stream, std::jthread thread) {
    if (stream) {
        stream->close();
    }
    if (thread.joinable()) {
        thread.request_stop();
        // A thread cannot join itself; std::thread::join would throw
        // resource_deadlock_would_occur.
        if (thread.get_id() == std::this_thread::get_id()) {
            // Stopped from the tap itself: the thread ends once the tap returns.
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void PulseAudioEngine::collect(const void* data, std::size_t bytes) {
    const std::uint32_t channels = streamFormat_.channelCount();
    const bool isFloat = streamFormat_.commonFormat() == CommonFormat::pcmFormatFloat32;
    // Partial frames are ignored: stereo float32 has 8 bytes per frame, so 4100 bytes give 512
    // frames.
    const auto frames =
        static_cast<std::uint32_t>(bytes / (static_cast<std::size_t>(streamFormat_.bytesPerSample()) * channels));
    std::uint32_t offset = 0;
    while (offset < frames) {
        if (!filling_) {
            std::uint32_t size = kDefaultTapFrames;
            {
                std::lock_guard lock(tapMutex_);
                size = tapBufferSize_;
            }
            // Each new buffer takes the current tap size, so a size change applies from the next
            // buffer on.
            filling_ = PcmBuffer::make(streamFormat_, size);
        }
        const std::uint32_t filled = filling_->frameLength();
        // With a 4096-frame tap holding 1000 frames, a 3500-frame fragment puts 3096 frames here;
        // the buffer is queued and the other 404 frames start a fresh one.
        const std::uint32_t take = std::min(frames - offset, filling_->frameCapacity() - filled);
        // Interleaved from the server, one array per channel for the tap.
        const std::size_t skipped = static_cast<std::size_t>(offset) * channels;
        if (isFloat) {
            deinterleave(static_cast<const float*>(data) + skipped, channels, take, filling_->floatChannelData(),
                         filled);
        } else {
            deinterleave(static_cast<const std::int16_t*>(data) + skipped, channels, take, filling_->int16ChannelData(),
                         filled);
        }
        filling_->setFrameLength(filled + take);
        offset += take;
        if (filling_->frameLength() < filling_->frameCapacity()) {
            continue;
        }
        // Stamped with the host time at completion and the count of frames collected before this
        // buffer, so the third 4096-frame buffer has sample time 8192.
        Filled full{std::move(filling_), AudioTime{hostTimeNow(), static_cast<double>(framesCollected_)}};
        framesCollected_ += full.buffer->frameLength();
        {
            std::lock_guard lock(queueMutex_);
            // Beyond ten seconds queued (480000 frames at 48 kHz), the full buffer is discarded.
            // framesCollected_ has already advanced, so sample times skip over the lost audio.
            if (static_cast<double>(queuedFrames_) > streamFormat_.sampleRate() * kMaxQueuedSeconds) {
                continue;
            }
            queuedFrames_ += full.buffer->frameLength();
            queue_.push_back(std::move(full));
        }
        queueChanged_.notify_one();
    }
}

void PulseAudioEngine::runTapThread(std::stop_token stop) {
    for (;;) {
        Filled next;
        {
            std::unique_lock lock(queueMutex_);
            // This returns false only when a stop is requested with the queue empty. Buffers still
            // queued then are popped but not delivered, because of the check below.
            if (!queueChanged_.wait(lock, stop, [this] { return !queue_.empty(); })) {
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
            queuedFrames_ -= next.buffer->frameLength();
        }
        std::shared_ptr<const TapBlock> tap;
        {
            std::lock_guard lock(tapMutex_);
            // The pointer is copied under the lock and the tap is called without it, so the tap
            // may install or remove taps itself.
            tap = tap_;
        }
        // After stop() clears delivering_, remaining buffers are dropped rather than delivered.
        if (tap && delivering_.load() && !stop.stop_requested()) {
            try {
                (*tap)(next.buffer, next.when);
            } catch (...) {
                // Reported as a failed engine, which its owner rebuilds.
                failed_ = true;
            }
            // The tap may have stopped, even released, the engine: then this
            // thread was let go and must not touch it again.
            if (stop.stop_requested()) {
                return;
            }
        }
    }
}

}  // namespace platform::linux_audio
