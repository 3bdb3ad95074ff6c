#pragma once

#include "platform/DispatchQueue.hpp"

#include <functional>

namespace platform {

// The queue that the main thread services while a program's body runs on a
// task of its own.
DispatchQueue& mainQueue();

// Starts `body` on a task, services the main queue on the calling (main)
// thread until the body has returned, and returns the body's result.
int runWithMainQueue(const std::function<int()>& body);

}  // namespace platform
