/*
 * Exercises Task and its free helpers by building tasks from bodies that take a stop_token, then
 * checking through value(), cancel(), isCancelled() and isFinished() how results, exceptions and
 * cancellation travel between the body's thread and the caller. Promises and futures hold each
 * body at a known point, so that cancellation or registration happens in a fixed order rather than
 * by timing. kPatience bounds each such wait, so a body that never arrives fails the test instead
 * of hanging it. checkCancellation, sleepFor and detachTask are checked alongside, both inside
 * tasks and on their own tokens.
 */
#include "platform/Task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Bound on each wait for the body's thread; a body that never reaches the awaited point fails the
// assertion after this long.
constexpr auto kPatience = 10s;

TEST(Task, PassesValuesAndErrorsThrough) {
    Task<std::string> text([](std::stop_token) { return std::string("granted"); });
    EXPECT_EQ(text.value(), "granted");
    EXPECT_EQ(text.value(), "granted");  // awaiting again gives the same result
    EXPECT_TRUE(text.isFinished());

    std::atomic<bool> ran{false};
    Task<void> done([&](std::stop_token) { ran = true; });
    done.value();
    EXPECT_TRUE(ran);

    // The explicit int return type is needed because a lambda whose only statement is a throw
    // would otherwise deduce void.
    Task<int> failing([](std::stop_token) -> int { throw std::runtime_error("Socket path is too long"); });
    try {
        failing.value();
        // Reached only if value() returned normally; the catch then checks that the body's own
        // exception type and message reach the caller unchanged.
        FAIL() << "value() swallowed the error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Socket path is too long");
    }
    Task<void> cancelled([](std::stop_token) { throw CancellationError(); });
    EXPECT_THROW(cancelled.value(), CancellationError);
}

TEST(Task, BodyRunsAtOnceOnItsOwnThreadAndSeesCancellation) {
    const auto caller = std::this_thread::get_id();
    std::promise<std::thread::id> started;
    Task<int> task([&](std::stop_token token) {
        // Reporting the body's thread id lets the test check, against caller, that the body does
        // not run inline on the constructing thread.
        started.set_value(std::this_thread::get_id());
        int rounds = 0;
        // The loop ends only once cancel() requests a stop, so the round count depends on timing
        // and only its sign is checked.
        while (!token.stop_requested()) {
            std::this_thread::sleep_for(1ms);
            ++rounds;
        }
        return rounds;
    });
    auto startedOn = started.get_future();
    // ASSERT rather than EXPECT, because calling get() on a future that timed out would block the
    // test forever.
    ASSERT_EQ(startedOn.wait_for(kPatience), std::future_status::ready);
    EXPECT_NE(startedOn.get(), caller);
    EXPECT_FALSE(task.isCancelled());
    EXPECT_FALSE(task.isFinished());

    // isCancelled() must be true as soon as cancel() returns, while value() still waits for the
    // loop to notice the request and return.
    task.cancel();
    EXPECT_TRUE(task.isCancelled());
    EXPECT_GE(task.value(), 0);
    EXPECT_TRUE(task.isFinished());
}

