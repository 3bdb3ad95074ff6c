#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

namespace sonigrab {

// How the two captures of a dual run end, as their tasks report it. A capture
// that fails to start ends the run at once, however long the other one would
// record; when both have failed the microphone's error is the one reported.
class DualCaptureOutcome {
public:
    enum class Side { microphone, system };

    // Called once per side when its capture returns; `error` is null when it
    // ended normally.
    void finished(Side side, std::exception_ptr error);

    // Blocks until both captures ended normally (null) or either failed (its
    // error).
    std::exception_ptr wait();

private:
    // The decision as it stands: nothing yet, or a result.
    std::optional<std::exception_ptr> decision() const;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::exception_ptr> microphone_;
    std::optional<std::exception_ptr> system_;
};

}  // namespace sonigrab
