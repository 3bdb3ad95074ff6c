// The real sonigrab answering --check-permissions against the test sound server,
// a server that refuses it, and no server at all.
#include "support/ChildProcess.hpp"
#include "support/SoundServer.hpp"
#include "support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using test_support::runToCompletion;
using test_support::TempDirectory;

class SonigrabPermissionTest : public test_support::SoundServerTest {
protected:
    void TearDown() override {
        ::unsetenv("PULSE_SERVER");
        ::unsetenv("PULSE_COOKIE");
        SoundServerTest::TearDown();
    }

    // The word for each source; the run prints it alone, exits 0 and makes no socket.
    void expectWordForEverySource(const std::string& word) {
        for (const char* source : {"microphone", "system", "both"}) {
            SCOPED_TRACE(source);
            const auto socket = directory_.file("never.sock");
            const auto result =
                runToCompletion(SONIGRAB_BINARY, {"--check-permissions", "--source", source, "--socket", socket});
            EXPECT_EQ(result.exitStatus, 0);
            EXPECT_EQ(result.standardOutput, word + "\n");
            EXPECT_EQ(result.standardError, "");
            EXPECT_FALSE(std::filesystem::exists(socket));
        }
    }

    TempDirectory directory_;
};

TEST_F(SonigrabPermissionTest, TheTestServerGrantsEverySource) { expectWordForEverySource("granted"); }

TEST_F(SonigrabPermissionTest, AServerThatRefusesThisClientDeniesEverySource) {
    ::setenv("PULSE_SERVER", server().refusingServer().c_str(), 1);
    server().useWrongCookie();
    expectWordForEverySource("denied");
}

// Nothing refused the client: a capture's own error will name the cause.
TEST_F(SonigrabPermissionTest, NoServerRefusesNothing) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
    expectWordForEverySource("granted");
}

}  // namespace
