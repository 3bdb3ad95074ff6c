#include "platform/linux/SyslogLogger.hpp"

#include <mutex>
#include <syslog.h>

namespace platform::linux_audio {

SyslogLogger::SyslogLogger(std::string ident, std::string category)
    : ident_(std::move(ident)), category_(std::move(category)) {
    // openlog keeps the pointer: the ident must live as long as the process.
    static std::once_flag opened;
    std::call_once(opened, [this] {
        static const std::string ident = ident_;
        openlog(ident.c_str(), LOG_PID, LOG_USER);
    });
}

void SyslogLogger::error(const std::string& message) { syslog(LOG_ERR, "[%s] %s", category_.c_str(), message.c_str()); }

}  // namespace platform::linux_audio
