/*
 * Runs one libpulse threaded main loop and context per connection, reconnects in the background
 * after a failure, and turns libpulse's callbacks into blocking calls with time limits. State
 * keeps two kinds of fields: those guarded by the main-loop lock (context, phase, retry timer) and
 * those guarded by its own mutex (ready, attempt count, generation, last error) that waiting
 * callers read. Context state callbacks drive the cycle: connect, then becameReady or
 * attemptFailed, then scheduleRetry, onRetry and kick back to connect. runOperation waits until
 * ready, issues an operation under the main-loop lock, then waits on a Completion outside every
 * lock and cancels the operation if it is still running. Subscription events and connection up or
 * down are posted to a serial event queue and dispatched to listeners kept in a shared registry.
 */
#include "platform/linux/PulseConnection.hpp"

#include "platform/SerialQueue.hpp"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::linux_audio {

namespace {

using Clock = std::chrono::steady_clock;

// Background reconnection pace while the server is away; a caller that needs
// the server does not wait for it but tries at once.
constexpr pa_usec_t kRetryInterval = 500 * PA_USEC_PER_MSEC;

// The same eight facilities that facilityOf maps, so every subscribed event can be posted.
constexpr pa_subscription_mask_t kSubscriptionMask = static_cast<pa_subscription_mask_t>(
    PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
    PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SERVER |
    PA_SUBSCRIPTION_MASK_MODULE | PA_SUBSCRIPTION_MASK_CARD);

// glibc's short name of the running program; an empty or null name falls back to "platform".
std::string defaultClientName() {
    const char* name = program_invocation_short_name;
    return name != nullptr && *name != '\0' ? name : "platform";
}

// 2000 ms gives "2 s"; 1500 ms is not whole seconds and gives "1500 ms".
std::string secondsText(std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    if (ms % 1000 == 0) {
        return std::to_string(ms / 1000) + " s";
    }
    return std::to_string(ms) + " ms";
}

// Masks off the event-type bits; a facility not listed gives nothing, and onSubscription then
// posts no event.
std::optional<ServerFacility> facilityOf(pa_subscription_event_type_t type) {
    switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
        case PA_SUBSCRIPTION_EVENT_SINK:
            return ServerFacility::sink;
        case PA_SUBSCRIPTION_EVENT_SOURCE:
            return ServerFacility::source;
        case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
            return ServerFacility::sinkInput;
        case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
            return ServerFacility::sourceOutput;
        case PA_SUBSCRIPTION_EVENT_CLIENT:
            return ServerFacility::client;
        case PA_SUBSCRIPTION_EVENT_SERVER:
            return ServerFacility::server;
        case PA_SUBSCRIPTION_EVENT_MODULE:
            return ServerFacility::module;
        case PA_SUBSCRIPTION_EVENT_CARD:
            return ServerFacility::card;
        default:
            return std::nullopt;
    }
}

// Every event type other than new or remove, that is a change, maps to `changed`.
ServerChange changeOf(pa_subscription_event_type_t type) {
    switch (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
        case PA_SUBSCRIPTION_EVENT_NEW:
            return ServerChange::added;
        case PA_SUBSCRIPTION_EVENT_REMOVE:
            return ServerChange::removed;
        default:
            return ServerChange::changed;
    }
}

// A null list gives an empty map; pa_proplist_iterate needs its state to start null, and the
// const_cast only satisfies its non-const parameter.
Properties copyProperties(const pa_proplist* list) {
    Properties properties;
    if (list == nullptr) {
        return properties;
    }
    void* state = nullptr;
    while (const char* key = pa_proplist_iterate(const_cast<pa_proplist*>(list), &state)) {
        // Binary values have no text form; nobody here needs them.
        if (const char* value = pa_proplist_gets(list, key)) {
            properties.emplace(key, value);
        }
    }
    return properties;
}

// Keeps std::string from being built from a null pointer that libpulse may leave in a record.
std::string text(const char* value) { return value != nullptr ? value : ""; }

