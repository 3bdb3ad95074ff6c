#pragma once

#include <exception>
#include <string>

namespace platform {

// An error reported by a platform service: a domain, a code and the text the
// user sees. The logic tells errors apart by domain and code only.
struct PlatformError {
    std::string domain;
    long code = 0;
    std::string localizedDescription;
};

// A platform error thrown across a call that fails.
class PlatformException : public std::exception {
public:
    explicit PlatformException(PlatformError error) : error_(std::move(error)) {}
    const PlatformError& error() const noexcept { return error_; }
    const char* what() const noexcept override { return error_.localizedDescription.c_str(); }

private:
    PlatformError error_;
};

}  // namespace platform