// Dropping the handle neither cancels nor waits; the body keeps what it captured.
TEST(Task, DroppedHandleNeitherCancelsNorWaits) {
    auto resource = std::make_shared<int>(3);
    std::weak_ptr<int> watch = resource;
    std::promise<void> release;
    std::promise<bool> stopSeen;
    // After the move the body's capture holds the only owner of resource, so watch not expiring
    // shows the body outlives the dropped handle; the gate keeps it waiting until release is set,
    // and stopSeen reports a stop request or a changed value.
    detachTask([resource = std::move(resource), gate = release.get_future().share(), &stopSeen](std::stop_token token) {
        gate.wait();
        stopSeen.set_value(token.stop_requested() || *resource != 3);
    });
    EXPECT_FALSE(watch.expired());
    release.set_value();
    auto seen = stopSeen.get_future();
    ASSERT_EQ(seen.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(seen.get());
}

// What the body captured is released by the time value() returns.
TEST(Task, CapturesAreReleasedBeforeTheResultIsAwaited) {
    // Repeated so that an ordering in which the captures outlive value() only occasionally still
    // has many chances to show up.
    for (int round = 0; round < 200; ++round) {
        auto resource = std::make_shared<int>(round);
        std::weak_ptr<int> watch = resource;
        Task<int> task([resource = std::move(resource)](std::stop_token) { return *resource; });
        EXPECT_EQ(task.value(), round);
        ASSERT_TRUE(watch.expired()) << "round " << round;
    }
}

TEST(Task, CheckCancellationThrowsOnlyOnceCancelled) {
    std::stop_source source;
    EXPECT_NO_THROW(checkCancellation(source.get_token()));
    source.request_stop();
    EXPECT_THROW(checkCancellation(source.get_token()), CancellationError);
}

// A cancelled sleep wakes within moments, whatever was left of it, and throws.
TEST(Task, SleepWakesOnCancellationAndThrows) {
    // The finite case and nanoseconds::max() both have to wake on cancel and throw; the second
    // stands for a sleep with no practical end.
    for (auto duration : {std::chrono::nanoseconds(10s), std::chrono::nanoseconds::max()}) {
        std::promise<void> sleeping;
        Task<void> task([&](std::stop_token token) {
            sleeping.set_value();
            sleepFor(duration, token);
        });
        sleeping.get_future().wait();
        // Gives the body time to enter sleepFor after signalling, so cancel() most likely lands
        // during the sleep rather than before it.
        std::this_thread::sleep_for(20ms);
        const auto cancelledAt = Clock::now();
        task.cancel();
        EXPECT_THROW(task.value(), CancellationError);
        // Five seconds is well under the ten-second sleep, so a sleep that ran its course instead
        // of waking fails here.
        EXPECT_LT(Clock::now() - cancelledAt, 5s) << "sleep of " << duration.count() << " ns did not wake";
    }

    // With the stop already requested, sleepFor must throw rather than sleep.
    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_THROW(sleepFor(10s, cancelled.get_token()), CancellationError);
}

TEST(Task, SleepWithoutCancellationLastsItsDuration) {
    std::stop_source source;
    const auto start = Clock::now();
    EXPECT_NO_THROW(sleepFor(50ms, source.get_token()));
    EXPECT_GE(Clock::now() - start, 50ms);
    // A negative duration returns at once without throwing.
    EXPECT_NO_THROW(sleepFor(-5s, source.get_token()));
}

// A cancellation handler registered after the task was cancelled runs at once,
// on the registering thread, before the registration returns.
TEST(Task, CancellationHandlerRegisteredLateRunsAtOnce) {
    std::promise<void> cancelled;
    auto cancelledFuture = cancelled.get_future().share();
    Task<bool> task([cancelledFuture](std::stop_token token) {
        cancelledFuture.wait();
        bool ran = false;
        const auto registering = std::this_thread::get_id();
        std::thread::id ranOn;
        std::stop_callback handler(token, [&] {
            ran = true;
            ranOn = std::this_thread::get_id();
        });
        return ran && ranOn == registering;
    });
    // cancel() happens before the promise is set, so the body registers its handler on a token
    // already stopped; std::stop_callback then runs it inside its constructor on that thread.
    task.cancel();
    cancelled.set_value();
    EXPECT_TRUE(task.value());
}

// A handler registered before cancellation runs when cancel() is called.
TEST(Task, CancellationHandlerRunsOnCancel) {
    std::promise<void> registered;
    std::promise<void> handlerRan;
    // The handler is registered before registered is set, so cancel() below always finds it in
    // place; sleepFor then throws CancellationError, which value() passes on.
    Task<void> task([&](std::stop_token token) {
        std::stop_callback handler(token, [&] { handlerRan.set_value(); });
        registered.set_value();
        sleepFor(10s, token);
    });
    registered.get_future().wait();
    task.cancel();
    EXPECT_EQ(handlerRan.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_THROW(task.value(), CancellationError);
}

}  // namespace
