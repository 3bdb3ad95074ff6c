/*
 * Records, under one mutex, each error message and each subsystem and category pair in arrival
 * order; the readers return copies, so a test can inspect them while other threads keep logging.
 */
#include "fake/FakeLogger.hpp"

namespace platform::fake {

void FakeLogger::error(const std::string& message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
}

std::vector<std::string> FakeLogger::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<FakeLogger::Channel> FakeLogger::channelsMade() const {
    std::lock_guard lock(mutex_);
    return channels_;
}

void FakeLogger::recordChannel(const std::string& subsystem, const std::string& category) {
    std::lock_guard lock(mutex_);
    channels_.push_back({subsystem, category});
}

}  // namespace platform::fake
