/*
 * End-to-end tests of PulseCaptureDevices against the test sound server. They check authorization
 * and requestAccess for accepting, refusing and unreachable servers. They check that the default
 * device follows the server's default source, and that an input from it can be added to a session
 * once. Failures to open an input must surface as PlatformException carrying the server's reason.
 * Built-in microphones are expected to be the internal sources only.
 */
#include "platform/linux/PulseCaptureDevices.hpp"
#include "platform/linux/PulseConnection.hpp"
#include "support/SoundServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace platform::linux_audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LinuxCaptureDevicesTest : public test_support::SoundServerTest {};

TEST_F(LinuxCaptureDevicesTest, AuthorizationIsRefusedOnlyByAServerThatRefusesThisClient) {
    const std::string refusing = server().refusingServer();
    server().useWrongCookie();
    const struct {
        const char* name;
        std::string server;
        int status;
    } cases[] = {
        {"accepting server", server().serverString(), authorization::authorized},
        {"refusing server", refusing, authorization::denied},
        // Nothing refused the client; starting a capture names the real cause.
        {"no server", "unix:/nonexistent/pulse/native", authorization::authorized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own devices on a new connection to that case's server string.
        PulseCaptureDevices devices(PulseConnection::make(c.server));
        EXPECT_EQ(devices.authorizationStatus(), c.status);

        // The callback holds a copy of the shared_ptr, so the promise survives even if the
        // callback runs after this iteration's locals are gone.
        auto answer = std::make_shared<std::promise<std::pair<bool, std::thread::id>>>();
        auto future = answer->get_future();
        const auto asked = Clock::now();
        devices.requestAccess([answer](bool granted) { answer->set_value({granted, std::this_thread::get_id()}); });
        // ASSERT ends the test here, so future.get() is never reached on a callback that did not
        // arrive.
        ASSERT_EQ(future.wait_for(2500ms), std::future_status::ready);
        const auto [granted, thread] = future.get();
        EXPECT_EQ(granted, c.status == authorization::authorized);
        // The answer must come from a thread other than the caller's.
        EXPECT_NE(thread, std::this_thread::get_id());
        // Besides arriving, the answer must come within 2.5 seconds of the request.
        EXPECT_LT(Clock::now() - asked, 2500ms);
    }
}

TEST_F(LinuxCaptureDevicesTest, TheDefaultDeviceIsTheDefaultSourceAndItsInputFitsASession) {
    PulseCaptureDevices devices(PulseConnection::make());
    // The loop sets each source as default in turn and ends with builtin_mic as the default.
    for (const char* source : {"builtin_mic2", "builtin_mic"}) {
        SCOPED_TRACE(source);
        ASSERT_TRUE(server().setDefaultSource(source));
        const auto device = devices.defaultDevice();
        ASSERT_TRUE(device);
        EXPECT_EQ(device->uniqueID, source);
        EXPECT_EQ(device->manufacturer, "Test Audio Devices");

        const auto input = devices.makeInput(*device);
        ASSERT_TRUE(input);
        EXPECT_EQ(input->device().uniqueID, source);
        auto session = devices.makeSession();
        ASSERT_TRUE(session->canAddInput(input));
        session->addInput(input);
        EXPECT_FALSE(session->canAddInput(input)) << "an input goes into a session once";
        // A null input is refused as well.
        EXPECT_FALSE(session->canAddInput(nullptr));
    }
}

TEST_F(LinuxCaptureDevicesTest, AnInputThatCannotBeOpenedThrowsTheServersReason) {
    PulseCaptureDevices devices(PulseConnection::make());
    const auto device = devices.defaultDevice();
    ASSERT_TRUE(device);
    // The source is removed from the server, so makeInput must throw, naming the source and the
    // server's error text.
    ASSERT_TRUE(server().unload(device->uniqueID));
    try {
        devices.makeInput(*device);
        ADD_FAILURE() << "an input on a removed source";
    } catch (const PlatformException& error) {
        EXPECT_NE(std::string(error.what()).find(device->uniqueID), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("No such entity"), std::string::npos) << error.what();
    }

    // With an unreachable server, the device list is empty and makeInput fails with a reach error.
    // The device from the first connection is reused here.
    PulseCaptureDevices unreachable(PulseConnection::make("unix:/nonexistent/pulse/native"));
    EXPECT_FALSE(unreachable.defaultDevice());
    EXPECT_TRUE(unreachable.builtInMicrophones().empty());
    try {
        unreachable.makeInput(*device);
        ADD_FAILURE() << "an input without a server";
    } catch (const PlatformException& error) {
        EXPECT_NE(std::string(error.what()).find("Cannot reach the sound server"), std::string::npos) << error.what();
    }
}

TEST_F(LinuxCaptureDevicesTest, BuiltInMicrophonesAreTheInternalSourcesOnly) {
    PulseCaptureDevices devices(PulseConnection::make());
    const auto microphones = devices.builtInMicrophones();
    // Exactly one of the server's sources is expected to count as a built-in microphone.
    ASSERT_EQ(microphones.size(), 1U);
    EXPECT_EQ(microphones[0].localizedName, "Built-in Microphone");
    EXPECT_EQ(microphones[0].uniqueID, "builtin_mic");
    EXPECT_EQ(microphones[0].manufacturer, "Test Audio Devices");
}

}  // namespace
}  // namespace platform::linux_audio