// The waiting side of runOperation(); libpulse calls back with the main loop
// locked, so once the waiter holds that lock no call is in flight.
class Completion final : public OperationDone {
public:
    void finish() override { settle(0); }
    // A failure reported with code 0 becomes PA_ERR_UNKNOWN, so it never reads as success.
    void fail(int code) override { settle(code != 0 ? code : PA_ERR_UNKNOWN); }

    // The error code, 0 for success, nothing when the deadline passed first.
    std::optional<int> waitUntil(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and a settle that came before the wait began.
        if (!changed_.wait_until(lock, deadline, [this] { return settled_; })) {
            return std::nullopt;
        }
        return code_;
    }

    // Only cancellation is handled here; a finished operation is settled by its result callback
    // instead.
    static void onOperationState(pa_operation* operation, void* userdata) {
        // The context went away (or we cancelled): the result callback never comes.
        if (pa_operation_get_state(operation) == PA_OPERATION_CANCELLED) {
            static_cast<Completion*>(userdata)->fail(PA_ERR_CONNECTIONTERMINATED);
        }
    }

private:
    void settle(int code) {
        {
            std::lock_guard lock(mutex_);
            // The first outcome wins: a later cancel or a fail after finish (or the reverse) is
            // ignored, so the waiter sees one stable code.
            if (settled_) {
                return;
            }
            settled_ = true;
            code_ = code;
        }
        // Notified after releasing the mutex, so the woken waiter does not block on it at once.
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool settled_ = false;
    int code_ = 0;
};

// Listeners outlive the connection's state while queued events still name them.
struct ListenerRegistry {
    std::mutex mutex;
    ListenerId nextId = 1;
    // Held by shared_ptr so the copy taken by dispatch keeps a listener's callable alive even if
    // it is removed while running.
    std::map<ListenerId, std::shared_ptr<const ServerEventListener>> listeners;

    // On the event thread.
    void dispatch(const ServerEvent& event) {
        // Snapshots under the lock and calls without it, so a listener may add or remove listeners
        // without deadlocking.
        std::vector<std::pair<ListenerId, std::shared_ptr<const ServerEventListener>>> current;
        {
            std::lock_guard lock(mutex);
            current.assign(listeners.begin(), listeners.end());
        }
        for (const auto& [id, listener] : current) {
            {
                // A listener removed by an earlier one in this round is not called.
                std::lock_guard lock(mutex);
                if (!listeners.contains(id)) {
                    continue;
                }
            }
            (*listener)(event);
        }
    }
};

}  // namespace

// Shared state of one connection; the main-loop fields are touched only with the loop locked or on
// its thread.
struct PulseConnection::State {
    State(std::string serverName, std::string name)
        : server(std::move(serverName)), clientName(name.empty() ? defaultClientName() : std::move(name)) {}

    const std::string server;
    const std::string clientName;

    std::once_flag startOnce;
    pa_threaded_mainloop* mainLoop = nullptr;  // set once, by start()
    pa_mainloop_api* api = nullptr;

    // Guarded by the main-loop lock.
    enum class Phase { connecting, ready, dead };
    pa_context* context = nullptr;
    Phase phase = Phase::dead;
    pa_time_event* retryEvent = nullptr;
    bool shuttingDown = false;

    // Guarded by `mutex`; taken inside callbacks, so never hold it while taking
    // the main-loop lock.
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    // Counts every ended attempt, success or failure; a waiter compares it with the count it saw
    // to know an attempt ended during its wait.
    std::uint64_t attemptsFinished = 0;
    // Counts only successful connections, so a change tells a stream that its context has gone.
    std::uint64_t generation = 0;
    std::optional<PulseError> lastError;
    // A wait that ran out while this attempt (counted by attemptsFinished) was
    // under way: until the attempt ends, later waits fail at once with it, so a
    // server that never answers costs one time limit, not one per step.
    struct Unanswered {
        std::uint64_t attempt = 0;
        PulseError error;
    };
    std::optional<Unanswered> unanswered;

