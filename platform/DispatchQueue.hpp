#pragma once

#include <functional>
#include <string>

namespace platform {

// Somewhere to run work later: a serial queue, the global concurrent queue or
// the main queue. Listener registrations are matched by queue identity.
class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;
    virtual void async(std::function<void()> work) = 0;
    virtual const std::string& label() const = 0;
};

// The process-wide concurrent queue of user-initiated quality: a small pool of
// threads that runs listener blocks.
DispatchQueue& globalUserInitiatedQueue();

}  // namespace platform
