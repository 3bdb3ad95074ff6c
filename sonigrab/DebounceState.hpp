#pragma once

#include <chrono>

namespace sonigrab {

// The microphone state the monitor last accepted, and when: a change within
// `debounceDuration` of the last one is not accepted yet.
struct DebounceState {
    using Clock = std::chrono::steady_clock;

    enum class Decision {
        unchanged,  // the state is the one already accepted
        accepted,   // a change, now the accepted state
        tooSoon,    // a change, but within the interval: read it again at settlesAt()
    };

    bool lastState = false;
    Clock::time_point lastChangeTime;
    Clock::duration debounceDuration = std::chrono::milliseconds(500);

    // A change exactly `debounceDuration` after the last one is accepted.
    Decision decide(bool running, Clock::time_point now) {
        if (running == lastState) {
            return Decision::unchanged;
        }
        if (now - lastChangeTime < debounceDuration) {
            return Decision::tooSoon;
        }
        take(running, now);
        return Decision::accepted;
    }

    // Takes a state without debouncing it (a new binding), starting a new interval.
    void take(bool running, Clock::time_point now) {
        lastState = running;
        lastChangeTime = now;
    }

    Clock::time_point settlesAt() const { return lastChangeTime + debounceDuration; }
};

}  // namespace sonigrab
