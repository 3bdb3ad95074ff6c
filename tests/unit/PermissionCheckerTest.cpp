/*
 * Drives PermissionChecker::checkSonigrabPermission against a FakePlatform and checks both the
 * returned word and the exact lines printed. The helper check hands the fakes' capture-device,
 * screen-capture and system parts to the checker as Services, runs one check, and returns the word
 * with the captured lines. Each case builds its own FakePlatform and scripts its answers. It then
 * counts the calls each fake received, which shows which services the checker consulted for the
 * microphone, system and both sources.
 */
#include "sonigrab/PermissionChecker.hpp"

#include "fake/FakePlatform.hpp"
#include "platform/LineOutput.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sonigrab {
namespace {

using platform::fake::FakePlatform;
using platform::fake::FakeScreenCapture;

// Outcome of one check: the word the checker returned and every line captured while it ran.
struct Checked {
    std::string word;
    std::vector<std::string> lines;
};

Checked check(const std::string& source, bool verbose, FakePlatform& fakes) {
    // Created before the call so that lines printed during checkSonigrabPermission are collected,
    // and read only after the call returns.
    platform::CapturedLines printed;
    // Built from the fakes this case scripted, so every call count read afterwards reflects this
    // one check.
    const PermissionChecker::Services services{*fakes.captureDevices, *fakes.screenCapture, *fakes.system};
    Checked result;
    result.word = PermissionChecker::checkSonigrabPermission(source, verbose, services);
    result.lines = printed.lines();
    return result;
}

// Statuses 0 to 3 map to prompt, denied, denied and granted; any other value, above or below that
// range, gives unknown while the raw number still appears in the status line.
TEST(PermissionCheckerTest, MicrophoneWordFollowsTheAuthorizationStatus) {
    struct Case {
        int status;
        std::string word;
        std::string line;
    };
    const std::vector<Case> cases{
        {0, "prompt", "[PermissionChecker] Microphone permission: not determined (will prompt)"},
        {1, "denied", "[PermissionChecker] Microphone permission: restricted"},
        {2, "denied", "[PermissionChecker] Microphone permission: denied"},
        {3, "granted", "[PermissionChecker] Microphone permission: granted"},
        {7, "unknown", "[PermissionChecker] Microphone permission: unknown"},
        {-1, "unknown", "[PermissionChecker] Microphone permission: unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        FakePlatform fakes;
        fakes.captureDevices->setAuthorizationStatus(c.status);
        // Screen recording refused: only the microphone may decide.
        fakes.screenCapture->setPreflightAnswer(false);
        // The screen answers are set to refusal too, and the zero counts below show that neither
        // screen service is asked for the microphone source.
        fakes.screenCapture->setContentAnswer(FakeScreenCapture::userDeclinedError());

        const auto result = check("microphone", true, fakes);
        EXPECT_EQ(result.word, c.word);
        const std::vector<std::string> expected{
            "[PermissionChecker] Checking permission for source: microphone",
            "[PermissionChecker] Microphone authorization status: " + std::to_string(c.status),
            c.line,
        };
        EXPECT_EQ(result.lines, expected);
        EXPECT_EQ(fakes.screenCapture->preflightCalls(), 0);
        EXPECT_EQ(fakes.screenCapture->contentQueries(), 0);
        EXPECT_EQ(fakes.captureDevices->calls().requestAccess, 0) << "never asks the user";
    }
}

// Content is queried only when preflight fails, and a successful query grants. Only an error whose
// domain is exactly com.apple.screencapturekit and whose code is -3801 denies. A longer domain
// with that code, or that domain with -3802, falls to prompt, so both fields must match exactly
// and the domain is not matched by prefix.
TEST(PermissionCheckerTest, ScreenRecordingWordFollowsPreflightThenContentQuery) {
    struct Case {
        const char* name;
        bool preflight;
        std::optional<platform::PlatformError> queryError;  // none: the query succeeds
        std::string word;
        std::vector<std::string> linesAfterPreflight;
    };
    const std::string failed = "[PermissionChecker] Preflight check failed, querying SCShareableContent";
    const std::vector<Case> cases{
        {"preflight passes",
         true,
         std::nullopt,
         "granted",
         {"[PermissionChecker] Screen recording permission: granted (preflight check)"}},
        {"query succeeds",
         false,
         std::nullopt,
         "granted",
         {failed, "[PermissionChecker] Screen recording permission: granted (content query)"}},
        {"user declined",
         false,
         FakeScreenCapture::userDeclinedError(),
         "denied",
         {failed, "[PermissionChecker] SCShareableContent error: com.apple.screencapturekit, code: -3801",
          "[PermissionChecker] Screen recording permission: denied"}},
        {"same code, other domain",
         false,
         platform::PlatformError{"com.apple.screencapturekit.other", -3801, "x"},
         "prompt",
         {failed, "[PermissionChecker] SCShareableContent error: com.apple.screencapturekit.other, code: -3801",
          "[PermissionChecker] Screen recording permission: not determined (will prompt)"}},
        {"other code, same domain",
         false,
         platform::PlatformError{"com.apple.screencapturekit", -3802, "x"},
         "prompt",
         {failed, "[PermissionChecker] SCShareableContent error: com.apple.screencapturekit, code: -3802",
          "[PermissionChecker] Screen recording permission: not determined (will prompt)"}},
    };
    // Every case runs for system and for both; with both, the zero authorizationStatus count below
    // shows the microphone status is never read on these paths.
    for (const char* source : {"system", "both"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(source) + ": " + c.name);
            FakePlatform fakes;
            // The microphone is denied: "both" asks about screen recording alone.
            fakes.captureDevices->setAuthorizationStatus(platform::authorization::denied);
            fakes.screenCapture->setPreflightAnswer(c.preflight);
            // Without a scripted error the content query is left to succeed, which the
            // preflight-passes and query-succeeds cases rely on.
            if (c.queryError) {
                fakes.screenCapture->setContentAnswer(*c.queryError);
            }

            const auto result = check(source, true, fakes);
            EXPECT_EQ(result.word, c.word);
            std::vector<std::string> expected{
                std::string("[PermissionChecker] Checking permission for source: ") + source,
                "[PermissionChecker] Checking screen recording permission",
            };
            expected.insert(expected.end(), c.linesAfterPreflight.begin(), c.linesAfterPreflight.end());
            EXPECT_EQ(result.lines, expected);
            // Exactly one content query after a failed preflight, and none after a passing one.
            EXPECT_EQ(fakes.screenCapture->contentQueries(), c.preflight ? 0 : 1);
            EXPECT_EQ(fakes.captureDevices->calls().authorizationStatus, 0);
        }
    }
}

// Versions 11.0 and 12.7 both report unsupported before any preflight or content query, so the
// version gate runs first.
TEST(PermissionCheckerTest, OlderSystemIsUnsupportedWithoutAsking) {
    for (const auto& [major, minor] : {std::pair{11, 0}, std::pair{12, 7}}) {
        FakePlatform fakes;
        fakes.system->setVersion(major, minor);
        const auto result = check("system", true, fakes);
        EXPECT_EQ(result.word, "unsupported");
        EXPECT_EQ(result.lines.back(), "[PermissionChecker] macOS version does not support ScreenCaptureKit");
        EXPECT_EQ(fakes.screenCapture->preflightCalls(), 0);
        EXPECT_EQ(fakes.screenCapture->contentQueries(), 0);
    }
}

// One FakePlatform serves all three sources in turn; each still returns a non-empty word while
// printing nothing when verbose is false.
TEST(PermissionCheckerTest, WithoutVerboseNothingIsPrinted) {
    FakePlatform fakes;
    fakes.screenCapture->setPreflightAnswer(false);
    fakes.screenCapture->setContentAnswer(FakeScreenCapture::userDeclinedError());
    for (const char* source : {"microphone", "system", "both"}) {
        const auto result = check(source, false, fakes);
        EXPECT_FALSE(result.word.empty());
        // front() is evaluated only when the expectation fails, that is when lines is non-empty.
        EXPECT_TRUE(result.lines.empty()) << source << ": " << result.lines.front();
    }
}

}  // namespace
}  // namespace sonigrab