    // Posted tasks hold their own reference, so a dispatch still has the registry while State is
    // being destroyed.
    const std::shared_ptr<ListenerRegistry> registry = std::make_shared<ListenerRegistry>();
    // Declared last: destroyed first, running what is queued.
    std::unique_ptr<SerialQueue> events = std::make_unique<SerialQueue>("PulseConnection.Events");

    // If creating or starting the loop throws, std::call_once leaves the flag unset and the next
    // call tries again.
    void start() {
        std::call_once(startOnce, [this] {
            mainLoop = pa_threaded_mainloop_new();
            if (mainLoop == nullptr) {
                throw std::runtime_error("Cannot create the sound-server main loop");
            }
            api = pa_threaded_mainloop_get_api(mainLoop);
            pa_threaded_mainloop_set_name(mainLoop, "pulse-mainloop");
            if (pa_threaded_mainloop_start(mainLoop) < 0) {
                pa_threaded_mainloop_free(mainLoop);
                mainLoop = nullptr;
                throw std::runtime_error("Cannot start the sound-server main loop");
            }
            // connect() and its callbacks require the loop locked, since the loop thread is
            // already running.
            pa_threaded_mainloop_lock(mainLoop);
            connect();
            pa_threaded_mainloop_unlock(mainLoop);
        });
    }

    // False before start(), when there is no loop thread yet.
    bool inServerThread() const { return mainLoop != nullptr && pa_threaded_mainloop_in_thread(mainLoop) != 0; }

    // Main loop locked from here on.

