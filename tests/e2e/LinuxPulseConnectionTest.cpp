/*
 * Checks that a fresh PulseConnection, first used from four threads at once through four different
 * entry points, sets itself up once. Threads spin on a shared flag so their calls start together,
 * and each records whether its call succeeded. The test expects every call to succeed and the
 * generation to be 1, and repeats this five rounds with a new connection each time.
 */
#include "platform/linux/PulseConnection.hpp"
#include "support/SoundServer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace platform::linux_audio {
namespace {

class LinuxPulseConnectionTest : public test_support::SoundServerTest {};

// The first use may come from several threads at once, through any entry
// point: each gets the one connection (under TSan, no race on setting it up).
TEST_F(LinuxPulseConnectionTest, FirstUseFromSeveralThreadsAtOnceMakesOneConnection) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto connection = PulseConnection::make();
        // Each entry pairs a label for failure messages with a call that returns true on success;
        // waitUntilReady is negated because it returns an error that is empty on success.
        const std::vector<std::pair<const char*, std::function<bool()>>> uses = {
            {"wait until ready", [&] { return !connection->waitUntilReady(); }},
            {"main loop locked", [&] { return connection->withContext([](pa_context*) { return true; }); }},
            {"server info", [&] { return connection->serverInfo().ok(); }},
            {"sources", [&] { return connection->sources().ok(); }},
        };
        std::atomic<bool> go{false};
        // char rather than bool, because vector<bool> packs bits, so concurrent writes to
        // different elements would touch shared bytes.
        std::vector<char> succeeded(uses.size(), 0);
        {
            // The jthreads join when this block ends, so every slot of succeeded is written before
            // the checks below read it.
            std::vector<std::jthread> threads;
            for (std::size_t i = 0; i < uses.size(); ++i) {
                threads.emplace_back([&, i] {
                    while (!go.load()) {
                        std::this_thread::yield();
                    }
                    succeeded[i] = uses[i].second() ? 1 : 0;
                });
            }
            go.store(true);
        }
        for (std::size_t i = 0; i < uses.size(); ++i) {
            EXPECT_TRUE(succeeded[i]) << uses[i].first;
        }
        EXPECT_EQ(connection->generation(), 1U);
    }
}

}  // namespace
}  // namespace platform::linux_audio
