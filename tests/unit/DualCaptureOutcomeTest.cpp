/*
 * Tests DualCaptureOutcome. The microphone and system captures each report once through
 * finished(), with a null exception_ptr for a normal end, and wait() returns the error that ends
 * the run or null. A single failure is enough for wait() to return. Two successes give success.
 * When both sides fail before wait() is called, the microphone's error is returned whatever the
 * order. The second test sends the reports from separate tasks.
 */
#include "sonigrab/DualCaptureOutcome.hpp"

#include "platform/Task.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using sonigrab::DualCaptureOutcome;
using Side = DualCaptureOutcome::Side;

// Turns a result into comparable text: "success" for null, otherwise the what() of the rethrown
// std::exception.
std::string describe(const std::exception_ptr& error) {
    if (!error) {
        return "success";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The reports as they come in, then what the run ends with.
TEST(DualCaptureOutcomeTest, TheFirstFailureDecidesAndTheMicrophoneWinsATie) {
    struct Report {
        Side side;
        const char* error;  // null: ended normally
    };
    struct Case {
        std::vector<Report> reports;
        std::string result;
    };
    const std::vector<Case> cases = {
        {{{Side::microphone, nullptr}, {Side::system, nullptr}}, "success"},
        {{{Side::system, nullptr}, {Side::microphone, nullptr}}, "success"},
        // One failure is enough: the other capture may still be recording.
        {{{Side::microphone, "mic refused"}}, "mic refused"},
        {{{Side::system, "no display"}}, "no display"},
        {{{Side::microphone, nullptr}, {Side::system, "no display"}}, "no display"},
        {{{Side::system, nullptr}, {Side::microphone, "mic refused"}}, "mic refused"},
        {{{Side::system, "no display"}, {Side::microphone, "mic refused"}}, "mic refused"},
        {{{Side::microphone, "mic refused"}, {Side::system, "no display"}}, "mic refused"},
        {{{Side::system, "no display"}, {Side::microphone, nullptr}}, "no display"},
    };
    for (const auto& c : cases) {
        DualCaptureOutcome outcome;
        std::string trace;
        // The reports go in before wait() is called, and the trace records their order for a
        // failing case.
        for (const auto& report : c.reports) {
            trace +=
                std::string(report.side == Side::microphone ? " mic:" : " sys:") + (report.error ? report.error : "ok");
            outcome.finished(report.side, report.error ? std::make_exception_ptr(std::runtime_error(report.error))
                                                       : std::exception_ptr{});
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(describe(outcome.wait()), c.result);
    }
}

TEST(DualCaptureOutcomeTest, WaitsForReportsFromTheCaptureThreads) {
    auto outcome = std::make_shared<DualCaptureOutcome>();
    // The three tasks share the outcome through the shared_ptr, so it lives as long as the last of
    // them. The waiter may start before either report arrives.
    platform::Task<std::string> waiter([outcome](std::stop_token) { return describe(outcome->wait()); });
    platform::Task<void> microphone([outcome](std::stop_token) { outcome->finished(Side::microphone, nullptr); });
    platform::Task<void> system([outcome](std::stop_token) {
        outcome->finished(Side::system, std::make_exception_ptr(std::runtime_error("stream failed")));
    });
    EXPECT_EQ(waiter.value(), "stream failed");
}

}  // namespace
