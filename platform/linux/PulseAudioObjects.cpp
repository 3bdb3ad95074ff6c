#include "platform/linux/PulseAudioObjects.hpp"

#include <chrono>

namespace platform::linux_audio {

namespace {

// A refresh that finds the connection renewed under it starts over; more
// renewals than this in one refresh leave the rest to the next event.
constexpr int kRefreshAttempts = 3;

// How long a read waits for the first copy of the server's state: long enough
// for a first connection to fail or succeed.
constexpr auto kFirstRefreshWait = kServerTimeout + std::chrono::seconds(1);

// The pause before a failed refresh is tried again.
constexpr auto kRetryPause = std::chrono::milliseconds(500);

}  // namespace

PulseResult<ServerState> PulseAudioObjects::queryServerState(PulseConnection& connection) {
    auto server = connection.serverInfo();
    if (!server) {
        return server.error();
    }
    auto sources = connection.sources();
    if (!sources) {
        return sources.error();
    }
    auto outputs = connection.sourceOutputs();
    if (!outputs) {
        return outputs.error();
    }
    auto clients = connection.clients();
    if (!clients) {
        return clients.error();
    }
    ServerState state;
    state.defaultSourceName = server->defaultSourceName;
    state.sources = std::move(sources.value());
    state.sourceOutputs = std::move(outputs.value());
    state.clients = std::move(clients.value());
    return state;
}

PulseAudioObjects::PulseAudioObjects(std::shared_ptr<PulseConnection> connection, StateQuery query)
    : connection_(std::move(connection)), query_(std::move(query)) {}

PulseAudioObjects::~PulseAudioObjects() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    closingChanged_.notify_all();
    if (eventListener_) {
        connection_->removeEventListener(*eventListener_);
    }
}

void PulseAudioObjects::start() {
    // Programs that never look at audio objects must not connect, nor wait
    // at exit for a refresh they never needed.
    std::call_once(started_, [this] {
        eventListener_ = connection_->addEventListener([this](const ServerEvent& event) { onServerEvent(event); });
        std::lock_guard lock(mutex_);
        queueRefresh(false);
    });
}

// With mutex_ held.
void PulseAudioObjects::queueRefresh(bool afterPause) {
    if (!refreshQueued_) {
        refreshQueued_ = true;
        refreshQueue_.async([this, afterPause] { refresh(afterPause); });
    }
}

void PulseAudioObjects::onServerEvent(const ServerEvent& event) {
    std::lock_guard lock(mutex_);
    switch (event.facility) {
        case ServerFacility::connection:
            if (event.change == ServerChange::removed) {
                // Nothing can be asked now; what the lost server said is void.
                connectionLost_ = true;
                stateStale_ = false;
            } else {
                stateStale_ = true;
            }
            break;
        case ServerFacility::server:
        case ServerFacility::source:
        case ServerFacility::sourceOutput:
        case ServerFacility::client:
            stateStale_ = true;
            break;
        default:
            return;
    }
    // Events come in bursts (a recorder brings a client, a stream and a source
    // state change): one queued refresh covers them all.
    queueRefresh(false);
}

void PulseAudioObjects::refresh(bool afterPause) {
    bool lost = false;
    bool stale = false;
    {
        std::unique_lock lock(mutex_);
        if (afterPause) {
            // Still queued meanwhile: events of the pause wait for this refresh.
            closingChanged_.wait_for(lock, kRetryPause, [this] { return closing_; });
        }
        refreshQueued_ = false;
        if (closing_) {
            return;
        }
        lost = connectionLost_;
        stale = stateStale_;
        connectionLost_ = false;
        stateStale_ = false;
    }
    if (lost) {
        publish(AudioObjectSnapshot{});
    }
    for (int attempt = 0; stale && attempt < kRefreshAttempts; ++attempt) {
        const std::uint64_t generation = connection_->generation();
        auto state = query_(*connection_);
        if (!state) {
            // One failed query (a time-out, say) says nothing of the devices:
            // keep what is known and ask again, unless the connection is gone
            // (its return brings a refresh of its own).
            std::lock_guard lock(mutex_);
            if (!connectionLost_) {
                stateStale_ = true;
                queueRefresh(true);
            }
            break;
        }
        if (connection_->generation() != generation) {
            continue;
        }
        state.value().generation = generation;
        publish(ids_.snapshot(state.value()));
        break;
    }
    {
        std::lock_guard lock(mutex_);
        refreshed_ = true;
    }
    firstRefreshDone_.notify_all();
}

void PulseAudioObjects::publish(const AudioObjectSnapshot& next) {
    std::vector<PropertyChange> changes;
    {
        std::lock_guard lock(mutex_);
        changes = diffSnapshots(snapshot_, next);
        snapshot_ = next;
    }
    listeners_.notify(changes);
}

template <class Body>
auto PulseAudioObjects::withSnapshot(Body&& body) {
    start();
    std::unique_lock lock(mutex_);
    firstRefreshDone_.wait_for(lock, kFirstRefreshWait, [this] { return refreshed_; });
    return body(static_cast<const AudioObjectSnapshot&>(snapshot_));
}

OSStatus PulseAudioObjects::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                std::uint32_t& outDataSize) {
    return withSnapshot([&](const AudioObjectSnapshot& snapshot) {
        return snapshot.propertySize(object, address.mSelector, outDataSize);
    });
}

OSStatus PulseAudioObjects::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            std::uint32_t& ioDataSize, void* outData) {
    return withSnapshot([&](const AudioObjectSnapshot& snapshot) {
        return snapshot.readProperty(object, address.mSelector, ioDataSize, outData);
    });
}

OSStatus PulseAudioObjects::addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                     DispatchQueue& queue, AudioObjectPropertyListenerBlock listener) {
    const OSStatus status = withSnapshot(
        [&](const AudioObjectSnapshot& snapshot) { return snapshot.checkProperty(object, address.mSelector); });
    if (status != kAudioHardwareNoError) {
        return status;
    }
    return listeners_.add(object, address, queue, std::move(listener));
}

OSStatus PulseAudioObjects::removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                        DispatchQueue& queue,
                                                        const AudioObjectPropertyListenerBlock& listener) {
    return listeners_.remove(object, address, queue, listener);
}

std::optional<RunningApplication> PulseAudioObjects::runningApplication(std::int32_t pid) {
    return withSnapshot([pid](const AudioObjectSnapshot& snapshot) -> std::optional<RunningApplication> {
        const auto found = snapshot.applications.find(pid);
        if (found == snapshot.applications.end()) {
            return std::nullopt;
        }
        return found->second;
    });
}

}  // namespace platform::linux_audio
