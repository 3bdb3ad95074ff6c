#pragma once

#include "platform/PcmBuffer.hpp"
#include "platform/SampleBuffer.hpp"

namespace sonigrab {

// Turns a capture stream's sample buffer into a float PCM buffer of the
// stream's own rate and channel count.
class AudioFormatConverter {
public:
    AudioFormatConverter() = delete;

    // The block is read as 32-bit floats, one channel after the other, whatever
    // its format flags say. Nothing when the buffer lacks a format or data, when
    // its frame count does not fit 32 bits, or when its block is shorter than
    // channels × frames × 4 bytes (that last case prints a line, verbose or not).
    static platform::PcmBufferPtr convertToFloat32PCM(const platform::SampleBuffer& sampleBuffer);
};

}  // namespace sonigrab
