/*
 * Checks how PulseAudioEngine behaves when the opener it is given fails. The engine is built from
 * an input description and an opener callback, and start() calls that opener. A failure, whether
 * thrown or returned as a PulseError, comes out of start() as an exception and leaves the engine
 * not running.
 */
#include "platform/linux/PulseAudioEngine.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace platform::linux_audio {
namespace {

PulseAudioEngine::Input microphone() {
    // Source "mic" as 48000 Hz, one-channel 32-bit float.
    return {"mic", *AudioFormat::make(CommonFormat::pcmFormatFloat32, 48000, 1, false), std::nullopt};
}

TEST(PulseAudioEngineTest, AStartThatThrowsLeavesTheEngineIdleToStartOrReleaseAgain) {
    struct Case {
        std::string name;
        std::function<void()> failure;
        std::string what;
    };
    // One plain std exception and one PlatformException built from a server error; both must pass
    // through start() with their text.
    const std::vector<Case> cases = {
        {"an exception of the opener", [] { throw std::runtime_error("out of memory"); }, "out of memory"},
        {"an error of the server",
         [] {
             throw PlatformException(PulseError{PA_ERR_NOENTITY, "No such source"}.toPlatformError());
         },
         "No such source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int opens = 0;
        auto engine = std::make_shared<PulseAudioEngine>(
            microphone(),
            [&](const PulseRecordStream::Options& options, const PulseRecordStream::DataHandler&,
                const PulseRecordStream::FailureHandler&) -> PulseResult<std::unique_ptr<PulseRecordStream>> {
                ++opens;
                EXPECT_EQ(options.source, "mic");
                c.failure();
                // Only reached if the failure does not throw, which none of the cases do.
                return PulseError{PA_ERR_INTERNAL, "unreachable"};
            });
        // A second attempt must call the opener again, which shows the first failure did not leave
        // the engine stuck mid-start.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            try {
                engine->start();
                ADD_FAILURE() << "the start succeeded";
            } catch (const std::exception& error) {
                EXPECT_NE(std::string(error.what()).find(c.what), std::string::npos) << error.what();
            }
            EXPECT_EQ(opens, attempt) << "a failed start must not leave the engine starting";
            EXPECT_FALSE(engine->isRunning());
        }
        // Stopping and releasing an engine that never started must return.
        engine->stop();
        engine.reset();  // released without hanging on a tap thread
    }
}

TEST(PulseAudioEngineTest, AnOpenerErrorIsThrownAsAPlatformException) {
    auto engine = std::make_shared<PulseAudioEngine>(
        microphone(),
        [](const PulseRecordStream::Options&, const PulseRecordStream::DataHandler&,
           const PulseRecordStream::FailureHandler&) -> PulseResult<std::unique_ptr<PulseRecordStream>> {
            // A returned error, not a thrown one; start() must turn it into a PlatformException
            // that keeps both the code and the text.
            return PulseError{PA_ERR_NOENTITY, "Cannot record from mic: No such entity"};
        });
    try {
        engine->start();
        FAIL() << "the start succeeded";
    } catch (const PlatformException& error) {
        EXPECT_EQ(error.error().localizedDescription, "Cannot record from mic: No such entity");
        EXPECT_EQ(error.error().code, PA_ERR_NOENTITY);
    }
    EXPECT_FALSE(engine->isRunning());
}

}  // namespace
}  // namespace platform::linux_audio
