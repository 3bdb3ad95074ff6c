#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>

namespace platform {

// Thrown by an operation whose task was cancelled.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The operation was cancelled") {}
};

// Throws CancellationError when the task has been cancelled.
void checkCancellation(std::stop_token token);

// Sleeps for `duration`; wakes within a few milliseconds of cancellation and
// then throws CancellationError.
void sleepFor(std::chrono::nanoseconds duration, std::stop_token token);

// An unstructured task: the body runs at once on a thread of its own and gets
// the task's stop token. Dropping the handle neither cancels nor waits for the
// body (it keeps alive what it captured); value() waits and returns the
// result or rethrows the body's error. The body and its captures are released
// before the result is published, so nothing it held outlives value().
template <class T>
class Task {
public:
    template <class Body>
    explicit Task(Body body) : stop_(std::make_shared<std::stop_source>()) {
        auto promise = std::make_shared<std::promise<T>>();
        result_ = promise->get_future().share();
        std::thread([body = std::optional<Body>(std::move(body)), promise, stop = stop_]() mutable {
            std::exception_ptr failure;
            if constexpr (std::is_void_v<T>) {
                try {
                    (*body)(stop->get_token());
                } catch (...) {
                    failure = std::current_exception();
                }
                body.reset();
                failure ? promise->set_exception(failure) : promise->set_value();
            } else {
                std::optional<T> value;
                try {
                    value.emplace((*body)(stop->get_token()));
                } catch (...) {
                    failure = std::current_exception();
                }
                body.reset();
                failure ? promise->set_exception(failure) : promise->set_value(std::move(*value));
            }
        }).detach();
    }

    void cancel() { stop_->request_stop(); }
    bool isCancelled() const { return stop_->stop_requested(); }
    T value() const { return result_.get(); }
    bool isFinished() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

private:
    std::shared_ptr<std::stop_source> stop_;
    std::shared_future<T> result_;
};

// Starts a task whose handle nobody keeps.
template <class Body>
void detachTask(Body body) {
    Task<void> task(std::move(body));
}

}  // namespace platform
