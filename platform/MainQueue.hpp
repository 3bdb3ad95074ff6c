#pragma once

#include "platform/DispatchQueue.hpp"

#include <functional>

namespace platform {

// The queue that the main thread services while a program's body runs on a
// thread of its own.
DispatchQueue& mainQueue();

// Starts `body` on a thread of its own, services the main queue on the calling
// (main) thread until the body has returned, and returns its result or
// rethrows its error.
int runWithMainQueue(const std::function<int()>& body);

}  // namespace platform
