/*
 * Opens a PulseAudio record stream and blocks the caller until the server's thread reports it
 * ready or failed, or until a deadline passes. open() creates the stream inside the connection's
 * context, registers onState and onRead with the object as userdata, and then waits on the Startup
 * record, which onState settles. Once recording, onRead passes each readable fragment through
 * deliver to the data handler. Failures after startup reach the failure handler at most once,
 * through reportFailure. close() unhooks both callbacks before it releases the stream.
 */
#include "platform/linux/PulseRecordStream.hpp"

#include <condition_variable>
#include <mutex>

namespace platform::linux_audio {

// Shared between the server's thread, which settles the outcome, and open(), which waits on it.
// The mutex also guards grantedFragmentBytes for grantedFragmentFrames().
struct PulseRecordStream::Startup {
    enum class Outcome { pending, recording, failed };
    std::mutex mutex;
    std::condition_variable changed;
    Outcome outcome = Outcome::pending;
    PulseError error;
    std::uint32_t grantedFragmentBytes = 0;

    void settle(Outcome value, PulseError reason = {}) {
        {
            std::lock_guard lock(mutex);
            // Only the first settle counts. A stream that goes READY and then FAILED stays
            // "recording" here, and onState sends that later failure to reportFailure instead.
            if (outcome != Outcome::pending) {
                return;
            }
            outcome = value;
            error = std::move(reason);
        }
        // Notifying after the lock is released lets the woken waiter take the mutex at once.
        changed.notify_all();
    }
};

namespace {

// An empty source gives "the default input", and "mic" gives "'mic'".
std::string deviceLabel(const std::string& source) { return source.empty() ? "the default input" : "'" + source + "'"; }

}  // namespace

PulseRecordStream::PulseRecordStream(std::shared_ptr<PulseConnection> connection, Options options, DataHandler onData,
                                     FailureHandler onFailure)
    : connection_(std::move(connection)),
      options_(std::move(options)),
      onData_(std::move(onData)),
      onFailure_(std::move(onFailure)),
      startup_(std::make_unique<Startup>()) {}

PulseRecordStream::~PulseRecordStream() { close(); }

PulseResult<std::unique_ptr<PulseRecordStream>> PulseRecordStream::open(
    const std::shared_ptr<PulseConnection>& connection, Options options, DataHandler onData, FailureHandler onFailure,
    std::chrono::milliseconds timeout) {
    // The deadline is taken before waiting for the connection, so both waits share one timeout.
    // With 5 s, a connection that is ready after 2 s leaves about 3 s for the stream to start.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (auto error = connection->waitUntilReady(timeout)) {
        return *error;
    }
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<PulseRecordStream> self(
        new PulseRecordStream(connection, std::move(options), std::move(onData), std::move(onFailure)));
    const Options& opts = self->options_;
    std::optional<PulseError> startError;
    connection->withContext([&](pa_context* context) {
        if (context == nullptr) {
            startError = PulseError{PA_ERR_CONNECTIONTERMINATED, "Lost the connection to the sound server"};
            return;
        }
        const std::string name = opts.streamName.empty() ? "Recording" : opts.streamName;
        self->stream_ = pa_stream_new(context, name.c_str(), &opts.spec, nullptr);
        if (self->stream_ == nullptr) {
            startError = PulseConnection::contextError(context, "Cannot record from " + deviceLabel(opts.source));
            return;
        }
        // The callbacks hold a raw self pointer. Every path that gives up on self below calls
        // close() first, and close() clears them.
        pa_stream_set_state_callback(self->stream_, &PulseRecordStream::onState, self.get());
        pa_stream_set_read_callback(self->stream_, &PulseRecordStream::onRead, self.get());
        pa_buffer_attr attributes{};
        // A value of (uint32_t)-1 lets the server choose each of these fields.
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(-1);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        // For example, 480 frames of stereo float32 (8-byte frames) asks for a 3840-byte fragment.
        attributes.fragsize = opts.fragmentFrames > 0
                                  ? opts.fragmentFrames * static_cast<std::uint32_t>(pa_frame_size(&opts.spec))
                                  : static_cast<std::uint32_t>(-1);
        // Without ADJUST_LATENCY the library's default gathers about 2 s per
        // delivery; without DONT_MOVE a vanished source's stream would quietly
        // be moved to another device instead of failing.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                          (opts.startCorked ? PA_STREAM_START_CORKED : 0));
        // A null device name asks the server for its default source.
        if (pa_stream_connect_record(self->stream_, opts.source.empty() ? nullptr : opts.source.c_str(), &attributes,
                                     flags) < 0) {
            startError = PulseConnection::contextError(context, "Cannot record from " + deviceLabel(opts.source));
        }
    });
    if (startError) {
        // close() releases a stream that was created before the connect call failed.
        self->close();
        return *startError;
    }

