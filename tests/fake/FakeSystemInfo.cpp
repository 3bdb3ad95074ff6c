/*
 * Each check is recorded before the comparison, and pairs compare major first, then minor, so at
 * version 14.0 a check for 13.5 passes and 14.1 fails.
 */
#include "fake/FakeSystemInfo.hpp"

namespace platform::fake {

void FakeSystemInfo::setVersion(int major, int minor) {
    std::lock_guard lock(mutex_);
    version_ = {major, minor};
}

bool FakeSystemInfo::isOperatingSystemAtLeast(int major, int minor) {
    std::lock_guard lock(mutex_);
    checks_.emplace_back(major, minor);
    return version_ >= std::pair{major, minor};
}

std::vector<std::pair<int, int>> FakeSystemInfo::checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
}

}  // namespace platform::fake
