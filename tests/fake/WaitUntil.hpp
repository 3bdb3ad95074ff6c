#pragma once

#include "platform/DispatchQueue.hpp"

#include <chrono>
#include <functional>
#include <future>

namespace platform::fake {

// Long enough for a loaded sanitizer run; only a broken test ever waits it out.
inline constexpr std::chrono::milliseconds kDefaultWait{10000};

// Polls `condition` until it holds or `timeout` passes; returns its last value.
// For state that other threads change (logic tasks, queues the test cannot drain).
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kDefaultWait);

// Queues `work` on `queue`; the future becomes ready once it has returned and
// carries what it threw.
std::future<void> postTracked(DispatchQueue& queue, std::function<void()> work);

// Waits for work queued by postTracked and rethrows its error. Throws
// std::runtime_error when it has not returned in time, so a stuck queue fails
// the test instead of hanging it.
void awaitTracked(std::future<void>& done, std::chrono::milliseconds timeout = kDefaultWait);

// Runs `work` on `queue` and waits for it. Never call it from `queue` itself.
void runOnQueueAndWait(DispatchQueue& queue, std::function<void()> work);

}  // namespace platform::fake