    void connect() {
        // A pending retry timer is freed first so a timer started for the old attempt cannot fire
        // into the new one.
        if (retryEvent != nullptr) {
            api->time_free(retryEvent);
            retryEvent = nullptr;
        }
        dropContext();
        {
            std::lock_guard lock(mutex);
            ready = false;
        }
        phase = Phase::connecting;
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, clientName.c_str());
        // The context copies the property list, so it is freed right after.
        context = pa_context_new_with_proplist(api, clientName.c_str(), properties);
        pa_proplist_free(properties);
        if (context == nullptr) {
            attemptFailed(PA_ERR_INTERNAL);
            return;
        }
        pa_context_set_state_callback(context, &State::onContextState, this);
        pa_context_set_subscribe_callback(context, &State::onSubscription, this);
        // A null server string lets libpulse pick the environment's server; NOAUTOSPAWN keeps it
        // from starting a daemon.
        if (pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) <
            0) {
            // A synchronous refusal ends the attempt here; phase is already connecting, so it is
            // counted once.
            attemptFailed(pa_context_errno(context));
        }
    }

    void dropContext() {
        if (context == nullptr) {
            return;
        }
        // Callbacks are cleared before disconnecting so the context's own termination does not
        // reach attemptFailed and count as a failed attempt.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        // Streams made on it hold their own reference and fail with it.
        pa_context_unref(context);
        context = nullptr;
        phase = Phase::dead;
    }

    // Ends the current attempt (or the ready connection), once.
    void attemptFailed(int code) {
        // Guards against counting twice, as when a FAILED state follows a refused connect or
        // TERMINATED follows FAILED.
        if (phase == Phase::dead) {
            return;
        }
        const bool wasReady = phase == Phase::ready;
        phase = Phase::dead;
        PulseError error = describeFailure(code, wasReady);
        {
            std::lock_guard lock(mutex);
            ready = false;
            lastError = std::move(error);
            ++attemptsFinished;
        }
        changed.notify_all();
        if (wasReady) {
            // Listeners hear `removed` only when a ready connection is lost, not for each failed
            // attempt.
            post({ServerFacility::connection, ServerChange::removed, PA_INVALID_INDEX});
        }
        scheduleRetry();
    }

    PulseError describeFailure(int code, bool wasReady) const {
        // A failure with no errno is reported as a terminated connection.
        if (code == 0) {
            code = PA_ERR_CONNECTIONTERMINATED;
        }
        PulseError error{code, {}};
        const std::string reason = pa_strerror(code);
        // A refused client, a lost ready connection, and an unreachable server get distinct texts,
        // e.g. "Cannot reach the sound server at X: reason" when a server string was given.
        if (error.accessRefused()) {
            error.text = "The sound server refused access to this program: " + reason;
        } else if (wasReady) {
            error.text = "Lost the connection to the sound server: " + reason;
        } else {
            error.text = "Cannot reach the sound server" + (server.empty() ? "" : " at " + server) + ": " + reason;
        }
        return error;
    }

    // On the monotonic clock, so a step of the wall clock neither hurries nor
    // stalls it. Without a context (it could not even be made) the next caller
    // that needs the server starts the attempt.
    void scheduleRetry() {
        // At most one timer at a time; none while shutting down or without a context, whose rttime
        // call the timer needs.
        if (shuttingDown || retryEvent != nullptr || context == nullptr) {
            return;
        }
        retryEvent = pa_context_rttime_new(context, pa_rtclock_now() + kRetryInterval, &State::onRetry, this);
    }

    void becameReady() {
        phase = Phase::ready;
        // The subscription is not waited for; dropping our reference leaves the operation running.
        if (pa_operation* operation = pa_context_subscribe(context, kSubscriptionMask, nullptr, nullptr)) {
            pa_operation_unref(operation);
        }
        {
            std::lock_guard lock(mutex);
            ready = true;
            lastError.reset();
            ++attemptsFinished;
            // Both counters move together: waiters wake on attemptsFinished, streams compare
            // generation.
            ++generation;
        }
        changed.notify_all();
        // The server handles the subscription before any query a listener sends next.
        post({ServerFacility::connection, ServerChange::added, PA_INVALID_INDEX});
    }

    // Starts an attempt now unless one is under way or the connection is up.
    void kick() {
        // A connecting or ready phase means another attempt would only replace a live context.
        if (phase == Phase::dead && !shuttingDown) {
            connect();
        }
    }

    void post(ServerEvent event) {
        // Capturing the registry by value keeps the task valid even after State is gone.
        events->async([registry = registry, event] { registry->dispatch(event); });
    }

    static void onContextState(pa_context* context, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        // Ignores late callbacks from a context already replaced by connect().
        if (context != self->context) {
            return;
        }
        switch (pa_context_get_state(context)) {
            case PA_CONTEXT_READY:
                self->becameReady();
                break;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                self->attemptFailed(pa_context_errno(context));
                break;
            default:
                break;
        }
    }

    static void onSubscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
        if (auto facility = facilityOf(type)) {
            // Events of facilities outside the mapping are dropped.
            static_cast<State*>(userdata)->post({*facility, changeOf(type), index});
        }
    }

    static void onRetry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        // The timer fires once; it is freed and cleared here so scheduleRetry can arm a new one.
        api->time_free(event);
        self->retryEvent = nullptr;
        self->kick();
    }
};

std::shared_ptr<PulseConnection> PulseConnection::shared() {
    // The weak_ptr lets the process connection end with its last holder; the mutex makes
    // concurrent first callers share one.
    static std::mutex mutex;
    static std::weak_ptr<PulseConnection> current;
    std::lock_guard lock(mutex);
    auto connection = current.lock();
    if (!connection) {
        connection = make();
        current = connection;
    }
    return connection;
}

std::shared_ptr<PulseConnection> PulseConnection::make(std::string server, std::string clientName) {
    // The constructor is private, so std::make_shared cannot reach it.
    return std::shared_ptr<PulseConnection>(new PulseConnection(std::move(server), std::move(clientName)));
}

PulseConnection::PulseConnection(std::string server, std::string clientName)
    : state_(std::make_unique<State>(std::move(server), std::move(clientName))) {}

