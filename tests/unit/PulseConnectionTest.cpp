#include "platform/linux/PulseConnection.hpp"

#include "support/TempDirectory.hpp"
#include "support/UnixSocketListener.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace platform::linux_audio {
namespace {

using namespace std::chrono_literals;

TEST(PulseConnectionTest, AServerThatNeverAnswersCostsOneTimeLimitNotOnePerStep) {
    test_support::TempDirectory directory;
    // Accepts the connection and never says a word.
    test_support::UnixSocketListener silent(directory.file("server"),
                                            test_support::UnixSocketListener::Mode::refuseToRead);
    auto connection = PulseConnection::make("unix:" + silent.path());

    const auto first = connection->waitUntilReady(300ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code, PA_ERR_TIMEOUT);
    EXPECT_EQ(first->text, "The sound server did not answer within 300 ms");

    // The next steps fail at once with the same reason instead of waiting
    // their own (longer) limits; a query goes through the same wait.
    const auto second = connection->waitUntilReady(20s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text, first->text);
    const auto server = connection->serverInfo(20s);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().text, first->text);
}

TEST(PulseConnectionTest, ANewAttemptGetsItsOwnTimeLimit) {
    test_support::TempDirectory directory;
    auto connection = PulseConnection::make("unix:" + directory.file("nobody"));
    // Nobody listens: every attempt fails at once, so no wait runs out and
    // each one reports the attempt's own failure.
    for (int step = 0; step < 2; ++step) {
        const auto error = connection->waitUntilReady(5s);
        ASSERT_TRUE(error);
        EXPECT_NE(error->code, PA_ERR_TIMEOUT) << error->text;
        EXPECT_TRUE(error->text.starts_with("Cannot reach the sound server at unix:")) << error->text;
    }
}

}  // namespace
}  // namespace platform::linux_audio
