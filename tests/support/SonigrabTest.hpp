#pragma once

#include "support/RunningProcess.hpp"
#include "support/SoundServer.hpp"
#include "support/TempDirectory.hpp"
#include "support/UnixSocketListener.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The real sonigrab against the test sound server, recording into a host's
// socket that the test listens on: the socket in a directory of the test's
// own, and what the tests of one source share.
class SonigrabTest : public SoundServerTest {
protected:
    // `startLine`: the event sonigrab prints once the source records.
    explicit SonigrabTest(const char* startLine) : startLine_(startLine) {}

    void SetUp() override;
    std::string socketPath() const { return directory_.file("host.sock"); }
    // Points sonigrab at the test server through the environment, as any
    // client of the sound server is.
    RunningProcess::Environment serverEnvironment() const;

    std::optional<std::chrono::steady_clock::time_point> waitUntilRecording(RunningProcess& sonigrab);
    void stopAndExpectCleanEnd(RunningProcess& sonigrab);

    // What the socket received after its first `fromSample` samples.
    std::vector<float> receivedSince(std::size_t fromSample) const;
    std::size_t samplesSoFar() const { return listener_->bytes().size() / 2; }

    TempDirectory directory_;
    std::unique_ptr<UnixSocketListener> listener_;

private:
    const char* startLine_;
};

}  // namespace test_support
