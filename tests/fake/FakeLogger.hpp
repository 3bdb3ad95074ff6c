#pragma once

#include "platform/Logger.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace platform::fake {

// The system-log channel. Keeps every message in order, and the subsystem and
// category of every channel the program asked for (FakePlatform's makeLogger
// hands out this one logger each time).
class FakeLogger final : public Logger {
public:
    struct Channel {
        std::string subsystem;
        std::string category;
        bool operator==(const Channel&) const = default;
    };

    void error(const std::string& message) override;

    std::vector<std::string> messages() const;
    std::vector<Channel> channelsMade() const;
    void recordChannel(const std::string& subsystem, const std::string& category);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::vector<Channel> channels_;
};

}  // namespace platform::fake
