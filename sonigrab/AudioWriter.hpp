#pragma once

#include "platform/PcmBuffer.hpp"

#include <memory>

namespace sonigrab {

// Where a capture hands its converted 16 kHz mono 16-bit buffers.
class AudioWriter {
public:
    virtual ~AudioWriter() = default;
    // Passes the buffer's samples on; throws when that fails.
    virtual void write(const platform::PcmBuffer& buffer) = 0;
    // Ends the stream; called once when the recording ends. Never fails.
    virtual void finalize() = 0;
};

using AudioWriterPtr = std::shared_ptr<AudioWriter>;

}  // namespace sonigrab
