/*
 * Mixes microphone and system audio into one 16 kHz mono Int16 stream and sends it through a
 * SocketWriter. Capture threads hand buffers to enqueue, which stamps them and posts them to a
 * serial mix queue. There, addBuffer stores the first channel in a per-side ring, records each
 * stored run with its hand-over time in a waiting list, and calls tryMix. tryMix mixes equal
 * chunks from both rings through a soft limiter, and pads a late side with zeros once its
 * partner's frames have waited past longestWait. In this file the rings, waiting lists and silence
 * state are touched only on the mix queue, and finalize flushes there synchronously.
 */
#include "sonigrab/StereoMixer.hpp"

#include "platform/LineOutput.hpp"
#include "sonigrab/DecimalText.hpp"
#include "sonigrab/SampleRounding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ratio>
#include <stdexcept>
#include <string>

namespace sonigrab {

namespace {

// Verbose-only level: after a mix pass, a ring still holding more than this many frames gets a
// starvation or accumulation line.
constexpr std::int64_t kStarvationThreshold = 80000;
constexpr std::int64_t kOutputRate = 16000;
constexpr std::int32_t kKnee = 29491;
constexpr float kRange = 3276.0f;

// Play time of `frames` at the output rate; 320 frames give 320 * 1e9 / 16000 = 20,000,000 ns, or
// 20 ms.
std::chrono::nanoseconds bufferLength(std::int64_t frames) {
    return std::chrono::nanoseconds(frames * std::nano::den / kOutputRate);
}

// A SocketError prints in its case-and-message form so its case shows in verbose output; any other
// exception gives just what().
std::string describe(const std::exception& error) {
    if (const auto* socketError = dynamic_cast<const SocketError*>(&error)) {
        return socketError->defaultTextualForm();
    }
    return error.what();
}

}  // namespace

// Only the smallest of the three sizes is written; any extra output samples keep their values.
// Sums beyond ±kKnee follow a tanh curve whose magnitude never exceeds kKnee + kRange = 32767, so
// nothing clips. For example, a sum of 40000 gives 29491 + 3276 * tanh(10509 / 3276) ≈ 29491 +
// 3265, about 32756; -40000 gives about -32756 through copysign.
void mixWithSoftLimiter(std::span<const std::int16_t> mic, std::span<const std::int16_t> system,
                        std::span<std::int16_t> out) {
    const std::size_t count = std::min({mic.size(), system.size(), out.size()});
    for (std::size_t i = 0; i < count; ++i) {
        // The sum of two 16-bit samples is exact in single precision, and
        // inside the knee it passes unchanged: integer arithmetic gives the
        // same samples without the conversions.
        const std::int32_t sum = std::int32_t{mic[i]} + std::int32_t{system[i]};
        if (sum <= kKnee && sum >= -kKnee) {
            out[i] = static_cast<std::int16_t>(sum);
            continue;
        }
        const float s = static_cast<float>(sum);
        const float bent =
            static_cast<float>(kKnee) + kRange * std::tanh((std::fabs(s) - static_cast<float>(kKnee)) / kRange);
        out[i] = roundToInt16(std::copysign(bent, s));
    }
}

// The mixer must live in a shared_ptr because enqueue captures weak_from_this, which is empty
// otherwise. A null writer or clock is rejected here, so later code calls both without checks.
std::shared_ptr<StereoMixer> StereoMixer::make(std::shared_ptr<SocketWriter> socketWriter, platform::LoggerPtr logger,
                                               bool verbose, Clock clock) {
    if (!socketWriter) {
        throw std::invalid_argument("StereoMixer needs a socket writer");
    }
    if (!clock) {
        throw std::invalid_argument("StereoMixer needs a clock");
    }
    return std::shared_ptr<StereoMixer>(
        new StereoMixer(std::move(socketWriter), std::move(logger), verbose, std::move(clock)));
}

StereoMixer::StereoMixer(std::shared_ptr<SocketWriter> socketWriter, platform::LoggerPtr logger, bool verbose,
                         Clock clock)
    : socketWriter_(std::move(socketWriter)),
      logger_(std::move(logger)),
      verbose_(verbose),
      microphoneRing_(ringCapacity, 0),
      systemRing_(ringCapacity, 0),
      clock_(std::move(clock)),
      mixQueue_(std::make_unique<platform::SerialQueue>("StereoMixer.MixQueue")) {
    // A side that never delivers counts as silent from the start on.
    lastDeliveryAt_.fill(clock_());
    // min means the side has not resumed yet, so overdueFrames falls back to the plain wait limit.
    resumedAt_.fill(TimePoint::min());
    if (verbose_) {
        platform::printLine("[StereoMixer] Initialized with ring buffers (" + std::to_string(ringCapacity) +
                            " samples capacity)");
    }
}

void StereoMixer::addMicrophoneBuffer(platform::PcmBufferPtr buffer) {
    enqueue(AudioSide::microphone, std::move(buffer));
}

void StereoMixer::addSystemBuffer(platform::PcmBufferPtr buffer) { enqueue(AudioSide::system, std::move(buffer)); }

// Null buffers are ignored. The closure holds only a weak reference, so the queue keeps no mixer
// alive; if the mixer is gone when the closure runs, the buffer is dropped.
void StereoMixer::enqueue(AudioSide side, platform::PcmBufferPtr buffer) {
    if (!buffer) {
        return;
    }
    // Stamped at hand-over, not when the queue gets to it: a queue held up by
    // a slow socket must not make a side look silent whose buffers wait in it.
    mixQueue_->async([weakSelf = weak_from_this(), side, buffer = std::move(buffer), handedOverAt = clock_()] {
        if (const auto self = weakSelf.lock()) {
            self->addBuffer(side, *buffer, handedOverAt);
        }
    });
}

// Runs on the mix queue. The buffer counter rises even for rejected buffers. A wrong-format buffer
// returns before tryMix, while one without channel data still lets overdue frames go out. Only
// channel 0 is stored, so a multi-channel source contributes its first channel.
void StereoMixer::addBuffer(AudioSide side, const platform::PcmBuffer& buffer, TimePoint handedOverAt) {
    const bool microphone = side == AudioSide::microphone;
    auto& ring = microphone ? microphoneRing_ : systemRing_;
    auto& count = microphone ? microphoneBufferCount_ : systemBufferCount_;
    count += 1;
    const std::uint32_t frames = buffer.frameLength();

    if (verbose_ && count == 1) {
        platform::printLine(std::string(microphone ? "[StereoMixer] First microphone buffer received: "
                                                   : "[StereoMixer] First system audio buffer received: ") +
                            std::to_string(frames) + " frames");
    }
    if (buffer.format().commonFormat() != platform::CommonFormat::pcmFormatInt16) {
        platform::printLine(std::string(microphone
                                            ? "[StereoMixer] Invalid microphone buffer format: expected Int16, got "
                                            : "[StereoMixer] Invalid system buffer format: expected Int16, got ") +
                            std::to_string(static_cast<std::uint32_t>(buffer.format().commonFormat())));
        return;
    }
    const std::int16_t* const* channels = buffer.int16ChannelData();
    if (channels == nullptr) {
        platform::printLine(microphone ? "[StereoMixer] Failed to access Int16 channel data from microphone buffer"
                                       : "[StereoMixer] Failed to access Int16 channel data from system buffer");
    } else {
        if (frames > 0) {
            // Runs before the frames enter the ring. If this side was silent, the flush it
            // triggers pairs the other side's older frames with what this ring held before, padded
            // with zeros, not with this new audio. Empty buffers do not count as a delivery.
            noteDelivery(side, frames, handedOverAt);
        }
        const std::int64_t stored = ring.write(channels[0], frames);
        if (stored > 0) {
            // There is one entry per stored run, in hand-over order: overdueFrames relies on that
            // order, and discardFrames consumes the list from the front. Frames that the full ring
            // refused get no entry.
            waiting_[static_cast<std::size_t>(side)].push_back({stored, handedOverAt});
        }
        if (verbose_ && count <= 3) {
            platform::printLine(std::string(microphone ? "[StereoMixer] Mic buffer #" : "[StereoMixer] Sys buffer #") +
                                std::to_string(count) + ": +" + std::to_string(stored) +
                                " frames, total: " + std::to_string(ring.availableToRead()));
        }
        if (stored < frames) {
            platform::printLine(std::string(microphone ? "[StereoMixer] Microphone ring buffer full, dropped "
                                                       : "[StereoMixer] System ring buffer full, dropped ") +
                                std::to_string(frames - stored) + " frames");
        }
    }
    // The hand-over time serves as now, so the wait limits follow when buffers were handed over,
    // not when the queue got to them.
    tryMix(handedOverAt);
}

StereoMixer::AudioSide StereoMixer::otherSide(AudioSide side) {
    return side == AudioSide::microphone ? AudioSide::system : AudioSide::microphone;
}

RingBuffer<std::int16_t>& StereoMixer::ringOf(AudioSide side) {
    return side == AudioSide::microphone ? microphoneRing_ : systemRing_;
}

void StereoMixer::noteDelivery(AudioSide side, std::uint32_t frames, TimePoint handedOverAt) {
    const auto index = static_cast<std::size_t>(side);
    lastDeliveryAt_[index] = handedOverAt;
    // This length sets how long the other side's frames wait for this side (see longestWait).
    lastBufferFrames_[index] = frames;
    if (silent_[index]) {
        // What the other side delivered before this audio began has nothing to
        // pair with: it goes on first, with silence, so the sides line up again.
        resumedAt_[index] = handedOverAt - bufferLength(frames);
        tryMix(handedOverAt);
    }
    noteSilence(side, false);
}

// Every frame leaves its ring through here, so the waiting list stays in step.
void StereoMixer::discardFrames(AudioSide side, std::int64_t count) {
    auto& waiting = waiting_[static_cast<std::size_t>(side)];
    // The count is clamped to what the ring holds, so discarding a whole chunk from a side that
    // gave fewer frames is harmless. Runs are then consumed from the front: runs of 300 and 200
    // with 400 discarded leave one run of 100.
    std::int64_t left = std::min(count, ringOf(side).availableToRead());
    ringOf(side).discard(left);
    while (left > 0 && !waiting.empty()) {
        const std::int64_t taken = std::min(left, waiting.front().frames);
        waiting.front().frames -= taken;
        left -= taken;
        if (waiting.front().frames == 0) {
            waiting.pop_front();
        }
    }
}

// How long frames of `side` wait for the other side: until the other side's
// next buffer is due, and `waitBeyond` more.
std::chrono::nanoseconds StereoMixer::longestWait(AudioSide side) const {
    // If the other side's last buffer had 320 frames, the wait is waitBeyond + 20 ms.
    return waitBeyond + bufferLength(lastBufferFrames_[static_cast<std::size_t>(otherSide(side))]);
}

// Frames of `side` that have waited as long as they may, or that came before
// the other side's audio resumed.
std::int64_t StereoMixer::overdueFrames(AudioSide side, TimePoint now) const {
    // A later dueBy makes more frames overdue. Once the other side has resumed, everything this
    // side handed over up to that resume point counts as overdue. The loop stops at the first run
    // handed over after dueBy, relying on the list's order.
    const TimePoint dueBy = std::max(now - longestWait(side), resumedAt_[static_cast<std::size_t>(otherSide(side))]);
    std::int64_t overdue = 0;
    for (const auto& arrival : waiting_[static_cast<std::size_t>(side)]) {
        if (arrival.handedOverAt > dueBy) {
            break;
        }
        overdue += arrival.frames;
    }
    return overdue;
}

void StereoMixer::noteSilence(AudioSide side, bool silent) {
    auto& state = silent_[static_cast<std::size_t>(side)];
    // Only a change is acted on, so each verbose line prints once per switch.
    if (state == silent) {
        return;
    }
    state = silent;
    if (!verbose_) {
        return;
    }
    const bool microphone = side == AudioSide::microphone;
    if (silent) {
        platform::printLine(microphone ? "[StereoMixer] No microphone audio in time, mixing system audio with silence"
                                       : "[StereoMixer] No system audio in time, mixing microphone audio with silence");
    } else {
        platform::printLine(microphone ? "[StereoMixer] Microphone audio resumed, mixing both sides"
                                       : "[StereoMixer] System audio resumed, mixing both sides");
    }
}

// Frames to mix next, the same number from each side: while both rings hold
// enough, or once frames of one side are overdue. Then only the overdue
// frames go (at least a smallest chunk, which either ring may fill), so no
// more silence goes in than a side is late; a side gives what its ring holds,
// and zeros make up the rest.
std::int64_t StereoMixer::nextChunk(TimePoint now) {
    const std::int64_t mic = microphoneRing_.availableToRead();
    const std::int64_t sys = systemRing_.availableToRead();
    // When both sides have enough, the mixer takes as much as both hold, capped at maxChunkSize,
    // without looking at time.
    if (mic >= minChunkSize && sys >= minChunkSize) {
        return std::min({mic, sys, maxChunkSize});
    }
    const std::int64_t fuller = std::max(mic, sys);
    // Neither ring can fill a smallest chunk, so nothing goes out yet.
    if (fuller < minChunkSize) {
        return 0;
    }
    const std::int64_t overdue =
        std::max(overdueFrames(AudioSide::microphone, now), overdueFrames(AudioSide::system, now));
    if (overdue == 0) {
        return 0;
    }
    // A late buffer is not yet a silent side: drift between the clocks makes
    // those now and then.
    const auto waiting = mic >= sys ? AudioSide::microphone : AudioSide::system;
    const auto late = otherSide(waiting);
    noteSilence(late, now - lastDeliveryAt_[static_cast<std::size_t>(late)] >= longestWait(waiting));
    // Example: the mic ring holds 500, the system ring 0, 300 mic frames are overdue, and the
    // chunk bounds allow 300. Then 300 frames go, the system side giving zeros, and the other 200
    // wait.
    return std::min({fuller, std::max(overdue, minChunkSize), maxChunkSize});
}

void StereoMixer::tryMix(TimePoint now) {
    for (;;) {
        const std::int64_t mic = microphoneRing_.availableToRead();
        const std::int64_t sys = systemRing_.availableToRead();
        // The mic and sys counts read above serve only the progress line.
        const std::int64_t chunk = nextChunk(now);
        if (chunk == 0) {
            break;
        }
        auto micChunk = microphoneRing_.copyToArray(chunk);
        auto sysChunk = systemRing_.copyToArray(chunk);
        // copyToArray can return fewer than chunk frames from a short side; this resize pads with
        // zeros, which is the silence mixed in for a late side.
        micChunk.resize(static_cast<std::size_t>(chunk), 0);
        sysChunk.resize(static_cast<std::size_t>(chunk), 0);
        const auto out = createMonoMixedBuffer(micChunk, sysChunk);
        // Frames are discarded even when no buffer could be made; otherwise the same chunk would
        // come up again and the loop would never end.
        if (!out) {
            discardFrames(AudioSide::microphone, chunk);
            discardFrames(AudioSide::system, chunk);
            continue;
        }

        bool failed = false;
        try {
            socketWriter_->write(*out);
            totalMixedFrames_ += out->frameLength();
            // Prints only when the running total lands exactly on a whole second of output.
            if (verbose_ && totalMixedFrames_ % kOutputRate == 0) {
                platform::printLine("[StereoMixer] Streaming: " + std::to_string(totalMixedFrames_ / kOutputRate) +
                                    "s (buffered: Mic " + std::to_string(mic) + ", Sys " + std::to_string(sys) +
                                    " frames)");
            }
        } catch (const std::exception& error) {
            failed = true;
            if (verbose_) {
                platform::printLine("[StereoMixer] Socket write failed: " + describe(error));
                platform::printLine("[StereoMixer] Discarding " + std::to_string(chunk) +
                                    " frames to prevent buffer overflow");
            }
        }
        // A failed chunk is never retried: retrying would stall both sources.
        discardFrames(AudioSide::microphone, chunk);
        discardFrames(AudioSide::system, chunk);
        if (failed && verbose_) {
            platform::printLine("[StereoMixer] Dropped " + std::to_string(chunk) + " frames due to write failure");
        }
    }

    if (!verbose_) {
        return;
    }
    const std::int64_t mic = microphoneRing_.availableToRead();
    const std::int64_t sys = systemRing_.availableToRead();
    // This verbose check runs after the loop, on what mixing left in the rings. One side empty is
    // reported as starvation; both non-empty is reported as accumulation.
    if (mic > kStarvationThreshold || sys > kStarvationThreshold) {
        if (mic == 0) {
            platform::printLine("[StereoMixer] MIC_STARVED — Sys: " + std::to_string(sys) + " frames, mic ring empty");
        } else if (sys == 0) {
            platform::printLine("[StereoMixer] SYS_STARVED — Mic: " + std::to_string(mic) + " frames, sys ring empty");
        } else {
            platform::printLine("[StereoMixer] Large buffer accumulation - Mic: " + std::to_string(mic) +
                                ", Sys: " + std::to_string(sys));
        }
    }
}

// Sends one side's leftovers alone, in chunks of up to maxChunkSize, while at least minChunkSize
// remain. A shorter tail is dropped by the clear in finalizeOnQueue. Write errors are swallowed
// and the frames are discarded either way, so the loop always advances.
void StereoMixer::flushActiveOnly(AudioSide activeSide) {
    const auto& active = ringOf(activeSide);
    while (active.availableToRead() >= minChunkSize) {
        const std::int64_t chunk = std::min(active.availableToRead(), maxChunkSize);
        // One side alone goes out as it is, without the limiter.
        if (const auto out = createMonoBuffer(active.copyToArray(chunk))) {
            try {
                socketWriter_->write(*out);
                totalMixedFrames_ += out->frameLength();
            } catch (const std::exception& error) {
                if (verbose_) {
                    platform::printLine("[StereoMixer] Failed to write mono flush buffer: " + describe(error));
                }
            }
        }
        discardFrames(activeSide, chunk);
    }
}

// Returns null on any failure, after a verbose line; callers discard the frames either way.
platform::PcmBufferPtr StereoMixer::createMonoBuffer(std::span<const std::int16_t> samples) {
    const auto format =
        platform::AudioFormat::make(platform::CommonFormat::pcmFormatInt16, static_cast<double>(kOutputRate), 1, false);
    if (!format) {
        if (verbose_) {
            platform::printLine("[StereoMixer] Failed to create mono format");
        }
        return nullptr;
    }
    platform::PcmBufferPtr buffer;
    // A span longer than a 32-bit frame length can hold gets no buffer and fails like an
    // allocation failure.
    if (samples.size() <= std::numeric_limits<std::uint32_t>::max()) {
        buffer = platform::PcmBuffer::make(*format, static_cast<std::uint32_t>(samples.size()));
    }
    if (!buffer) {
        if (verbose_) {
            platform::printLine("[StereoMixer] Failed to allocate mono buffer");
        }
        return nullptr;
    }
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    std::int16_t* const* channels = buffer->int16ChannelData();
    if (channels == nullptr) {
        if (verbose_) {
            platform::printLine("[StereoMixer] Failed to get mono buffer channel pointer");
        }
        return nullptr;
    }
    std::copy(samples.begin(), samples.end(), channels[0]);
    return buffer;
}

platform::PcmBufferPtr StereoMixer::createMonoMixedBuffer(const std::vector<std::int16_t>& mic,
                                                          const std::vector<std::int16_t>& system) {
    // Unequal inputs give null rather than a partial mix.
    if (mic.size() != system.size()) {
        if (verbose_) {
            platform::printLine("[StereoMixer] Frame count mismatch in createMonoMixedBuffer: mic=" +
                                std::to_string(mic.size()) + " sys=" + std::to_string(system.size()));
        }
        return nullptr;
    }
    std::vector<std::int16_t> mixed(mic.size());
    mixWithSoftLimiter(mic, system, mixed);
    return createMonoBuffer(mixed);
}

// Blocks until the mix queue has run every closure enqueued before this one, then flushes on that
// queue, so no addBuffer runs while the rings are emptied.
void StereoMixer::finalize() {
    mixQueue_->sync([this] { finalizeOnQueue(); });
}

void StereoMixer::finalizeOnQueue() {
    const std::int64_t mic = microphoneRing_.availableToRead();
    const std::int64_t sys = systemRing_.availableToRead();
    if (verbose_) {
        platform::printLine("[StereoMixer] Finalizing - Mic buffer: " + std::to_string(mic) +
                            ", Sys buffer: " + std::to_string(sys));
    }

    // Only when both sides hold frames is the common part mixed through the limiter; what is left
    // on one side then goes out alone through flushActiveOnly.
    if (mic > 0 && sys > 0) {
        // The whole shared part goes out as one buffer, however short.
        const std::int64_t n = std::min(mic, sys);
        if (const auto out = createMonoMixedBuffer(microphoneRing_.copyToArray(n), systemRing_.copyToArray(n))) {
            // Write errors are ignored here; the frames are discarded below either way.
            try {
                socketWriter_->write(*out);
            } catch (const std::exception&) {
            }
            totalMixedFrames_ += out->frameLength();
        }
        discardFrames(AudioSide::microphone, n);
        discardFrames(AudioSide::system, n);
        if (verbose_) {
            platform::printLine("[StereoMixer] Flushed " + std::to_string(n) + " matching frames");
        }
    }

    if (microphoneRing_.availableToRead() > 0) {
        if (verbose_) {
            platform::printLine("[StereoMixer] Flushing " + std::to_string(microphoneRing_.availableToRead()) +
                                " remaining microphone frames");
        }
        flushActiveOnly(AudioSide::microphone);
    }
    if (systemRing_.availableToRead() > 0) {
        if (verbose_) {
            platform::printLine("[StereoMixer] Flushing " + std::to_string(systemRing_.availableToRead()) +
                                " remaining system audio frames");
        }
        flushActiveOnly(AudioSide::system);
    }

    // Clears any tail that flushActiveOnly left below minChunkSize. The waiting lists are cleared
    // too, because clear bypasses discardFrames and the lists would no longer match the empty
    // rings.
    microphoneRing_.clear();
    systemRing_.clear();
    for (auto& waiting : waiting_) {
        waiting.clear();
    }

    if (verbose_) {
        platform::printLine("[StereoMixer] Finalized - Total mixed frames: " + std::to_string(totalMixedFrames_) +
                            " (~" + fixedText(static_cast<double>(totalMixedFrames_) / kOutputRate, 1) + "s)");
        platform::printLine("[StereoMixer] Mic buffers: " + std::to_string(microphoneBufferCount_) +
                            ", Sys buffers: " + std::to_string(systemBufferCount_));
    }
}

}  // namespace sonigrab
