/*
 * Exercises MicrophonePermissionManager against one FakeCaptureDevices per Fixture, checking both
 * what each call returns and the lines it prints through platform::CapturedLines. Each
 * parameterized case runs twice, quiet and verbose, so one table shows that output appears only
 * when verbose and that results never depend on it. The fake counts authorizationStatus and
 * requestAccess calls, which separates a plain status check from a real request and shows that the
 * access test and device listing never read authorization. One test runs a request on a
 * platform::Task to show it blocks until the fake releases its held answer.
 */
#include "hearkey/MicrophonePermissionManager.hpp"

#include "fake/FakeCaptureDevices.hpp"
#include "fake/WaitUntil.hpp"
#include "platform/LineOutput.hpp"
#include "platform/PlatformError.hpp"
#include "platform/Task.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace hearkey {
namespace {

using Lines = std::vector<std::string>;
using platform::fake::FakeCaptureDevices;

struct Fixture {
    // Shared so the test can keep configuring and inspecting the same fake after handing it to a
    // manager.
    std::shared_ptr<FakeCaptureDevices> devices = std::make_shared<FakeCaptureDevices>();
    // Builds a new manager on each call over the same devices, so verbosity can vary while all
    // calls are counted on one fake.
    MicrophonePermissionManager manager(bool verbose) const { return MicrophonePermissionManager(verbose, devices); }
};

// --- status -----------------------------------------------------------------

struct StatusCase {
    // Raw value the fake reports: 0 to 3 map to named states, and anything else, such as 7 or -1,
    // must map to unknown.
    int authorization;
    PermissionStatus status;
    std::string word;
};

// Gives gtest a short readable label for a failing case instead of its default byte dump.
void PrintTo(const StatusCase& statusCase, std::ostream* out) { *out << "authorization " << statusCase.authorization; }

class StatusCheck : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusCheck, MapsTheAuthorizationWithoutAskingAndSaysSoWhenVerbose) {
    const auto& [authorization, status, expectedWord] = GetParam();
    for (bool verbose : {false, true}) {
        // A new Fixture on each pass keeps the quiet pass's call counts out of the verbose pass.
        Fixture fixture;
        fixture.devices->setAuthorizationStatus(authorization);
        platform::CapturedLines printed;
        EXPECT_EQ(fixture.manager(verbose).checkPermissionStatus(), status);
        // Checking word() too ties the verbose line and the enum's spelling to one mapping.
        EXPECT_EQ(word(status), expectedWord);
        EXPECT_EQ(printed.lines(), verbose ? Lines{"Current permission status: " + expectedWord} : Lines{});
        // A status check must never prompt: zero requestAccess calls in either mode.
        EXPECT_EQ(fixture.devices->calls().requestAccess, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Authorizations, StatusCheck,
                         ::testing::Values(StatusCase{0, PermissionStatus::prompt, "prompt"},
                                           StatusCase{1, PermissionStatus::restricted, "restricted"},
                                           StatusCase{2, PermissionStatus::denied, "denied"},
                                           StatusCase{3, PermissionStatus::granted, "granted"},
                                           StatusCase{7, PermissionStatus::unknown, "unknown"},
                                           StatusCase{-1, PermissionStatus::unknown, "unknown"}));

// --- request ----------------------------------------------------------------

struct RequestCase {
    int authorization;
    // What the fake's requestAccess answers; it only matters in cases where the manager actually
    // asks.
    bool platformAnswer;
    bool result;
    // Expected requestAccess calls: 1 only for undecided statuses, 0 and unrecognised ones such as
    // 7.
    int requests;
    Lines verboseLines;
};

void PrintTo(const RequestCase& requestCase, std::ostream* out) {
    *out << "authorization " << requestCase.authorization << ", answer " << requestCase.platformAnswer;
}

class Request : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Request, AsksOnlyAnUndecidedPlatformAndReturnsItsAnswer) {
    const auto& [authorization, platformAnswer, result, requests, verboseLines] = GetParam();
    for (bool verbose : {false, true}) {
        Fixture fixture;
        fixture.devices->setAuthorizationStatus(authorization);
        fixture.devices->setRequestAnswer(platformAnswer);
        platform::CapturedLines printed;
        EXPECT_EQ(fixture.manager(verbose).requestPermission(), result);
        EXPECT_EQ(printed.lines(), verbose ? verboseLines : Lines{});
        EXPECT_EQ(fixture.devices->calls().requestAccess, requests);
        // Exactly one status read per request, whether or not the platform is then asked.
        EXPECT_EQ(fixture.devices->calls().authorizationStatus, 1);
    }
}

// Printed before the status is known, so every verbose case starts with it.
const std::string kRequesting = "Requesting microphone permission...";
const std::string kCannotRequest = "Permission previously denied or restricted, cannot request again";

// Traced: status 3 with answer false still yields true and no request, since granted
// short-circuits; 1 and 2 yield false without asking even though the fake would say yes; 7 is
// treated like 0 and asks.
INSTANTIATE_TEST_SUITE_P(
    Authorizations, Request,
    ::testing::Values(RequestCase{0, true, true, 1, {kRequesting, "Permission request result: granted"}},
                      RequestCase{0, false, false, 1, {kRequesting, "Permission request result: denied"}},
                      RequestCase{1, true, false, 0, {kRequesting, kCannotRequest}},
                      RequestCase{2, true, false, 0, {kRequesting, kCannotRequest}},
                      RequestCase{3, false, true, 0, {kRequesting, "Permission already granted"}},
                      RequestCase{7, true, true, 1, {kRequesting, "Permission request result: granted"}},
                      RequestCase{7, false, false, 1, {kRequesting, "Permission request result: denied"}}));

TEST(MicrophonePermissionManagerTest, ARequestWaitsForThePlatformsAnswer) {
    Fixture fixture;
    fixture.devices->setAuthorizationStatus(0);
    // Held requests stay pending in the fake until releaseRequests, so the manager's call cannot
    // return before then.
    fixture.devices->setHoldRequests(true);
    fixture.devices->setRequestAnswer(false);
    const auto manager = fixture.manager(false);
    // The request runs on its own thread because it blocks; request is declared after manager, so
    // it is destroyed first and the captured reference stays valid.
    platform::Task<bool> request([&manager](std::stop_token) { return manager.requestPermission(); });

    // Proves the manager has reached requestAccess before the test checks that the task is still
    // running.
    ASSERT_TRUE(platform::fake::waitUntil([&] { return fixture.devices->heldRequests() == 1; }));
    EXPECT_FALSE(request.isFinished());
    // releaseRequests reports how many it let go; the held answer false then becomes the task's
    // result.
    EXPECT_EQ(fixture.devices->releaseRequests(), 1u);
    EXPECT_FALSE(request.value());
}

// --- access test --------------------------------------------------------------

struct AccessCase {
    std::string name;
    // nullopt means the platform has no default input device.
    std::optional<platform::CaptureDevice> defaultDevice;
    // Error the fake returns when asked to make an input from the device.
    std::optional<platform::PlatformError> inputError;
    bool sessionAccepts;
    bool result;
    Lines verboseLines;
    // Inputs the fake records as added; only the Granted case reaches one.
    int inputsAdded;
};

void PrintTo(const AccessCase& accessCase, std::ostream* out) { *out << accessCase.name; }

class AccessTest : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessTest, TellsWhetherASessionTakesAnInputOfTheDefaultDevice) {
    const AccessCase& access = GetParam();
    for (bool verbose : {false, true}) {
        Fixture fixture;
        // The authorization plays no part.
        fixture.devices->setAuthorizationStatus(2);
        fixture.devices->setDefaultDevice(access.defaultDevice);
        fixture.devices->setMakeInputError(access.inputError);
        fixture.devices->setSessionsAcceptInput(access.sessionAccepts);
        platform::CapturedLines printed;
        EXPECT_EQ(fixture.manager(verbose).testMicrophoneAccess(), access.result);
        EXPECT_EQ(printed.lines(), verbose ? access.verboseLines : Lines{});
        // The access test neither reads nor requests authorization, which is why the denied status
        // above changes nothing.
        EXPECT_EQ(fixture.devices->calls().authorizationStatus, 0);
        EXPECT_EQ(fixture.devices->calls().requestAccess, 0);
        const auto added = fixture.devices->inputsAdded();
        // ASSERT so the index below is never reached with a wrong count.
        ASSERT_EQ(static_cast<int>(added.size()), access.inputsAdded);
        if (!added.empty()) {
            // Any added input must come from the default device; defaultDevice is always set when
            // inputsAdded is 1, so the dereference is valid.
            EXPECT_EQ(added[0].uniqueID, access.defaultDevice->uniqueID);
        }
    }
}

