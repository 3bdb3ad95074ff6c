/*
 * Adds to SoundServerTest a socket listener for each test and the environment that points sonigrab
 * at the test's server. Its helpers forward to the free functions with that listener.
 */
#include "support/SonigrabTest.hpp"

#include "support/SonigrabStream.hpp"
#include "support/ToneCheck.hpp"

namespace test_support {

void SonigrabTest::SetUp() {
    SoundServerTest::SetUp();
    // The base SetUp runs first; the listener is created at socketPath afterwards.
    listener_ = std::make_unique<UnixSocketListener>(socketPath());
}

RunningProcess::Environment SonigrabTest::serverEnvironment() const {
    // PULSE_SERVER and PULSE_COOKIE are removed, so inherited values cannot override the server's
    // runtime folder.
    return {{"XDG_RUNTIME_DIR", server().directory()}, {"PULSE_SERVER", std::nullopt}, {"PULSE_COOKIE", std::nullopt}};
}

std::optional<std::chrono::steady_clock::time_point> SonigrabTest::waitUntilRecording(RunningProcess& sonigrab) {
    // Waits for startLine_ alone.
    return test_support::waitUntilRecording(sonigrab, *listener_, {startLine_});
}

void SonigrabTest::stopAndExpectCleanEnd(RunningProcess& sonigrab) {
    test_support::stopAndExpectCleanEnd(sonigrab, *listener_);
}

std::vector<float> SonigrabTest::receivedSince(std::size_t fromSample) const {
    // Samples from index fromSample on, converted by unitSamples.
    return unitSamples(listener_->samples(), fromSample);
}

}  // namespace test_support
