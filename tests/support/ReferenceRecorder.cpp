/*
 * Records a source into memory beside the program under test. The constructor opens a mono float
 * stream at kRate on its own connection and asks for 10 ms fragments. The read callback appends
 * each fragment to samples_ and notes its arrival in fragments_, both under mutex_, so
 * arrivalOfLoudSample can map a sample index back to the time it reached this process. streamState
 * and the destructor touch the stream only inside withContext.
 */
#include "support/ReferenceRecorder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <thread>

namespace test_support {
// 10 ms in microseconds, used below as the requested fragment size.
constexpr pa_usec_t kFragmentUsec = 10000;

ReferenceRecorder::ReferenceRecorder(const std::string& source)
    : connection_(platform::linux_audio::PulseConnection::make()) {
    // A new connection has no context until it is up.
    if (connection_->waitUntilReady()) {
        return;
    }
    connection_->withContext([&](pa_context* context) {
        if (context == nullptr) {
            return;
        }
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(kRate), 1};
        stream_ = pa_stream_new(context, "reference", &spec, nullptr);
        pa_stream_set_read_callback(stream_, &ReferenceRecorder::onRead, this);
        pa_stream_set_overflow_callback(stream_, &ReferenceRecorder::onOverflow, this);
        // (uint32_t)-1 in a pa_buffer_attr field leaves that value to the server; only fragsize is
        // set, 10 ms of mono floats at 48000 Hz, which is 480 samples or 1920 bytes.
        const auto serversChoice = static_cast<std::uint32_t>(-1);
        pa_buffer_attr attributes{serversChoice, serversChoice, serversChoice, serversChoice, 0};
        attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
        // PA_STREAM_ADJUST_LATENCY has the server size the source's latency from fragsize, and
        // PA_STREAM_DONT_MOVE keeps the stream on this source.
        pa_stream_connect_record(stream_, source.c_str(), &attributes,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE));
    });
}

ReferenceRecorder::~ReferenceRecorder() {
    connection_->withContext([&](pa_context*) {
        if (stream_ != nullptr) {
            // The callbacks are cleared before disconnecting, so none runs with this object's
            // pointer while it is being destroyed.
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
    });
}

ReferenceRecorder::StreamState ReferenceRecorder::streamState() const {
    StreamState state;
    connection_->withContext([&](pa_context*) {
        if (stream_ != nullptr) {
            state.state = pa_stream_get_state(stream_);
            // Suspension is only checked on a ready stream; otherwise it stays false.
            state.suspended = state.state == PA_STREAM_READY && pa_stream_is_suspended(stream_) == 1;
        }
    });
    return state;
}

bool ReferenceRecorder::ok() const {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
        const pa_stream_state_t state = streamState().state;
        if (state == PA_STREAM_READY) {
            return true;
        }
        // Only PA_STREAM_CREATING keeps polling; failed, terminated or unconnected states return
        // false at once, as does a null stream, which reports PA_STREAM_FAILED.
        if (!PA_STREAM_IS_GOOD(state)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string ReferenceRecorder::describe() const {
    // The stream state is read before mutex_ is taken, so this method never holds both locks
    // together.
    const StreamState stream = streamState();
    std::lock_guard lock(mutex_);
    std::ostringstream text;
    text << "the reference recorder kept " << static_cast<double>(samples_.size()) / kRate << " s, overflowed "
         << overflows_ << " times";
    if (!fragments_.empty()) {
        text << ", last heard "
             << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - fragments_.back().arrival).count()
             << " ms ago";
    }
    if (stream.state != PA_STREAM_READY) {
        text << ", its stream no longer recording";
    } else if (stream.suspended) {
        text << ", its source suspended";
    }
    return text.str();
}

std::vector<float> ReferenceRecorder::samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
}

std::size_t ReferenceRecorder::size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

std::optional<ReferenceRecorder::Clock::time_point> ReferenceRecorder::arrivalOfLoudSample(std::size_t from,
                                                                                           float threshold) const {
    std::lock_guard lock(mutex_);
    // `from` is clamped to the current size, so an index past the end finds nothing instead of
    // leaving the range.
    const auto loud = std::find_if(samples_.begin() + static_cast<std::ptrdiff_t>(std::min(from, samples_.size())),
                                   samples_.end(), [threshold](float sample) { return std::fabs(sample) > threshold; });
    if (loud == samples_.end()) {
        return std::nullopt;
    }
    const auto index = static_cast<std::size_t>(loud - samples_.begin());
    // Each keep pushes a fragment whose end is the new size, so any index below the size lies in
    // some fragment; e.g. with ends 480 and 960, index 500 maps to the second fragment's arrival.
    const auto fragment =
        std::find_if(fragments_.begin(), fragments_.end(), [index](const Fragment& each) { return index < each.end; });
    return fragment->arrival;
}

void ReferenceRecorder::onRead(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<ReferenceRecorder*>(userdata);
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Drains everything readable in one callback; each peeked fragment is dropped before the next
    // peek.
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
        if (data != nullptr) {
            self->keep(static_cast<const float*>(data), bytes / sizeof(float));
        } else {
            // A hole: the server lost these samples; keep their place.
            const std::vector<float> silence(bytes / sizeof(float), 0.0F);
            self->keep(silence.data(), silence.size());
        }
        pa_stream_drop(stream);
    }
}

void ReferenceRecorder::onOverflow(pa_stream*, void* userdata) {
    auto* self = static_cast<ReferenceRecorder*>(userdata);
    std::lock_guard lock(self->mutex_);
    ++self->overflows_;
}

void ReferenceRecorder::keep(const float* samples, std::size_t count) {
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), samples, samples + count);
    // One arrival time, taken when this process received the fragment, is shared by all of the
    // fragment's samples.
    fragments_.push_back({samples_.size(), Clock::now()});
}

}  // namespace test_support
