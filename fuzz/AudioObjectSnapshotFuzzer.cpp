// The audio objects built from what the sound server reports: a sequence of
// server states (sources, record streams, clients with arbitrary properties,
// reconnections and lost connections) through one id allocator. Every
// snapshot must be readable without fault, and each diff must name exactly
// the properties whose values differ.
#include "platform/linux/AudioObjectSnapshot.hpp"
#include "FuzzCheck.hpp"
#include "platform/linux/ServerProperties.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace platform;
using namespace platform::linux_audio;

// The properties checkDiff compares on every object; each counts only where checkProperty accepts
// it before or after, except on the system object.
constexpr std::uint32_t kSelectors[] = {
    kAudioHardwarePropertyDefaultInputDevice, kAudioHardwarePropertyProcessObjectList,
    kAudioDevicePropertyDeviceIsRunningSomewhere, kAudioProcessPropertyPID, kAudioProcessPropertyIsRunningInput};

// Source names shared by sources and the default-source choice, so that the default sometimes
// matches a source and sometimes none.
const char* const kSourceNames[] = {"", "builtin_mic", "builtin_mic2", "speakers.monitor"};

// A small index range, so that streams, sources and clients refer to each other.
std::uint32_t serverIndex(FuzzedDataProvider& data) {
    // The top value stands for an invalid index, so that references to nothing also occur.
    const auto index = data.ConsumeIntegralInRange<std::uint32_t>(0, 8);
    return index == 8 ? PA_INVALID_INDEX : index;
}