    Startup& startup = *self->startup_;
    std::unique_lock lock(startup.mutex);
    // The predicate covers spurious wakeups and a settle that ran before the wait began. Outcome
    // and error are copied while the lock is still held.
    startup.changed.wait_until(lock, deadline, [&] { return startup.outcome != Startup::Outcome::pending; });
    const Startup::Outcome outcome = startup.outcome;
    const PulseError error = startup.error;
    lock.unlock();
    switch (outcome) {
        case Startup::Outcome::recording:
            return self;
        case Startup::Outcome::failed:
            self->close();
            return error;
        // Still pending means the deadline passed. Control falls through to close() and the
        // timeout error.
        case Startup::Outcome::pending:
            break;
    }
    self->close();
    return PulseError{PA_ERR_TIMEOUT,
                      "The sound server did not start recording from " + deviceLabel(opts.source) + " in time"};
}

// The stream_ null check makes repeated calls, including the one from the destructor, do nothing.
void PulseRecordStream::close() {
    connection_->withContext([this](pa_context*) {
        if (stream_ == nullptr) {
            return;
        }
        // The callbacks are cleared before disconnecting, so the state change that disconnect
        // causes cannot reach onState or the failure handler.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
            pa_stream_disconnect(stream_);
        }
        // The reference is dropped whatever the state, even when disconnect was skipped for a
        // stream that had already failed.
        pa_stream_unref(stream_);
        stream_ = nullptr;
    });
}

std::uint32_t PulseRecordStream::grantedFragmentFrames() const {
    std::lock_guard lock(startup_->mutex);
    // This is 0 until READY. A grant of 3840 bytes with 8-byte frames gives 480.
    return startup_->grantedFragmentBytes / static_cast<std::uint32_t>(pa_frame_size(&options_.spec));
}

PulseError PulseRecordStream::failure(pa_stream* stream) const {
    pa_context* context = pa_stream_get_context(stream);
    // An errno of 0 becomes UNKNOWN. When the context is gone or no longer good, UNKNOWN becomes
    // CONNECTIONTERMINATED and the text reports the lost connection.
    int code = context != nullptr ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED;
    if (code == 0) {
        code = PA_ERR_UNKNOWN;
    }
    if (context == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
        if (code == PA_ERR_UNKNOWN) {
            code = PA_ERR_CONNECTIONTERMINATED;
        }
        return {code, std::string("Lost the connection to the sound server: ") + pa_strerror(code)};
    }
    return {code, "Recording from " + deviceLabel(options_.source) + " stopped: " + pa_strerror(code)};
}

void PulseRecordStream::onState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            // The grant is stored before settle, so open() finds it once it returns.
            if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream)) {
                std::lock_guard lock(self->startup_->mutex);
                self->startup_->grantedFragmentBytes = granted->fragsize;
            }
            self->startup_->settle(Startup::Outcome::recording);
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED: {
            bool wasRecording = false;
            {
                std::lock_guard lock(self->startup_->mutex);
                wasRecording = self->startup_->outcome == Startup::Outcome::recording;
            }
            // Before recording starts, the error goes to open()'s waiter and is reworded as
            // "Cannot record from …", unless the connection was lost. After recording starts, it
            // goes to the failure handler.
            if (!wasRecording) {
                PulseError error = self->failure(stream);
                if (error.code != PA_ERR_CONNECTIONTERMINATED) {
                    error.text =
                        "Cannot record from " + deviceLabel(self->options_.source) + ": " + pa_strerror(error.code);
                }
                self->startup_->settle(Startup::Outcome::failed, std::move(error));
            } else {
                self->reportFailure(self->failure(stream));
            }
            break;
        }
        default:
            break;
    }
}

void PulseRecordStream::onRead(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        // A failed peek or an empty one ends the drain. The callback runs again when more data
        // arrives.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            return;
        }
        // A hole (data lost to an overrun on the server) has no samples to pass on.
        if (data != nullptr && self->onData_) {
            self->deliver(data, bytes);
        }
        // Every successful peek must be dropped, holes included, or the same fragment stays at the
        // head of the queue.
        pa_stream_drop(stream);
    }
}

// Nothing may leave the server's thread as an exception: a data handler that
// throws is reported as the stream's failure.
void PulseRecordStream::deliver(const void* data, std::size_t bytes) {
    // Only std::exception is caught. A handler that throws anything else is not turned into a
    // failure report here.
    try {
        onData_(data, bytes);
    } catch (const std::exception& error) {
        reportFailure(
            {PA_ERR_INTERNAL, "Recording from " + deviceLabel(options_.source) + " stopped: " + error.what()});
    }
}

void PulseRecordStream::reportFailure(const PulseError& error) {
    // The flag keeps the handler to one call. A handler that throws and a stream that later fails
    // together report only the first error.
    if (failureReported_) {
        return;
    }
    failureReported_ = true;
    if (onFailure_) {
        onFailure_(error);
    }
}

}  // namespace platform::linux_audio
