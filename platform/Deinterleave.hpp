#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Copies `frames` interleaved frames of `channels` samples each into one array
// per channel, starting at index `offset` of every array.
template <class Sample>
void deinterleave(const Sample* interleaved, std::uint32_t channels, std::uint32_t frames, Sample* const* planes,
                  std::uint32_t offset = 0) {
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            planes[channel][offset + frame] = interleaved[std::size_t{frame} * channels + channel];
        }
    }
}

}  // namespace platform
