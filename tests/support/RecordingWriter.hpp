#pragma once

#include "sonigrab/AudioWriter.hpp"

#include <cstdint>
#include <mutex>
#include <vector>

namespace test_support {

// A capture's writer that keeps every sample it was given; can be told to
// fail every write.
class RecordingWriter final : public sonigrab::AudioWriter {
public:
    explicit RecordingWriter(bool failing = false) : failing_(failing) {}

    void write(const platform::PcmBuffer& buffer) override;
    void finalize() override;

    int writes() const;
    int finalizes() const;
    // Writes that arrived after the first finalize.
    int writesAfterFinalize() const;
    std::vector<std::int16_t> samples() const;

private:
    const bool failing_;
    mutable std::mutex mutex_;
    int writes_ = 0;
    int finalizes_ = 0;
    int writesAfterFinalize_ = 0;
    std::vector<std::int16_t> samples_;
};

}  // namespace test_support
