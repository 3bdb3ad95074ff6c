/*
 * Runs the PulseAudio engine against the test sound server. TapRecorder collects the buffer,
 * arrival time and thread of each tap call under one mutex and wakes waiters, and channel flattens
 * one channel of the collected buffers for tone checks. The tests cover the engine's format, tap
 * buffer sizes, fragment size, arrival spacing, and the pitch and level of a played tone. They
 * also check that an engine keeps the source that was default when it was made, stops when
 * released from its own tap, notices a lost server or source within 2 s, and fails to start within
 * 2.5 s with a sound-server error when no server answers.
 */
#include "fake/WaitUntil.hpp"
#include "platform/linux/PulseAudioEngine.hpp"
#include "platform/linux/PulseConnection.hpp"
#include "support/SoundServer.hpp"
#include "support/ToneCheck.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace platform::linux_audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::SoundServer;

constexpr double kToneHz = 1000;
using test_support::kToneGainDb;
// The expected RMS of a tone played at kToneGainDb, used as the 0 dB reference for the level
// checks.
const double kToneRms = test_support::sineRms(kToneGainDb);

// What a tap received: the buffers and when each arrived.
class TapRecorder {
public:
    TapBlock block() {
        // Runs on the engine's tap thread. It records under the lock and notifies, so
        // waitForBuffers wakes as soon as the count is reached.
        return [this](const PcmBufferPtr& buffer, const AudioTime&) {
            std::lock_guard lock(mutex_);
            buffers_.push_back(buffer);
            arrivals_.push_back(Clock::now());
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }
    bool waitForBuffers(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The predicate form returns at once if the buffers already arrived and ignores spurious
        // wakeups.
        return changed_.wait_for(lock, timeout, [&] { return buffers_.size() >= count; });
    }
    // Each accessor copies under the lock, so the test can read while the tap is still adding.
    std::vector<PcmBufferPtr> buffers() const {
        std::lock_guard lock(mutex_);
        return buffers_;
    }
    std::vector<Clock::time_point> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PcmBufferPtr> buffers_;
    std::vector<Clock::time_point> arrivals_;
    std::vector<std::thread::id> threads_;
};

// Concatenates channel `index` of every buffer in arrival order, reading one float pointer per
// channel.
std::vector<float> channel(const std::vector<PcmBufferPtr>& buffers, std::uint32_t index) {
    std::vector<float> samples;
    for (const auto& buffer : buffers) {
        const float* data = buffer->floatChannelData()[index];
        samples.insert(samples.end(), data, data + buffer->frameLength());
    }
    return samples;
}

class LinuxAudioEngineTest : public test_support::SoundServerTest {
protected:
    // Each test gets its own connection. sources and sourceOutputs query it, and the factories
    // make their engines on it.
    std::shared_ptr<PulseConnection> connection_ = PulseConnection::make();
};

class EngineTapSizeTest : public LinuxAudioEngineTest, public ::testing::WithParamInterface<std::uint32_t> {};

// Runs once for 4096-frame and once for 1024-frame taps.
TEST_P(EngineTapSizeTest, HearsTheToneOfTheDefaultSourceInTapSizedBuffersOnItsOwnThread) {
    const std::uint32_t tapFrames = GetParam();
    auto sources = connection_->sources();
    ASSERT_TRUE(sources) << sources.error().text;
    // builtin_mic is the reference for the engine's rate and channel count.
    const auto mic = std::find_if(sources.value().begin(), sources.value().end(),
                                  [](const SourceInfo& source) { return source.name == "builtin_mic"; });
    ASSERT_NE(mic, sources.value().end());

    PulseAudioEngineFactory factory(connection_);
    auto engine = factory.makeEngine();
    ASSERT_TRUE(engine);
    const AudioFormat format = engine->inputNode().outputFormat(0);
    EXPECT_EQ(format.commonFormat(), CommonFormat::pcmFormatFloat32);
    EXPECT_EQ(format.sampleRate(), mic->sampleRate);
    EXPECT_EQ(format.channelCount(), mic->channels);

    TapRecorder tap;
    engine->inputNode().installTap(0, tapFrames, std::nullopt, tap.block());
    engine->prepare();
    const auto started = Clock::now();
    engine->start();
    EXPECT_TRUE(engine->isRunning());
    // Asked of the server: 10 ms at a time, not the library's ~2 s and not the
    // tap's size either; the tap's buffers are gathered on this side.
    const auto granted = std::dynamic_pointer_cast<PulseAudioEngine>(engine)->grantedFragmentFrames();
    // At 48000 Hz this is 480 frames, so the granted fragment must lie between 432 and 528 frames.
    const auto tenMilliseconds = static_cast<std::uint32_t>(format.sampleRate() / 100);
    EXPECT_GE(granted, tenMilliseconds * 9 / 10);
    EXPECT_LE(granted, tenMilliseconds * 11 / 10);
    auto player = server().playTone("micfeed", kToneHz, 1.5, kToneGainDb);
    ASSERT_TRUE(player.wait());
    // Two seconds' worth of tap buffers: at 48000 Hz and 4096 frames that is 23 buffers, from the
    // 23.4 truncated.
    const auto wanted = static_cast<std::size_t>(2.0 * format.sampleRate() / tapFrames);
    ASSERT_TRUE(tap.waitForBuffers(wanted, 5s)) << "only " << tap.buffers().size() << " buffers";
    engine->stop();
    EXPECT_FALSE(engine->isRunning());
    engine->inputNode().removeTap(0);

    const auto buffers = tap.buffers();
    const auto arrivals = tap.arrivals();
    const auto threads = tap.threads();
    // Every buffer must hold exactly tapFrames, share the engine's format, and arrive on the same
    // thread.
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        EXPECT_EQ(buffers[i]->frameLength(), tapFrames) << "buffer " << i;
        EXPECT_EQ(buffers[i]->format(), format) << "buffer " << i;
        EXPECT_EQ(threads[i], threads[0]) << "buffer " << i;
    }
    // That thread must not be the test's own.
    EXPECT_NE(threads[0], std::this_thread::get_id());
    // A buffer holds tapFrames / rate of sound: a server that held data back
    // (the library's default record fragments are about 2 s) spaces them wider.
    // This machine may stall any thread for ~100 ms under load, so the typical
    // interval meets the tight bound and the longest a loose one.
    const auto period = std::chrono::duration<double>(tapFrames / format.sampleRate());
    // The first buffer must arrive within two periods plus 250 ms of slack after start.
    EXPECT_LT(arrivals.front() - started, 2 * period + 250ms);
    auto gaps = test_support::intervals(arrivals);
    std::sort(gaps.begin(), gaps.end());
    // The middle of the sorted gaps is the typical interval; it must lie within 25% of a period,
    // while the longest gap may include one stall.
    const auto median = gaps[gaps.size() / 2];
    EXPECT_GT(median, 0.75 * period);
    EXPECT_LT(median, 1.25 * period);
    EXPECT_LT(gaps.back(), period + 250ms);