// The pid a client names: a plain decimal number from 1 to 2^31 - 1.
std::optional<std::int32_t> expectedPid(const std::string& text) {
    if (text.empty() || text.size() > 64) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Clamping at 2^32 keeps long digit strings from overflowing while still landing above the
        // int32 range: "99999999999" clamps and is refused, "007" reads as 7.
        value = std::min<std::int64_t>(value * 10 + (c - '0'), std::int64_t{1} << 32);
    }
    if (value < 1 || value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// Builds one server state: up to five sources and five clients with unique valid indices, and up
// to six record streams whose source and client may name anything in 0..7 or nothing.
ServerState makeState(FuzzedDataProvider& data, std::uint64_t generation) {
    ServerState state;
    state.generation = generation;
    state.defaultSourceName = kSourceNames[data.ConsumeIntegralInRange<std::size_t>(0, 3)];
    std::set<std::uint32_t> used;
    for (auto count = data.ConsumeIntegralInRange<int>(0, 5); count > 0; --count) {
        SourceInfo source;
        source.index = serverIndex(data);
        source.name = kSourceNames[data.ConsumeIntegralInRange<std::size_t>(0, 3)];
        // The server never lists one index twice.
        if (used.insert(source.index).second && source.index != PA_INVALID_INDEX) {
            state.sources.push_back(source);
        }
    }
    for (auto count = data.ConsumeIntegralInRange<int>(0, 6); count > 0; --count) {
        SourceOutputInfo output;
        // Stream indices are their positions, so they never repeat.
        output.index = static_cast<std::uint32_t>(state.sourceOutputs.size());
        output.source = serverIndex(data);
        output.client = serverIndex(data);
        output.corked = data.ConsumeBool();
        state.sourceOutputs.push_back(output);
    }
    used.clear();
    for (auto count = data.ConsumeIntegralInRange<int>(0, 5); count > 0; --count) {
        ClientInfo client;
        client.index = serverIndex(data);
        if (data.ConsumeBool()) {
            // An arbitrary string of up to 24 characters as the pid property; expectedPid says
            // which ones must be accepted.
            client.properties[PA_PROP_APPLICATION_PROCESS_ID] = data.ConsumeRandomLengthString(24);
        }
        if (used.insert(client.index).second && client.index != PA_INVALID_INDEX) {
            state.clients.push_back(client);
        }
    }
    return state;
}

// The value a property reads, with the status of the read.
struct Reading {
    OSStatus status = 0;
    std::vector<std::uint32_t> values;
    bool operator==(const Reading&) const = default;
};

// Reads a property the way a client would, size first then value, and checks that both calls
// agree; a failed size query is returned with no values.
Reading read(const AudioObjectSnapshot& snapshot, AudioObjectID object, std::uint32_t selector) {
    Reading reading;
    std::uint32_t size = 0;
    reading.status = snapshot.propertySize(object, selector, size);
    // propertySize must match checkProperty, or, on the system object only, answer
    // kAudioHardwareNotRunningError.
    FUZZ_CHECK(reading.status == snapshot.checkProperty(object, selector) ||
               (reading.status == kAudioHardwareNotRunningError && object == kAudioObjectSystemObject));
    if (reading.status != kAudioHardwareNoError) {
        return reading;
    }
    FUZZ_CHECK(size % sizeof(AudioObjectID) == 0);
    reading.values.resize(size / sizeof(AudioObjectID));
    std::uint32_t ioSize = size;
    FUZZ_CHECK(snapshot.readProperty(object, selector, ioSize, reading.values.data()) == kAudioHardwareNoError);
    FUZZ_CHECK(ioSize == size);
    return reading;
}

// A list read into a buffer of any size: whole entries only, never past the end.
void checkShortListRead(const AudioObjectSnapshot& snapshot, FuzzedDataProvider& data) {
    // Lengths from 0 to 40 bytes, so empty, odd and too-short buffers occur; an empty one is
    // passed as null.
    const auto bytes = data.ConsumeIntegralInRange<std::uint32_t>(0, 40);
    std::vector<std::uint8_t> buffer(bytes);
    std::uint32_t ioSize = bytes;
    const OSStatus status = snapshot.readProperty(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList,
                                                  ioSize, buffer.empty() ? nullptr : buffer.data());
    if (status == kAudioHardwareNoError) {
        // Only whole ids are written: if ids are 4 bytes, a 10-byte buffer takes at most 2
        // entries, or fewer when the list is shorter.
        FUZZ_CHECK(ioSize <= bytes && ioSize % sizeof(AudioObjectID) == 0);
        FUZZ_CHECK(ioSize / sizeof(AudioObjectID) ==
                   std::min<std::size_t>(snapshot.processList.size(), bytes / sizeof(AudioObjectID)));
    }
}

void checkSnapshot(const ServerState& state, const AudioObjectSnapshot& snapshot) {
    std::set<AudioObjectID> ids;
    for (const auto& [device, running] : snapshot.devices) {
        // Devices and processes share one id space: every id is above the system object and none
        // repeats across both.
        FUZZ_CHECK(device > kAudioObjectSystemObject && ids.insert(device).second);
    }
    // One device per listed source; makeState already dropped duplicate and invalid indices.
    FUZZ_CHECK(snapshot.devices.size() == state.sources.size());
    for (const auto& [id, process] : snapshot.processes) {
        FUZZ_CHECK(id > kAudioObjectSystemObject && ids.insert(id).second);
        FUZZ_CHECK(process.pid >= 1);
    }
    const std::set<AudioObjectID> listed(snapshot.processList.begin(), snapshot.processList.end());
    // processList holds each process id exactly once and nothing else.
    FUZZ_CHECK(listed.size() == snapshot.processList.size() && listed.size() == snapshot.processes.size());
    for (const AudioObjectID id : listed) {
        FUZZ_CHECK(snapshot.processes.contains(id));
    }
    // A process for each client that owns a record stream and names its pid.
    std::size_t recorders = 0;
    // Counts clients that own at least one record stream and whose pid property parses; each must
    // become one process.
    for (const auto& client : state.clients) {
        const auto pid = clientProcessId(client.properties);
        const auto property = client.properties.find(PA_PROP_APPLICATION_PROCESS_ID);
        // clientProcessId must accept exactly the texts expectedPid accepts, with the same value.
        FUZZ_CHECK(pid == (property == client.properties.end() ? std::nullopt : expectedPid(property->second)));
        bool records = false;
        for (const auto& output : state.sourceOutputs) {
            records = records || output.client == client.index;
        }
        recorders += records && pid ? 1 : 0;
    }
    FUZZ_CHECK(recorders == snapshot.processes.size());
    // A default input exists exactly when the default name is non-empty and some source bears it.
    const bool hasDefault = !state.defaultSourceName.empty() &&
                            std::any_of(state.sources.begin(), state.sources.end(), [&](const SourceInfo& source) {
                                return source.name == state.defaultSourceName;
                            });
    FUZZ_CHECK(hasDefault == (snapshot.defaultInput != 0));
    FUZZ_CHECK(snapshot.defaultInput == 0 || snapshot.devices.contains(snapshot.defaultInput));
}

// Every object a snapshot can answer for: the system object, devices and processes.
std::set<AudioObjectID> objectsOf(const AudioObjectSnapshot& snapshot) {
    std::set<AudioObjectID> objects{kAudioObjectSystemObject};
    for (const auto& [device, running] : snapshot.devices) {
        objects.insert(device);
    }
    for (const auto& [id, process] : snapshot.processes) {
        objects.insert(id);
    }
    return objects;
}

// What a listener sees of a property: an object that is gone reads as
// stopped, pid 0; the system object's properties compare whole reads.
std::optional<Reading> observed(const AudioObjectSnapshot& snapshot, AudioObjectID object, std::uint32_t selector) {
    // Only these two selectors are compared on the system object, status included; other selectors
    // give nullopt on both sides and so never count as changed.
    if (object == kAudioObjectSystemObject) {
        if (selector != kAudioHardwarePropertyDefaultInputDevice &&
            selector != kAudioHardwarePropertyProcessObjectList) {
            return std::nullopt;
        }
        return read(snapshot, object, selector);
    }
    // For devices and processes the status is dropped and a failed read becomes {0}, so an object
    // that disappears while its value was 0 shows no change in that property.
    const Reading reading = read(snapshot, object, selector);
    if (reading.status == kAudioHardwareNoError) {
        return Reading{0, reading.values};
    }
    return Reading{0, {0}};
}

void checkDiff(const AudioObjectSnapshot& before, const AudioObjectSnapshot& after) {
    const auto changes = diffSnapshots(before, after);
    FUZZ_CHECK(changes == diffSnapshots(after, before));
    FUZZ_CHECK(diffSnapshots(after, after).empty());
    std::set<PropertyChange> expected;
    auto objects = objectsOf(before);
    objects.merge(objectsOf(after));
    // Expected changes: each listed property of any object on either side whose observed value
    // differs, limited to properties that exist before or after.
    for (const AudioObjectID object : objects) {
        for (const std::uint32_t selector : kSelectors) {
            const bool applies = object == kAudioObjectSystemObject || before.checkProperty(object, selector) == 0 ||
                                 after.checkProperty(object, selector) == 0;
            if (!applies) {
                continue;
            }
            if (observed(before, object, selector) != observed(after, object, selector)) {
                expected.insert({object, selector});
            }
        }
    }
    // std::set orders the expected pairs, so the diff must list them in that order, each once.
    FUZZ_CHECK(std::vector<PropertyChange>(expected.begin(), expected.end()) == changes);
}

}  // namespace

// Feeds up to six server states through one id allocator, diffing each snapshot against the
// previous one; the first is diffed against an empty snapshot.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    AudioObjectIds ids;
    AudioObjectSnapshot previous;
    std::uint64_t generation = 1;
    for (int step = data.ConsumeIntegralInRange<int>(1, 6); step > 0 && data.remaining_bytes() > 0; --step) {
        AudioObjectSnapshot next;
        // A draw of 0 in 0..7 stands for a lost connection: next stays empty, so every object
        // vanishes in the diff, and the generation rises for the following state.
        if (data.ConsumeIntegralInRange<int>(0, 7) == 0) {
            ++generation;  // The connection was lost; the next one is a new generation.
        } else {
            const ServerState state = makeState(data, generation);
            next = ids.snapshot(state);
            checkSnapshot(state, next);
        }
        checkShortListRead(next, data);
        checkDiff(previous, next);
        previous = std::move(next);
    }
    return 0;
}