const std::string kTesting = "Testing microphone access...";
const platform::CaptureDevice kUsbMicrophone{"USB Microphone", "usb_mic", "Acme"};

// InputFails prints the error's message after the fixed prefix and adds nothing;
// SessionRefusesTheInput also adds nothing, so an input is counted only once a session takes it.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, AccessTest,
    ::testing::Values(
        AccessCase{
            "Granted", kUsbMicrophone, std::nullopt, true, true, {kTesting, "Successfully created capture session"}, 1},
        AccessCase{
            "NoDefaultDevice", std::nullopt, std::nullopt, true, false, {kTesting, "No audio input device found"}, 0},
        AccessCase{"InputFails",
                   kUsbMicrophone,
                   platform::PlatformError{"platform.linux.soundserver", 5, "Access denied"},
                   true,
                   false,
                   {kTesting, "Error testing microphone access: Access denied"},
                   0},
        AccessCase{"SessionRefusesTheInput",
                   kUsbMicrophone,
                   std::nullopt,
                   false,
                   false,
                   {kTesting, "Cannot add audio input to capture session"},
                   0}),
    [](const auto& info) { return info.param.name; });

// --- device list ----------------------------------------------------------------

struct DeviceListCase {
    std::string name;
    std::vector<platform::CaptureDevice> devices;
};