    for (std::uint32_t c = 0; c < format.channelCount(); ++c) {
        // Each channel, narrowed to its tone span, must hold at least one second, peak within 5 Hz
        // of 1000 Hz, and lie within 3 dB of the expected level.
        const auto samples = test_support::toneSpan(channel(buffers, c), 0.2F, 2400);
        ASSERT_GE(samples.size(), format.sampleRate()) << "the tone lasted 1.5 s";
        EXPECT_NEAR(test_support::dominantFrequency(samples, format.sampleRate()), kToneHz, 5) << "channel " << c;
        EXPECT_NEAR(test_support::decibels(test_support::rms(samples) / kToneRms), 0, 3) << "channel " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(TapSizes, EngineTapSizeTest, ::testing::Values(4096U, 1024U));

// The engine is made while builtin_mic2 is default, so it must keep recording that source after
// the default moves back.
TEST_F(LinuxAudioEngineTest, RecordsTheSourceThatWasDefaultWhenItWasMade) {
    ASSERT_TRUE(server().setDefaultSource("builtin_mic2"));
    PulseAudioEngineFactory factory(connection_);
    auto engine = factory.makeEngine();
    // Switching back afterwards does not move the engine.
    ASSERT_TRUE(server().setDefaultSource("builtin_mic"));

    TapRecorder tap;
    engine->inputNode().installTap(0, 4096, std::nullopt, tap.block());
    engine->start();
    const double rate = engine->inputNode().outputFormat(0).sampleRate();
    auto other = server().playTone("micfeed", 440, 1.0, kToneGainDb);
    // 440 Hz goes to micfeed and 1000 Hz to micfeed2 at the same time, and only the 1000 Hz tone
    // may dominate the recording.
    auto own = server().playTone("micfeed2", kToneHz, 1.0, kToneGainDb);
    ASSERT_TRUE(other.wait());
    ASSERT_TRUE(own.wait());
    // 1.5 s of sound counted in 4096-frame buffers.
    ASSERT_TRUE(tap.waitForBuffers(static_cast<std::size_t>(1.5 * rate / 4096), 5s));
    engine->stop();

    const auto samples = test_support::toneSpan(channel(tap.buffers(), 0), 0.2F, 2400);
    ASSERT_GE(samples.size(), rate / 2);
    EXPECT_NEAR(test_support::dominantFrequency(samples, rate), kToneHz, 5);
    // The other tone must stay below 1% of the recorded tone's amplitude, i.e. 40 dB down.
    EXPECT_LT(test_support::amplitudeAt(samples, rate, 440), test_support::amplitudeAt(samples, rate, kToneHz) / 100);
}

TEST_F(LinuxAudioEngineTest, AnEngineReleasedByItsOwnTapEndsItsStreamAndTapCalls) {
    PulseAudioEngineFactory factory(connection_);
    auto engine = factory.makeEngine();
    std::mutex mutex;
    std::condition_variable released;
    int calls = 0;
    // The tap holds the only reference and drops it: the engine ends on its own tap thread.
    auto holder = std::make_shared<AudioEnginePtr>(engine);
    // The lambda's copy of holder keeps the engine alive; after engine.reset() that copy holds the
    // last reference.
    engine->inputNode().installTap(0, 1024, std::nullopt, [&, holder](const PcmBufferPtr&, const AudioTime&) {
        std::lock_guard lock(mutex);
        ++calls;
        // Dropping it here destroys the engine from inside its own tap call.
        holder->reset();
        released.notify_all();
    });
    engine->start();
    engine.reset();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(released.wait_for(lock, 2s, [&] { return calls > 0; }));
    }
    // After 300 ms the count must still be 1: no tap call followed the release.
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(calls, 1);
    }
    // No source output stream named Microphone may remain on the server.
    auto streams = connection_->sourceOutputs();
    ASSERT_TRUE(streams);
    for (const auto& stream : streams.value()) {
        EXPECT_NE(stream.name, "Microphone") << "a stream outlived its engine";
    }
}

