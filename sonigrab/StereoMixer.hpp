#pragma once

#include "platform/Logger.hpp"
#include "platform/PcmBuffer.hpp"
#include "platform/SerialQueue.hpp"
#include "sonigrab/RingBuffer.hpp"
#include "sonigrab/SocketWriter.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace sonigrab {

// Sums two sources sample by sample through the soft limiter: sums within the
// knee (29491) pass unchanged, louder ones bend towards +-32767. `out` holds
// at least as many samples as the two inputs, which are of equal length.
void mixWithSoftLimiter(std::span<const std::int16_t> mic, std::span<const std::int16_t> system,
                        std::span<std::int16_t> out);

// Turns the microphone and the system audio into one mono stream: each side
// queues in a ring of its own, and whenever both hold enough the same number
// of frames of each is mixed and written to the socket. Frames are paired by
// arrival order only.
//
// No side waits for the other for long: a frame waits at most `waitBeyond`
// plus the length of the other side's last buffer (when its next one is due)
// from its hand-over. A frame that has waited that long goes out with what
// the other side holds, and silence for the rest. When the other side then
// delivers again, the frames from before its audio began go the same way
// first, so the two line up as before. So a gap on one side (a restart, a
// silent device) or drift between the two clocks becomes silence on that
// side, never a growing delay of the other, and nothing is dropped. Mixing
// runs at each hand-over, so a frame leaves within that wait plus one buffer
// of the side that delivers.
//
// Everything but the hand-over runs on the mixer's own serial queue, which
// also carries every socket write.
class StereoMixer : public std::enable_shared_from_this<StereoMixer> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Queued work holds the mixer weakly, so it lives in a shared_ptr. The
    // clock stamps each hand-over; tests pass one they control.
    static std::shared_ptr<StereoMixer> make(std::shared_ptr<SocketWriter> socketWriter, platform::LoggerPtr logger,
                                             bool verbose, Clock clock = std::chrono::steady_clock::now);

    StereoMixer(const StereoMixer&) = delete;
    StereoMixer& operator=(const StereoMixer&) = delete;

    // Called on the producer's thread; return at once.
    void addMicrophoneBuffer(platform::PcmBufferPtr buffer);
    void addSystemBuffer(platform::PcmBufferPtr buffer);

    // Mixes and sends what both sides share, then each side's remainder, and
    // empties the rings; returns when done. Must not be called from the
    // mixer's queue. Leaves the writer open.
    void finalize();

    static constexpr std::int64_t maxChunkSize = 1600;
    static constexpr std::int64_t minChunkSize = 160;
    static constexpr std::int64_t ringCapacity = 160000;
    static constexpr std::chrono::milliseconds waitBeyond{200};

private:
    enum class AudioSide { microphone, system };
    using TimePoint = std::chrono::steady_clock::time_point;
    // Frames of one buffer that still wait in their ring.
    struct Arrival {
        std::int64_t frames;
        TimePoint handedOverAt;
    };

    StereoMixer(std::shared_ptr<SocketWriter> socketWriter, platform::LoggerPtr logger, bool verbose, Clock clock);

    void enqueue(AudioSide side, platform::PcmBufferPtr buffer);
    void addBuffer(AudioSide side, const platform::PcmBuffer& buffer, TimePoint handedOverAt);
    static AudioSide otherSide(AudioSide side);
    RingBuffer<std::int16_t>& ringOf(AudioSide side);
    void noteDelivery(AudioSide side, std::uint32_t frames, TimePoint handedOverAt);
    void discardFrames(AudioSide side, std::int64_t count);
    std::chrono::nanoseconds longestWait(AudioSide side) const;
    std::int64_t overdueFrames(AudioSide side, TimePoint now) const;
    void noteSilence(AudioSide side, bool silent);
    void tryMix(TimePoint now);
    std::int64_t nextChunk(TimePoint now);
    void flushActiveOnly(AudioSide activeSide);
    platform::PcmBufferPtr createMonoBuffer(std::span<const std::int16_t> samples);
    platform::PcmBufferPtr createMonoMixedBuffer(const std::vector<std::int16_t>& mic,
                                                 const std::vector<std::int16_t>& system);
    void finalizeOnQueue();

    const std::shared_ptr<SocketWriter> socketWriter_;
    const platform::LoggerPtr logger_;
    const bool verbose_;
    RingBuffer<std::int16_t> microphoneRing_;
    RingBuffer<std::int16_t> systemRing_;
    const Clock clock_;
    // Per side, by hand-over time: the frames waiting in its ring, the size of
    // its last buffer, when it last delivered audio, whether it currently
    // counts as silent, and when its audio began after the last silence.
    std::array<std::deque<Arrival>, 2> waiting_;
    std::array<std::int64_t, 2> lastBufferFrames_{};
    std::array<TimePoint, 2> lastDeliveryAt_;
    std::array<bool, 2> silent_{};
    std::array<TimePoint, 2> resumedAt_;
    std::unique_ptr<platform::SerialQueue> mixQueue_;
    std::int64_t totalMixedFrames_ = 0;
    std::int64_t microphoneBufferCount_ = 0;
    std::int64_t systemBufferCount_ = 0;
};

}  // namespace sonigrab
