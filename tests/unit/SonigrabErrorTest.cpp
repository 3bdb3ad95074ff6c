/*
 * Checks that each SonigrabError factory yields the expected case, exact message text, optional
 * status and no wrapped platform error. A table of ErrorCase rows feeds one parameterized test,
 * and each row builds its error only when that test runs. A separate test covers the screen
 * capture case, which wraps a platform::PlatformError: only its description reaches the message,
 * while its domain and code stay reachable through underlyingError().
 */
#include "sonigrab/SonigrabError.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace sonigrab {
namespace {

using Case = SonigrabError::Case;

// One row of the table: how to build the error, and the case, what() text and status it must
// report.
struct ErrorCase {
    // A factory rather than a built error, so each row's construction runs inside the test body
    // where a failure is reported against that row.
    std::function<SonigrabError()> make;
    Case expectedCase;
    std::string message;
    // std::nullopt for factories that take no status, so the test checks that no status is present
    // as well as the value of one.
    std::optional<std::int32_t> status;
};

// gtest prints a failing parameter through this overload; the message is the readable part of a
// row, and the std::function member has no useful printed form.
void PrintTo(const ErrorCase& errorCase, std::ostream* out) { *out << errorCase.message; }

class SonigrabErrorMessages : public ::testing::TestWithParam<ErrorCase> {};

// Every factory in this table takes at most a status, so none of them may carry an underlying
// platform error.
TEST_P(SonigrabErrorMessages, CarryTheirCaseMessageAndStatus) {
    const auto& expected = GetParam();
    const SonigrabError error = expected.make();
    EXPECT_EQ(error.errorCase(), expected.expectedCase);
    // what() is copied into a std::string so EXPECT_EQ compares the text, not two pointers.
    EXPECT_EQ(std::string(error.what()), expected.message);
    EXPECT_EQ(error.status(), expected.status);
    EXPECT_FALSE(error.underlyingError().has_value());
}

// Negative, positive and extreme statuses: the status is printed in signed decimal.
INSTANTIATE_TEST_SUITE_P(
    AllCases, SonigrabErrorMessages,
    ::testing::Values(
        ErrorCase{[] { return SonigrabError::audioTapCreationFailed(-50); }, Case::audioTapCreationFailed,
                  "Failed to create audio tap: -50", -50},
        ErrorCase{[] { return SonigrabError::aggregateDeviceCreationFailed(1852797029); },
                  Case::aggregateDeviceCreationFailed, "Failed to create aggregate device: 1852797029", 1852797029},
        ErrorCase{[] { return SonigrabError::audioIOCallbackSetupFailed(INT32_MIN); }, Case::audioIOCallbackSetupFailed,
                  "Failed to setup audio IO callback: -2147483648", INT32_MIN},
        ErrorCase{[] { return SonigrabError::audioDeviceStartFailed(-50); }, Case::audioDeviceStartFailed,
                  "Failed to start audio device: -50", -50},
        ErrorCase{[] { return SonigrabError::audioDeviceStartFailed(0); }, Case::audioDeviceStartFailed,
                  "Failed to start audio device: 0", 0},
        ErrorCase{[] { return SonigrabError::audioTapUUIDRetrievalFailed(); }, Case::audioTapUUIDRetrievalFailed,
                  "Failed to retrieve audio tap UUID", std::nullopt},
        ErrorCase{[] { return SonigrabError::audioFormatRetrievalFailed(); }, Case::audioFormatRetrievalFailed,
                  "Failed to retrieve audio format", std::nullopt},
        ErrorCase{[] { return SonigrabError::audioFormatCreationFailed(); }, Case::audioFormatCreationFailed,
                  "Failed to create audio format", std::nullopt},
        ErrorCase{[] { return SonigrabError::coreAudioTapsNotImplemented(); }, Case::coreAudioTapsNotImplemented,
                  "Core Audio Taps implementation is not complete", std::nullopt},
        ErrorCase{[] { return SonigrabError::permissionDenied(); }, Case::permissionDenied,
                  "Audio recording permission denied", std::nullopt},
        ErrorCase{[] { return SonigrabError::noDisplayFound(); }, Case::noDisplayFound,
                  "No display found for content filtering", std::nullopt},
        ErrorCase{[] { return SonigrabError::assetWriterSetupFailed(); }, Case::assetWriterSetupFailed,
                  "Failed to setup asset writer", std::nullopt},
        ErrorCase{[] { return SonigrabError::unsupportedSystem(); }, Case::unsupportedSystem,
                  "Unsupported system version", std::nullopt},
        ErrorCase{[] { return SonigrabError::invalidConfiguration(); }, Case::invalidConfiguration,
                  "Invalid configuration provided", std::nullopt}));

// The prefix is followed only by the wrapped error's description; domain and code do not appear in
// the text but must survive in underlyingError().
TEST(SonigrabErrorTest, ScreenCaptureErrorEndsWithTheWrappedDescriptionAndKeepsTheError) {
    const platform::PlatformError cause{"com.example.capture", -3802, "The display went away"};
    const SonigrabError error = SonigrabError::screenCaptureError(cause);

    EXPECT_EQ(error.errorCase(), Case::screenCaptureError);
    EXPECT_EQ(std::string(error.what()), "Screen capture failed: The display went away");
    EXPECT_FALSE(error.status().has_value());
    // ASSERT rather than EXPECT, so the -> dereferences below never run on an empty optional.
    ASSERT_TRUE(error.underlyingError().has_value());
    EXPECT_EQ(error.underlyingError()->domain, "com.example.capture");
    EXPECT_EQ(error.underlyingError()->code, -3802);
}

}  // namespace
}  // namespace sonigrab
