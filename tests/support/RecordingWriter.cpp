/*
 * A fake AudioWriter whose methods all take one mutex. write counts calls and appends the first
 * channel's 16-bit samples; the counters let a test check how many writes and finalizes arrived
 * and in what order.
 */
#include "support/RecordingWriter.hpp"

#include <stdexcept>

namespace test_support {

void RecordingWriter::write(const platform::PcmBuffer& buffer) {
    std::lock_guard lock(mutex_);
    ++writes_;
    // Counted before the failure check, so a failing writer still records the attempt, including
    // one made after finalize.
    if (finalizes_ > 0) {
        ++writesAfterFinalize_;
    }
    if (failing_) {
        throw std::runtime_error("receiver gone");
    }
    const auto* samples = buffer.int16ChannelData()[0];
    samples_.insert(samples_.end(), samples, samples + buffer.frameLength());
}

void RecordingWriter::finalize() {
    std::lock_guard lock(mutex_);
    ++finalizes_;
}

int RecordingWriter::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

int RecordingWriter::finalizes() const {
    std::lock_guard lock(mutex_);
    return finalizes_;
}

int RecordingWriter::writesAfterFinalize() const {
    std::lock_guard lock(mutex_);
    return writesAfterFinalize_;
}

std::vector<std::int16_t> RecordingWriter::samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
}

}  // namespace test_support
