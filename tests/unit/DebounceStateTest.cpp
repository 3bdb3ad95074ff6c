/*
 * Tests DebounceState. take() binds a state at a time, and decide() judges a later reading against
 * it. The same state is reported as unchanged. A change less than 500 ms after the last accepted
 * change or binding is too soon. A change after that is accepted and moves lastState and
 * lastChangeTime, and settlesAt() is always lastChangeTime plus 500 ms.
 */
#include "sonigrab/DebounceState.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sonigrab {
namespace {

using namespace std::chrono_literals;
using Decision = DebounceState::Decision;

TEST(DebounceStateTest, AcceptsAChangeOnlyOnceTheIntervalIsOver) {
    struct Case {
        const char* name;
        bool running;
        DebounceState::Clock::duration after;
        Decision decision;
    };
    const std::vector<Case> cases{
        {"same state, long after", false, 10s, Decision::unchanged},
        {"same state, at once", false, 0ms, Decision::unchanged},
        {"change at once", true, 0ms, Decision::tooSoon},
        {"change just before the interval ends", true, 499ms, Decision::tooSoon},
        {"change exactly at its end", true, 500ms, Decision::accepted},
        {"change after it", true, 2s, Decision::accepted},
    };
    // Every case starts from a fresh state bound to false at this same time point.
    const auto start = DebounceState::Clock::time_point{} + 100s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DebounceState state;
        state.take(false, start);
        // The interval includes its end: 499 ms gives tooSoon, while exactly 500 ms gives
        // accepted.
        EXPECT_EQ(state.decide(c.running, start + c.after), c.decision);
        const bool accepted = c.decision == Decision::accepted;
        EXPECT_EQ(state.lastState, accepted ? c.running : false);
        // A rejected or unchanged reading leaves the binding time in place, so the interval still
        // runs from start.
        EXPECT_EQ(state.lastChangeTime, accepted ? start + c.after : start) << "only an accepted change restarts";
        EXPECT_EQ(state.settlesAt(), state.lastChangeTime + 500ms);
    }
}

TEST(DebounceStateTest, ABindingTakesTheStateAndRestartsTheInterval) {
    const auto start = DebounceState::Clock::time_point{} + 100s;
    DebounceState state;
    state.take(false, start);
    ASSERT_EQ(state.decide(true, start + 1s), Decision::accepted);
    // take() at 1200 ms restarts the interval. A change 300 ms later (1500 ms) is too soon, but
    // one 500 ms later (1700 ms) is accepted.
    state.take(false, start + 1200ms);  // rebinding to an idle device, not debounced
    EXPECT_FALSE(state.lastState);
    EXPECT_EQ(state.decide(true, start + 1500ms), Decision::tooSoon);
    EXPECT_EQ(state.decide(true, start + 1700ms), Decision::accepted);
}

}  // namespace
}  // namespace sonigrab
