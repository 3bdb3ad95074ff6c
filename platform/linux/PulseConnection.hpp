#pragma once

#include "platform/PlatformError.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::linux_audio {

// Errors of this layer: the code is libpulse's error number (PA_ERR_*).
inline constexpr std::string_view kSoundServerErrorDomain = "platform.linux.soundserver";

// Nothing that needs the server waits longer than this for it.
inline constexpr std::chrono::milliseconds kServerTimeout{2000};

struct PulseError {
    int code = PA_ERR_UNKNOWN;
    std::string text;

    // The server answered and refused this client (as opposed to not answering).
    bool accessRefused() const { return code == PA_ERR_ACCESS || code == PA_ERR_AUTHKEY; }
    PlatformError toPlatformError() const { return {std::string(kSoundServerErrorDomain), code, text}; }
};

// A value or the reason there is none.
template <class T>
class PulseResult {
public:
    PulseResult(T value) : content_(std::move(value)) {}
    PulseResult(PulseError error) : content_(std::move(error)) {}

    bool ok() const { return content_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Throws PlatformException with the error when there is no value.
    const T& value() const {
        if (!ok()) {
            throw PlatformException(std::get<1>(content_).toPlatformError());
        }
        return std::get<0>(content_);
    }
    T& value() {
        if (!ok()) {
            throw PlatformException(std::get<1>(content_).toPlatformError());
        }
        return std::get<0>(content_);
    }
    const T* operator->() const { return &value(); }
    // Only when !ok().
    const PulseError& error() const { return std::get<1>(content_); }

private:
    std::variant<T, PulseError> content_;
};

using Properties = std::map<std::string, std::string>;

// Copies of the server's records; indexes are the server's, PA_INVALID_INDEX for none.
struct ServerInfo {
    std::string serverName;
    std::string serverVersion;
    std::string defaultSinkName;    // empty when there is none
    std::string defaultSourceName;  // empty when there is none
};

struct SourceInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    std::uint32_t monitorOfSink = PA_INVALID_INDEX;  // set for a sink's monitor
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    Properties properties;
};

struct SinkInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    std::uint32_t monitorSource = PA_INVALID_INDEX;
    std::string monitorSourceName;
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    bool isRunning = false;
    Properties properties;
};

// A record stream.
struct SourceOutputInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::uint32_t client = PA_INVALID_INDEX;
    std::uint32_t source = PA_INVALID_INDEX;
    bool corked = false;
    Properties properties;
};

struct ClientInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    Properties properties;  // application.name, application.process.id, ...
};

// What changed on the server. `connection` events carry no index: `added` when
// a connection (first or renewed) is ready and subscribed, `removed` when it
// was lost; everything the server said before a loss must be asked again.
enum class ServerFacility : std::uint8_t {
    connection,
    server,  // defaults changed
    sink,
    source,
    sinkInput,
    sourceOutput,
    client,
    module,
    card,
};
enum class ServerChange : std::uint8_t { added, changed, removed };

struct ServerEvent {
    ServerFacility facility = ServerFacility::connection;
    ServerChange change = ServerChange::changed;
    std::uint32_t index = PA_INVALID_INDEX;
};

using ServerEventListener = std::function<void(const ServerEvent& event)>;
using ListenerId = std::uint64_t;

// Completion of an operation started through runOperation(): the operation's
// libpulse callback (on the server's thread) copies what it needs into the
// caller's storage, then calls finish() — or fail() with the context's error.
class OperationDone {
public:
    virtual void finish() = 0;
    virtual void fail(int code) = 0;

protected:
    ~OperationDone() = default;
};