PulseConnection::~PulseConnection() {
    State& state = *state_;
    if (state.mainLoop != nullptr) {
        pa_threaded_mainloop_lock(state.mainLoop);
        // Set under the lock so no callback running after this schedules a retry or reconnects.
        state.shuttingDown = true;
        if (state.retryEvent != nullptr) {
            state.api->time_free(state.retryEvent);
            state.retryEvent = nullptr;
        }
        state.dropContext();
        pa_threaded_mainloop_unlock(state.mainLoop);
        // Stopping joins the loop thread, so it comes after unlocking.
        pa_threaded_mainloop_stop(state.mainLoop);
        pa_threaded_mainloop_free(state.mainLoop);
        state.mainLoop = nullptr;
    }
    // The queue itself is destroyed after this body, when state_ goes; only when called on its own
    // thread is it moved away.
    if (state.events->isCurrent()) {
        // Released from a listener: the event thread cannot join itself, so
        // another thread does once the current call has returned.
        std::thread([events = std::move(state.events)] {}).detach();
    }
}

std::optional<PulseError> PulseConnection::waitUntilReady(std::chrono::milliseconds timeout) {
    State& state = *state_;
    // Started first: another thread may be setting the main loop up, and the
    // check below reads it.
    state.start();
    // Waiting here would block the very thread that must deliver the result.
    if (state.inServerThread()) {
        return PulseError{PA_ERR_BADSTATE, "Cannot wait for the sound server on its own thread"};
    }
    const auto deadline = Clock::now() + timeout;
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(state.mutex);
        if (state.ready) {
            return std::nullopt;
        }
        seen = state.attemptsFinished;
        // Example: a wait times out during attempt 3 and records {3, error}; the next wait sees
        // attemptsFinished still 3 and fails at once; once it becomes 4 waits resume.
        if (state.unanswered && state.unanswered->attempt == seen) {
            return state.unanswered->error;
        }
    }
    // kick() is called without state.mutex held, since callbacks take that mutex while the loop is
    // locked.
    pa_threaded_mainloop_lock(state.mainLoop);
    state.kick();
    pa_threaded_mainloop_unlock(state.mainLoop);

    std::unique_lock lock(state.mutex);
    // Ends on readiness, on any attempt ending (success or failure), or at the deadline.
    state.changed.wait_until(lock, deadline, [&] { return state.ready || state.attemptsFinished > seen; });
    if (state.ready) {
        return std::nullopt;
    }
    // An attempt that ended without readiness gives its own error rather than a timeout.
    if (state.attemptsFinished > seen && state.lastError) {
        return state.lastError;
    }
    PulseError error{PA_ERR_TIMEOUT, "The sound server did not answer within " + secondsText(timeout)};
    if (state.lastError) {
        error.text += " (last attempt: " + state.lastError->text + ")";
    }
    // Recorded only when no attempt ended during the wait, i.e. the server never answered this
    // attempt.
    if (state.attemptsFinished == seen) {
        state.unanswered = State::Unanswered{seen, error};
    }
    return error;
}

PulseResult<std::monostate> PulseConnection::runOperation(
    const std::function<pa_operation*(pa_context*, OperationDone&)>& issue, std::chrono::milliseconds timeout) {
    State& state = *state_;
    // Taken before waiting for readiness, so both waits share one time limit.
    const auto deadline = Clock::now() + timeout;
    if (auto error = waitUntilReady(timeout)) {
        return *error;
    }
    Completion completion;
    pa_operation* operation = nullptr;
    {
        MainLoopLock lock(*this);
        pa_context* context = lock.context();
        // Null while reconnecting, even though readiness was seen a moment earlier.
        if (context == nullptr) {
            return PulseError{PA_ERR_CONNECTIONTERMINATED, "Lost the connection to the sound server"};
        }
        operation = issue(context, completion);
        if (operation == nullptr) {
            // The MainLoopLock scope unlocks on these early returns; no callback was set, so
            // `completion` is never touched.
            return contextError(context, "The sound server refused the request");
        }
        pa_operation_set_state_callback(operation, &Completion::onOperationState, &completion);
    }
    // Waits outside the main-loop lock so the server's thread can run the result callback.
    const std::optional<int> code = completion.waitUntil(deadline);
    pa_threaded_mainloop_lock(state.mainLoop);
    // Cleared before cancelling, and with the loop locked, so no callback reaches `completion`
    // after it goes out of scope.
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        pa_operation_cancel(operation);
    }
    pa_operation_unref(operation);
    pa_threaded_mainloop_unlock(state.mainLoop);

    if (!code) {
        return PulseError{PA_ERR_TIMEOUT, "The sound server did not answer within " + secondsText(timeout)};
    }
    // Produced by onOperationState when the context went away mid-operation.
    if (*code == PA_ERR_CONNECTIONTERMINATED) {
        return PulseError{*code, "Lost the connection to the sound server"};
    }
    if (*code != 0) {
        return PulseError{*code, std::string("The sound server could not answer: ") + pa_strerror(*code)};
    }
    return std::monostate{};
}

