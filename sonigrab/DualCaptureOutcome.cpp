/*
 * Records how each side's capture ended under one mutex and wakes every waiter, which then
 * re-derives the run's result: a failure from either side settles it at once, while success needs
 * both sides.
 */
#include "sonigrab/DualCaptureOutcome.hpp"

namespace sonigrab {

void DualCaptureOutcome::finished(Side side, std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        auto& slot = side == Side::microphone ? microphone_ : system_;
        // Only the first report for a side counts; a later one is dropped.
        if (!slot) {
            slot = std::move(error);
        }
    }
    changed_.notify_all();
}

std::exception_ptr DualCaptureOutcome::wait() {
    std::unique_lock lock(mutex_);
    std::optional<std::exception_ptr> result;
    changed_.wait(lock, [&] { return (result = decision()).has_value(); });
    return *result;
}

std::optional<std::exception_ptr> DualCaptureOutcome::decision() const {
    if (microphone_ && *microphone_) {
        return *microphone_;
    }
    if (system_ && *system_) {
        return *system_;
    }
    if (microphone_ && system_) {
        return std::exception_ptr{};
    }
    return std::nullopt;
}

}  // namespace sonigrab