// The engine stops running when what it records goes away, and says so within 2 s.
struct Loss {
    // name labels the test instance; cause brings about the loss and reports whether it succeeded.
    const char* name;
    bool (*cause)(const SoundServer&);
};

void PrintTo(const Loss& loss, std::ostream* out) { *out << loss.name; }

class EngineLossTest : public LinuxAudioEngineTest, public ::testing::WithParamInterface<Loss> {};

TEST_P(EngineLossTest, StopsRunningWithinTwoSecondsAndANewEngineStartsOnceTheSourceIsBack) {
    PulseAudioEngineFactory factory(connection_);
    auto engine = factory.makeEngine();
    TapRecorder tap;
    engine->inputNode().installTap(0, 4096, std::nullopt, tap.block());
    engine->start();
    ASSERT_TRUE(tap.waitForBuffers(1, 2s));
    ASSERT_TRUE(engine->isRunning());

    ASSERT_TRUE(GetParam().cause(server()));
    const auto lost = Clock::now();
    EXPECT_TRUE(platform::fake::waitUntil([&] { return !engine->isRunning(); }, 2s));
    EXPECT_LT(Clock::now() - lost, 2s);
    engine->stop();

    // ensure restores the server and source, and the same factory must then make an engine that
    // runs.
    ASSERT_TRUE(server().ensure());
    auto renewed = factory.makeEngine();
    TapRecorder renewedTap;
    renewed->inputNode().installTap(0, 4096, std::nullopt, renewedTap.block());
    EXPECT_NO_THROW(renewed->start());
    // Two buffers show the new engine keeps recording, not just that it started.
    EXPECT_TRUE(renewedTap.waitForBuffers(2, 2s));
    EXPECT_TRUE(renewed->isRunning());
    renewed->stop();
}

INSTANTIATE_TEST_SUITE_P(Causes, EngineLossTest,
                         ::testing::Values(Loss{"ServerKilled", [](const SoundServer& s) { return s.kill(); }},
                                           Loss{"SourceUnloaded",
                                                [](const SoundServer& s) { return s.unload("builtin_mic"); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A Unix socket that accepts connections and never answers: a hung server.
class SilentServer {
public:
    SilentServer() {
        // The process id keeps paths of concurrent test processes apart, and a leftover file is
        // removed before bind.
        path_ = "/tmp/silent-server-" + std::to_string(::getpid()) + ".sock";
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        // On failure fd_ becomes -1 so that ok() reports it. With a backlog of 8 and no accept,
        // clients connect but never get an answer.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Closes the socket, if one was made, and removes the socket file.
    ~SilentServer() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        ::unlink(path_.c_str());
    }
    bool ok() const { return fd_ >= 0; }
    // The address in the unix: form that PulseConnection::make takes.
    std::string serverString() const { return "unix:" + path_; }

private:
    std::string path_;
    int fd_ = -1;
};

TEST_F(LinuxAudioEngineTest, WithoutAnAnsweringServerStartFailsWithinTwoSecondsAndSaysWhy) {
    SilentServer silent;
    ASSERT_TRUE(silent.ok());
    // A path with no socket must say "Cannot reach the sound server", and the silent socket must
    // say "did not answer".
    const struct {
        std::string server;
        const char* expected;
    } cases[] = {
        {"unix:/nonexistent/pulse/native", "Cannot reach the sound server"},
        {silent.serverString(), "did not answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        PulseAudioEngineFactory factory(PulseConnection::make(c.server));
        const auto began = Clock::now();
        // Making the engine must return within 2.5 s even with no server; the failure is expected
        // from start.
        auto engine = factory.makeEngine();
        ASSERT_TRUE(engine);
        const auto made = Clock::now();
        EXPECT_LT(made - began, 2500ms);
        TapRecorder tap;
        engine->inputNode().installTap(0, 4096, std::nullopt, tap.block());
        try {
            engine->start();
            ADD_FAILURE() << "started without a server";
        } catch (const PlatformException& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
            EXPECT_EQ(error.error().domain, kSoundServerErrorDomain);
        }
        // start also gives up within 2.5 s and leaves the engine not running.
        EXPECT_LT(Clock::now() - made, 2500ms);
        EXPECT_FALSE(engine->isRunning());
    }
}

}  // namespace
}  // namespace platform::linux_audio