namespace {

// Runs one *_info_list query and copies each record with `copy`.
template <class Record, class Info, class Start>
PulseResult<std::vector<Record>> listQuery(PulseConnection& connection, std::chrono::milliseconds timeout, Start start,
                                           Record (*copy)(const Info&)) {
    // `done` exists only inside runOperation, so it is filled in by the issue lambda before the
    // operation starts.
    struct Holder {
        std::vector<Record> records;
        Record (*copy)(const Info&);
        OperationDone* done;
    } holder{{}, copy, nullptr};
    // libpulse calls once per record with eol 0, then once with eol 1 (or negative on error);
    // three sinks mean three copies, then finish().
    auto callback = [](pa_context* context, const Info* info, int eol, void* userdata) {
        auto* self = static_cast<Holder*>(userdata);
        if (eol < 0) {
            self->done->fail(pa_context_errno(context));
        } else if (eol > 0) {
            self->done->finish();
        } else if (info != nullptr) {
            // On the server's thread nothing may throw: a copy that fails fails the query.
            try {
                self->records.push_back(self->copy(*info));
            } catch (...) {
                self->done->fail(PA_ERR_INTERNAL);
            }
        }
    };
    auto result = connection.runOperation(
        [&](pa_context* context, OperationDone& done) {
            holder.done = &done;
            // The unary plus turns the captureless lambda into the plain function pointer libpulse
            // expects.
            return start(context, +callback, &holder);
        },
        timeout);
    if (!result) {
        return result.error();
    }
    // Reached only on success; after a failure holder.records may be partial and is discarded.
    return std::move(holder.records);
}

// Fields follow SourceInfo's declaration order; null names become empty strings.
SourceInfo copySource(const pa_source_info& info) {
    return {info.index,
            text(info.name),
            text(info.description),
            info.monitor_of_sink,
            info.sample_spec.rate,
            info.sample_spec.channels,
            copyProperties(info.proplist)};
}

// isRunning is true only in the running state; idle and suspended sinks read false.
SinkInfo copySink(const pa_sink_info& info) {
    return {info.index,
            text(info.name),
            text(info.description),
            info.monitor_source,
            text(info.monitor_source_name),
            info.sample_spec.rate,
            info.sample_spec.channels,
            info.state == PA_SINK_RUNNING,
            copyProperties(info.proplist)};
}

// Any nonzero corked flag counts as corked.
SourceOutputInfo copySourceOutput(const pa_source_output_info& info) {
    return {info.index, text(info.name), info.client, info.source, info.corked != 0, copyProperties(info.proplist)};
}

ClientInfo copyClient(const pa_client_info& info) {
    return {info.index, text(info.name), copyProperties(info.proplist)};
}

}  // namespace

