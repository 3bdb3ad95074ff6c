#pragma once

#include "platform/AudioFormat.hpp"
#include "platform/PcmBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

// When a tap buffer was captured; the logic does not use it.
struct AudioTime {
    std::uint64_t hostTime = 0;
    double sampleTime = 0;
};

using TapBlock = std::function<void(const PcmBufferPtr& buffer, const AudioTime& when)>;

// The engine's input: the default input device as it was when the engine was
// made.
class AudioInputNode {
public:
    virtual ~AudioInputNode() = default;
    virtual AudioFormat outputFormat(std::uint32_t bus) = 0;
    // Buffers of about `bufferSize` frames arrive on the engine's own tap thread,
    // one at a time, in the node's format when `format` is empty.
    virtual void installTap(std::uint32_t bus, std::uint32_t bufferSize, const std::optional<AudioFormat>& format,
                            TapBlock block) = 0;
    virtual void removeTap(std::uint32_t bus) = 0;
};

class AudioEngine {
public:
    virtual ~AudioEngine() = default;
    virtual AudioInputNode& inputNode() = 0;
    virtual void prepare() = 0;
    // Throws PlatformException whose description says why it cannot start.
    virtual void start() = 0;
    virtual void stop() = 0;
    // False once stopped, or when the stream failed or its device went away.
    virtual bool isRunning() const = 0;
};

using AudioEnginePtr = std::shared_ptr<AudioEngine>;

class AudioEngineFactory {
public:
    virtual ~AudioEngineFactory() = default;
    // May yield no engine.
    virtual AudioEnginePtr makeEngine() = 0;
};

}  // namespace platform
