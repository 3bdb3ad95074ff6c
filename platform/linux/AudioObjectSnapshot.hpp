#pragma once

#include "platform/AudioObjects.hpp"
#include "platform/Processes.hpp"
#include "platform/linux/PulseConnection.hpp"
#include "platform/linux/ServerProperties.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace platform::linux_audio {

// Statuses of a property call that fails: four-character codes, so that a
// printed status names its cause.
inline constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(fourCharCode("stop"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourCharCode("who?"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourCharCode("!obj"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourCharCode("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourCharCode("nope"));

// What one refresh copied from the server: all of it from one connection.
struct ServerState {
    std::uint64_t generation = 0;
    std::string defaultSourceName;
    std::vector<SourceInfo> sources;
    std::vector<SourceOutputInfo> sourceOutputs;
    std::vector<ClientInfo> clients;
};

// A property whose value differs between two snapshots.
struct PropertyChange {
    AudioObjectID object = 0;
    std::uint32_t selector = 0;
    bool operator==(const PropertyChange&) const = default;
    // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads the defaulted comparison
    auto operator<=>(const PropertyChange&) const = default;
};

// The server's state seen as audio objects: the system object, one device per
// source and one process per client that records.
struct AudioObjectSnapshot {
    struct Process {
        std::int32_t pid = 0;
        bool runningInput = false;
        bool operator==(const Process&) const = default;
    };

    bool serverReachable = false;
    AudioObjectID defaultInput = 0;
    std::map<AudioObjectID, bool> devices;   // running
    std::vector<AudioObjectID> processList;  // the server's client order
    std::map<AudioObjectID, Process> processes;
    // Every client with a process id, recording or not, as an application.
    std::map<std::int32_t, RunningApplication> applications;

    // Whether `selector` is a property of `object`: 0, or the status a read gets.
    OSStatus checkProperty(AudioObjectID object, std::uint32_t selector) const {
        if (object == kAudioObjectSystemObject) {
            if (selector == kAudioHardwarePropertyDefaultInputDevice ||
                selector == kAudioHardwarePropertyProcessObjectList) {
                return kAudioHardwareNoError;
            }
            return kAudioHardwareUnknownPropertyError;
        }
        if (devices.contains(object)) {
            return selector == kAudioDevicePropertyDeviceIsRunningSomewhere ? kAudioHardwareNoError
                                                                            : kAudioHardwareUnknownPropertyError;
        }
        if (processes.contains(object)) {
            return selector == kAudioProcessPropertyPID || selector == kAudioProcessPropertyIsRunningInput
                       ? kAudioHardwareNoError
                       : kAudioHardwareUnknownPropertyError;
        }
        return kAudioHardwareBadObjectError;
    }

    OSStatus propertySize(AudioObjectID object, std::uint32_t selector, std::uint32_t& size) const {
        if (const OSStatus status = readableStatus(object, selector); status != kAudioHardwareNoError) {
            return status;
        }
        size = selector == kAudioHardwarePropertyProcessObjectList
                   ? static_cast<std::uint32_t>(processList.size() * sizeof(AudioObjectID))
                   : 4;
        return kAudioHardwareNoError;
    }

    // A list is cut to whole entries that fit; `ioSize` tells how many bytes
    // were written, since the list may have grown since its size was asked.
    OSStatus readProperty(AudioObjectID object, std::uint32_t selector, std::uint32_t& ioSize, void* out) const {
        if (const OSStatus status = readableStatus(object, selector); status != kAudioHardwareNoError) {
            return status;
        }
        if (out == nullptr && ioSize > 0) {
            return kAudioHardwareIllegalOperationError;
        }
        if (selector == kAudioHardwarePropertyProcessObjectList) {
            const std::size_t count = std::min<std::size_t>(processList.size(), ioSize / sizeof(AudioObjectID));
            if (count > 0) {
                std::memcpy(out, processList.data(), count * sizeof(AudioObjectID));
            }
            ioSize = static_cast<std::uint32_t>(count * sizeof(AudioObjectID));
            return kAudioHardwareNoError;
        }
        if (ioSize < 4) {
            return kAudioHardwareBadPropertySizeError;
        }
        std::uint32_t value = 0;
        if (selector == kAudioHardwarePropertyDefaultInputDevice) {
            value = defaultInput;
        } else if (selector == kAudioDevicePropertyDeviceIsRunningSomewhere) {
            value = devices.at(object) ? 1 : 0;
        } else if (selector == kAudioProcessPropertyPID) {
            value = static_cast<std::uint32_t>(processes.at(object).pid);
        } else {
            value = processes.at(object).runningInput ? 1 : 0;
        }
        std::memcpy(out, &value, sizeof value);
        ioSize = sizeof value;
        return kAudioHardwareNoError;
    }

private:
    OSStatus readableStatus(AudioObjectID object, std::uint32_t selector) const {
        const OSStatus status = checkProperty(object, selector);
        // The system object stays, but says nothing while there is no server.
        if (status == kAudioHardwareNoError && object == kAudioObjectSystemObject && !serverReachable) {
            return kAudioHardwareNotRunningError;
        }
        return status;
    }
};

// The properties that differ from `before` to `after`, in object order. A
// running device or recording process that vanishes counts as stopped.
inline std::vector<PropertyChange> diffSnapshots(const AudioObjectSnapshot& before, const AudioObjectSnapshot& after) {
    std::set<PropertyChange> changes;
    if (before.serverReachable != after.serverReachable || before.defaultInput != after.defaultInput) {
        changes.insert({kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice});
    }
    if (before.serverReachable != after.serverReachable || before.processList != after.processList) {
        changes.insert({kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList});
    }
    const auto running = [](const AudioObjectSnapshot& snapshot, AudioObjectID device) {
        const auto found = snapshot.devices.find(device);
        return found != snapshot.devices.end() && found->second;
    };
    for (const auto* snapshot : {&before, &after}) {
        for (const auto& [device, unused] : snapshot->devices) {
            if (running(before, device) != running(after, device)) {
                changes.insert({device, kAudioDevicePropertyDeviceIsRunningSomewhere});
            }
        }
    }
    const auto process = [](const AudioObjectSnapshot& snapshot, AudioObjectID id) {
        const auto found = snapshot.processes.find(id);
        return found != snapshot.processes.end() ? found->second : AudioObjectSnapshot::Process{};
    };
    for (const auto* snapshot : {&before, &after}) {
        for (const auto& [id, unused] : snapshot->processes) {
            const auto old = process(before, id);
            const auto now = process(after, id);
            if (old.pid != now.pid) {
                changes.insert({id, kAudioProcessPropertyPID});
            }
            if (old.runningInput != now.runningInput) {
                changes.insert({id, kAudioProcessPropertyIsRunningInput});
            }
        }
    }
    return {changes.begin(), changes.end()};
}

// Hands out object ids. A source or client keeps its id for as long as the
// server keeps it; one seen on a later connection is a new object even when
// the restarted server reuses its index. Ids come from one counter, so a
// device and a process never share one, and 0 and 1 are skipped.
class AudioObjectIds {
public:
    AudioObjectSnapshot snapshot(const ServerState& state) {
        AudioObjectSnapshot result;
        result.serverReachable = true;

        std::map<std::uint32_t, bool> recordedFrom;  // source index -> one of its streams is not corked
        for (const auto& output : state.sourceOutputs) {
            recordedFrom[output.source] = recordedFrom[output.source] || !output.corked;
        }

        std::map<Key, AudioObjectID> sourceIds;
        for (const auto& source : state.sources) {
            const AudioObjectID id = idFor(sourceIds_, {state.generation, source.index});
            sourceIds[{state.generation, source.index}] = id;
            // Its streams tell, not the state the server gives it: PipeWire
            // keeps a source running for a corked stream, and for a moment
            // after its last stream has gone.
            result.devices[id] = recordedFrom[source.index];
            if (source.name == state.defaultSourceName && !source.name.empty()) {
                result.defaultInput = id;
            }
        }

        // A sink's monitor carries what the computer plays: recording it is no input.
        std::set<std::uint32_t> monitorSources;
        for (const auto& source : state.sources) {
            if (source.monitorOfSink != PA_INVALID_INDEX) {
                monitorSources.insert(source.index);
            }
        }
        std::map<std::uint32_t, bool> clientRecords;  // client index -> records input, uncorked
        for (const auto& output : state.sourceOutputs) {
            if (output.client != PA_INVALID_INDEX) {
                const bool input = !output.corked && !monitorSources.contains(output.source);
                clientRecords[output.client] = clientRecords[output.client] || input;
            }
        }

        // A client without a usable process id cannot be named as a process;
        // listing it would only point at an unrelated pid.
        std::vector<const ClientInfo*> clients;
        for (const auto& client : state.clients) {
            if (clientRecords.contains(client.index) && clientProcessId(client.properties)) {
                clients.push_back(&client);
            }
        }
        std::sort(clients.begin(), clients.end(),
                  [](const ClientInfo* a, const ClientInfo* b) { return a->index < b->index; });
        std::map<Key, AudioObjectID> clientIds;
        for (const ClientInfo* client : clients) {
            const AudioObjectID id = idFor(clientIds_, {state.generation, client->index});
            clientIds[{state.generation, client->index}] = id;
            result.processList.push_back(id);
            result.processes[id] = {*clientProcessId(client->properties), clientRecords[client->index]};
        }

        result.applications = applicationsOf(state.clients);
        sourceIds_ = std::move(sourceIds);
        clientIds_ = std::move(clientIds);
        return result;
    }

private:
    using Key = std::pair<std::uint64_t, std::uint32_t>;  // connection generation, server index

    // A process may hold several connections; the one that names itself wins.
    static std::map<std::int32_t, RunningApplication> applicationsOf(const std::vector<ClientInfo>& clients) {
        std::map<std::int32_t, RunningApplication> applications;
        for (const auto& client : clients) {
            const auto pid = clientProcessId(client.properties);
            if (!pid) {
                continue;
            }
            RunningApplication application;
            application.localizedName = property(client.properties, PA_PROP_APPLICATION_NAME);
            application.bundleIdentifier = property(client.properties, PA_PROP_APPLICATION_ID);
            if (!application.bundleIdentifier) {
                application.bundleIdentifier = property(client.properties, PA_PROP_APPLICATION_PROCESS_BINARY);
            }
            const auto [known, added] = applications.try_emplace(*pid, application);
            if (!added && !known->second.localizedName && application.localizedName) {
                known->second = std::move(application);
            }
        }
        return applications;
    }

    AudioObjectID idFor(const std::map<Key, AudioObjectID>& known, Key key) {
        if (const auto found = known.find(key); found != known.end()) {
            return found->second;
        }
        const AudioObjectID id = next_;
        next_ = next_ == UINT32_MAX ? kFirstId : next_ + 1;
        return id;
    }

    static constexpr AudioObjectID kFirstId = 2;
    std::map<Key, AudioObjectID> sourceIds_;
    std::map<Key, AudioObjectID> clientIds_;
    AudioObjectID next_ = kFirstId;
};

}  // namespace platform::linux_audio
