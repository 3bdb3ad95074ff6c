#pragma once

#include <memory>
#include <string>

namespace platform {

// The system log channel; the programs write error-level messages only.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void error(const std::string& message) = 0;
};

using LoggerPtr = std::shared_ptr<Logger>;

}  // namespace platform
