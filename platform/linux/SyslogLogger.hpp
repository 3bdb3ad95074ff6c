#pragma once

#include "platform/Logger.hpp"

#include <string>

namespace platform::linux_audio {

// Error-level messages to syslog(3) under the program's name; the category
// prefixes each message.
class SyslogLogger final : public Logger {
public:
    SyslogLogger(std::string ident, std::string category);
    void error(const std::string& message) override;

private:
    std::string ident_;
    std::string category_;
};

}  // namespace platform::linux_audio