// The connection to the sound server (libpulse threaded main loop).
//
// Connecting starts on first use, to the server the environment names
// (PULSE_SERVER, else the socket under XDG_RUNTIME_DIR); no daemon is spawned.
// When the connection fails or the server goes away it is retried in the
// background, and every blocking call below that needs the server tries at once
// and gives up after its timeout with a PulseError whose text says why.
//
// Threads: libpulse calls back on the main loop's thread ("the server's
// thread"), which never blocks; event listeners run on the connection's own
// event thread, in order. The blocking members must not be called from the
// server's thread (they fail at once there instead of deadlocking); they never
// hold the main-loop lock, or any lock of this class, while they wait.
class PulseConnection : public std::enable_shared_from_this<PulseConnection> {
public:
    // The process's connection. It lives while someone holds it; the next call
    // after that makes a new one.
    static std::shared_ptr<PulseConnection> shared();
    // A connection of its own: `server` is a libpulse server string (empty: the
    // environment's), `clientName` what the server shows for this client.
    static std::shared_ptr<PulseConnection> make(std::string server = {}, std::string clientName = {});

    // Disconnects and joins the server's and the event threads. Streams made on
    // this connection must be gone before.
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Nothing when the connection is ready, else why it is not after `timeout`.
    // A refused client gives a PulseError with accessRefused(). Once a wait has
    // run out, later ones fail at once with its error until the attempt that
    // did not answer has ended.
    std::optional<PulseError> waitUntilReady(std::chrono::milliseconds timeout = kServerTimeout);

    PulseResult<ServerInfo> serverInfo(std::chrono::milliseconds timeout = kServerTimeout);
    // The server's defaults as a client connecting now is told them, through a
    // connection of its own for this one query. PipeWire (pipewire-pulse 0.3.65
    // with WirePlumber 0.4.13) now and then leaves every connected client with
    // the old default sink, and no event, when a removed default sink comes
    // back: only a new client hears of it. Not from the server's thread.
    PulseResult<ServerInfo> serverInfoOfNewClient(std::chrono::milliseconds timeout = kServerTimeout);
    PulseResult<std::vector<SourceInfo>> sources(std::chrono::milliseconds timeout = kServerTimeout);
    PulseResult<std::vector<SinkInfo>> sinks(std::chrono::milliseconds timeout = kServerTimeout);
    PulseResult<std::vector<SourceOutputInfo>> sourceOutputs(std::chrono::milliseconds timeout = kServerTimeout);
    PulseResult<std::vector<ClientInfo>> clients(std::chrono::milliseconds timeout = kServerTimeout);

    // Any other query: `issue` runs on the calling thread, main loop locked, with
    // the ready context; it starts one operation (its userdata leading to
    // `done`) and returns it, or null when it could not be started. Waits until
    // done, the timeout, or the loss of the connection; after an early return the
    // operation is cancelled, so its callback never runs later and the caller's
    // storage may go.
    PulseResult<std::monostate> runOperation(const std::function<pa_operation*(pa_context*, OperationDone&)>& issue,
                                             std::chrono::milliseconds timeout = kServerTimeout);

    // Server events from now on, across reconnections, on the event thread.
    // Registering also starts connecting.
    ListenerId addEventListener(ServerEventListener listener);
    // After it returns the listener is not running and never runs again (except
    // when called from the listener itself, whose current call completes).
    void removeEventListener(ListenerId id);

    // Runs `body(context)` on the calling thread with the main loop locked;
    // `context` is null while not connected. For starting and stopping streams
    // and operations: `body` must never wait for the server.
    template <class Body>
    decltype(auto) withContext(Body&& body) {
        MainLoopLock lock(*this);
        return std::forward<Body>(body)(lock.context());
    }

    // The context's current error as a PulseError (main loop locked, or from the
    // server's thread); `what` prefixes the text.
    static PulseError contextError(pa_context* context, std::string_view what);

    // Connections made so far (1 after the first success): a stream made under one
    // generation dies with it.
    std::uint64_t generation() const;

private:
    struct State;
    class MainLoopLock {
    public:
        explicit MainLoopLock(PulseConnection& connection);
        ~MainLoopLock();
        MainLoopLock(const MainLoopLock&) = delete;
        MainLoopLock& operator=(const MainLoopLock&) = delete;
        pa_context* context() const;

    private:
        PulseConnection& connection_;
    };

    PulseConnection(std::string server, std::string clientName);

    std::unique_ptr<State> state_;
};

}  // namespace platform::linux_audio
