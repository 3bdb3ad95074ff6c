#pragma once

#include "support/ToneCheck.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

// The private sound server of the end-to-end tests, driven through
// scripts/sound-server.sh: PulseAudio, or PipeWire when SOUND_SERVER=pipewire.
// Under CTest it is the fixture's (SOUND_SERVER_DIR); a test binary run by hand
// starts one of its own in a temporary directory and stops it when the process
// ends.
class SoundServer {
public:
    static SoundServer& instance();

    const std::string& directory() const { return directory_; }
    // The socket path, as a libpulse server string.
    std::string serverString() const;

    // Points this process at the server (XDG_RUNTIME_DIR; PULSE_SERVER and the
    // cookie override cleared). Call before the first connection is made.
    void useInThisProcess() const;

    // A subcommand of the script; true when it succeeded.
    bool run(const std::string& command, const std::vector<std::string>& arguments = {}) const;
    bool ensure() const { return run("ensure"); }
    bool kill() const { return run("kill"); }
    bool restart() const { return run("restart"); }
    bool isUp() const { return run("status"); }
    bool setDefaultSource(const std::string& source) const { return run("set-default-source", {source}); }
    bool unload(const std::string& device) const { return run("unload", {device}); }

    // The same daemon on a TCP port where it refuses every client without its
    // cookie; a libpulse server string.
    std::string refusingServer() const;
    // Makes this process offer a wrong cookie from its next connection on.
    void useWrongCookie() const;

    // A player started in the background; destroying it ends it.
    class Player {
    public:
        Player() = default;
        explicit Player(pid_t pid) : pid_(pid) {}
        Player(Player&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
        Player& operator=(Player&& other) noexcept;
        ~Player() { stop(); }
        // True when the player ran to its end.
        bool wait();
        void stop();

    private:
        pid_t pid_ = -1;
    };

    // A sine at `gainDb` dBFS (both channels) into `sink`.
    Player playTone(const std::string& sink, double hz, double seconds, double gainDb = kToneGainDb) const;

    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

private:
    SoundServer();
    pid_t spawn(const std::string& command, const std::vector<std::string>& arguments) const;

    std::string script_;
    std::string directory_;
    bool ownsServer_ = false;
};

// A test against the private sound server: points the process at it, and
// leaves it as the next test expects it (defaults, devices, silent players).
class SoundServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server().useInThisProcess();
        ASSERT_TRUE(server().ensure()) << "the test sound server is not available";
    }
    void TearDown() override { EXPECT_TRUE(server().ensure()); }
    static SoundServer& server() { return SoundServer::instance(); }
};

}  // namespace test_support
