#pragma once

namespace platform {

// Operating-system version checks.
class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    virtual bool isOperatingSystemAtLeast(int major, int minor) = 0;
};

}  // namespace platform
