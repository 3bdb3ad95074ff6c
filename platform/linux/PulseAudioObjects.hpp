#pragma once

#include "platform/AudioObjects.hpp"
#include "platform/Processes.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/linux/AudioObjectSnapshot.hpp"
#include "platform/linux/PropertyListeners.hpp"
#include "platform/linux/PulseConnection.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform::linux_audio {

// The sound server as audio objects: the system object (1) with the default
// input ('dIn ') and the recording processes ('prs#'), one device per source
// ('gone': something records from it) and one process per client that owns
// record streams ('ppid', 'piri').
//
// Reads answer from a copy of the server's state that the server's events
// keep up to date; listener blocks are called when that copy changes. The
// copy is refreshed on a queue of its own, so neither the server's thread nor
// the connection's event thread ever waits for it. A refresh that fails keeps
// the last copy and is tried again shortly; only a lost connection empties it.
class PulseAudioObjects final : public AudioObjects {
public:
    // Reads the server's state once; tests stand in for the server with their own.
    using StateQuery = std::function<PulseResult<ServerState>(PulseConnection& connection)>;
    static PulseResult<ServerState> queryServerState(PulseConnection& connection);

    explicit PulseAudioObjects(std::shared_ptr<PulseConnection> connection, StateQuery query = queryServerState);
    ~PulseAudioObjects() override;
    PulseAudioObjects(const PulseAudioObjects&) = delete;
    PulseAudioObjects& operator=(const PulseAudioObjects&) = delete;

    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::uint32_t& outDataSize) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t& ioDataSize,
                             void* outData) override;
    OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      DispatchQueue& queue, AudioObjectPropertyListenerBlock listener) override;
    OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         DispatchQueue& queue,
                                         const AudioObjectPropertyListenerBlock& listener) override;

    // The application of a client with this process id, from the same copy
    // as the properties, so that a recording process and its application
    // never come from two different moments of the server.
    std::optional<RunningApplication> runningApplication(std::int32_t pid);

private:
    friend class PulseAudioObjectsTestAccess;

    void start();
    void onServerEvent(const ServerEvent& event);
    void queueRefresh(bool afterPause);
    void refresh(bool afterPause);
    void publish(const AudioObjectSnapshot& next);
    // Runs `body` on the current copy, once the first refresh has had its chance.
    template <class Body>
    auto withSnapshot(Body&& body);

    std::shared_ptr<PulseConnection> connection_;
    const StateQuery query_;
    PropertyListeners listeners_;

    std::mutex mutex_;
    std::condition_variable firstRefreshDone_;
    std::condition_variable closingChanged_;
    bool refreshed_ = false;
    bool refreshQueued_ = false;
    bool stateStale_ = true;       // the server changed since the last copy
    bool connectionLost_ = false;  // the copy belongs to a connection that is gone
    bool closing_ = false;         // queued refreshes are skipped
    AudioObjectSnapshot snapshot_;

    std::once_flag started_;
    std::optional<ListenerId> eventListener_;
    AudioObjectIds ids_;  // refresh queue only
    // Last, so destroyed first: a refresh under way ends while the rest still lives.
    SerialQueue refreshQueue_{"PulseAudioObjects.Refresh"};
};

}  // namespace platform::linux_audio
