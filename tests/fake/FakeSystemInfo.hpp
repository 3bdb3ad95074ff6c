#pragma once

#include "platform/SystemInfo.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace platform::fake {

// The operating-system version: 14.0 unless set, so every check passes by
// default. Remembers every version asked about, in order.
class FakeSystemInfo final : public SystemInfo {
public:
    void setVersion(int major, int minor);
    bool isOperatingSystemAtLeast(int major, int minor) override;
    std::vector<std::pair<int, int>> checks() const;

private:
    mutable std::mutex mutex_;
    std::pair<int, int> version_{14, 0};
    std::vector<std::pair<int, int>> checks_;
};

}  // namespace platform::fake