void PrintTo(const DeviceListCase& listCase, std::ostream* out) { *out << listCase.name; }

class DeviceList : public ::testing::TestWithParam<DeviceListCase> {};

// The platform's localizedName must come back as name, with uniqueID and manufacturer unchanged,
// in the same order.
TEST_P(DeviceList, KeepsEveryDeviceInThePlatformsOrderAndPrintsNothing) {
    const auto& [name, devices] = GetParam();
    Fixture fixture;
    fixture.devices->setBuiltInMicrophones(devices);
    platform::CapturedLines printed;
    // Verbose on purpose: listing must print nothing even then.
    const auto listed = fixture.manager(true).getAvailableDevices();
    ASSERT_EQ(listed.size(), devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(listed[i].name, devices[i].localizedName);
        EXPECT_EQ(listed[i].uniqueID, devices[i].uniqueID);
        EXPECT_EQ(listed[i].manufacturer, devices[i].manufacturer);
    }
    EXPECT_TRUE(printed.lines().empty());
}

// SameName gives equal names with IDs out of sort order, so any sorting or merging by name would
// fail; the last case needs parentheses and non-ASCII text passed through byte for byte.
INSTANTIATE_TEST_SUITE_P(Lists, DeviceList,
                         ::testing::Values(DeviceListCase{"None", {}},
                                           DeviceListCase{"SameName",
                                                          {{"Built-in Microphone", "mic_b", "Vendor B"},
                                                           {"Built-in Microphone", "mic_a", "Vendor A"}}},
                                           DeviceListCase{
                                               "ParenthesesAndNonAscii",
                                               {{"Micro (interne) – Façade 🎙", "alsa_input.pci-0000_00_1f.3", ""},
                                                {"Mikrofon (2)", "id (with) parens", "Hersteller ä"}}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace hearkey