PulseResult<ServerInfo> PulseConnection::serverInfo(std::chrono::milliseconds timeout) {
    struct Holder {
        ServerInfo info;
        OperationDone* done;
    } holder{{}, nullptr};
    auto result = runOperation(
        [&](pa_context* context, OperationDone& done) {
            holder.done = &done;
            return pa_context_get_server_info(
                context,
                [](pa_context*, const pa_server_info* info, void* userdata) {
                    auto* self = static_cast<Holder*>(userdata);
                    try {
                        // A null info still finishes, leaving the empty ServerInfo.
                        if (info != nullptr) {
                            self->info = {text(info->server_name), text(info->server_version),
                                          text(info->default_sink_name), text(info->default_source_name)};
                        }
                    } catch (...) {
                        self->done->fail(PA_ERR_INTERNAL);  // on the server's thread nothing may throw
                        return;
                    }
                    self->done->finish();
                },
                &holder);
        },
        timeout);
    if (!result) {
        return result.error();
    }
    return std::move(holder.info);
}

PulseResult<ServerInfo> PulseConnection::serverInfoOfNewClient(std::chrono::milliseconds timeout) {
    // The temporary connection ends at the end of this statement, disconnecting its own client.
    return make(state_->server, state_->clientName)->serverInfo(timeout);
}

PulseResult<std::vector<SourceInfo>> PulseConnection::sources(std::chrono::milliseconds timeout) {
    // The explicit template arguments let the libpulse list function and copy function deduce
    // together.
    return listQuery<SourceInfo, pa_source_info>(*this, timeout, pa_context_get_source_info_list, &copySource);
}

PulseResult<std::vector<SinkInfo>> PulseConnection::sinks(std::chrono::milliseconds timeout) {
    return listQuery<SinkInfo, pa_sink_info>(*this, timeout, pa_context_get_sink_info_list, &copySink);
}

PulseResult<std::vector<SourceOutputInfo>> PulseConnection::sourceOutputs(std::chrono::milliseconds timeout) {
    return listQuery<SourceOutputInfo, pa_source_output_info>(*this, timeout, pa_context_get_source_output_info_list,
                                                              &copySourceOutput);
}

PulseResult<std::vector<ClientInfo>> PulseConnection::clients(std::chrono::milliseconds timeout) {
    return listQuery<ClientInfo, pa_client_info>(*this, timeout, pa_context_get_client_info_list, &copyClient);
}

ListenerId PulseConnection::addEventListener(ServerEventListener listener) {
    State& state = *state_;
    ListenerId id = 0;
    {
        std::lock_guard lock(state.registry->mutex);
        id = state.registry->nextId++;
        // Registered before start(), so the `added` event of the first connection reaches it.
        state.registry->listeners.emplace(id, std::make_shared<const ServerEventListener>(std::move(listener)));
    }
    state.start();
    return id;
}

void PulseConnection::removeEventListener(ListenerId id) {
    State& state = *state_;
    {
        std::lock_guard lock(state.registry->mutex);
        state.registry->listeners.erase(id);
    }
    // On the event thread a sync would wait on itself; there the current call simply completes.
    if (!state.events->isCurrent()) {
        // A dispatch round under way may have picked the listener already.
        state.events->sync([] {});
    }
}

PulseError PulseConnection::contextError(pa_context* context, std::string_view what) {
    // Without a context the connection is taken as terminated; an errno of 0 becomes
    // PA_ERR_UNKNOWN.
    const int code = context != nullptr ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED;
    const int known = code != 0 ? code : PA_ERR_UNKNOWN;
    return {known, std::string(what) + ": " + pa_strerror(known)};
}

std::uint64_t PulseConnection::generation() const {
    std::lock_guard lock(state_->mutex);
    return state_->generation;
}

PulseConnection::MainLoopLock::MainLoopLock(PulseConnection& connection) : connection_(connection) {
    // start() sets mainLoop before it is locked, and may throw when the loop cannot be made.
    connection_.state_->start();
    pa_threaded_mainloop_lock(connection_.state_->mainLoop);
}

PulseConnection::MainLoopLock::~MainLoopLock() { pa_threaded_mainloop_unlock(connection_.state_->mainLoop); }

pa_context* PulseConnection::MainLoopLock::context() const {
    const State& state = *connection_.state_;
    // A context still connecting is hidden, so bodies see either a ready context or null.
    return state.phase == State::Phase::ready ? state.context : nullptr;
}

}  // namespace platform::linux_audio
