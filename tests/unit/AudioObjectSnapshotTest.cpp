/*
 * Tests how the state of a Linux audio server, given as a ServerState of sources, clients and
 * recording streams (source outputs), becomes an AudioObjectSnapshot read through Core Audio-style
 * property selectors. AudioObjectIds::snapshot hands out the object ids: one AudioObjectIds keeps
 * an object's id across snapshots of the same generation, while a new generation or a source that
 * left and came back gets fresh ids. The snapshot exposes the system object (default input,
 * process list), one device per source (whether it runs), one process per recording client with a
 * numeric process id, and an applications map keyed by pid. readProperty, propertySize and
 * checkProperty answer with Core Audio status codes, and diffSnapshots names the properties that
 * differ between two snapshots.
 */
#include "platform/linux/AudioObjectSnapshot.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform::linux_audio {
namespace {

// Source indexes; idleServer lists the sources in this order, so they double as positions in
// state.sources, which the monitor test relies on.
constexpr std::uint32_t kMic = 0;
constexpr std::uint32_t kMic2 = 1;
constexpr std::uint32_t kMonitor = 2;
// Client indexes, kept apart from the source indexes.
constexpr std::uint32_t kRecorderClient = 10;
constexpr std::uint32_t kPlayerClient = 11;

SourceInfo source(std::uint32_t index, std::string name) {
    SourceInfo info;
    info.index = index;
    info.name = std::move(name);
    return info;
}

// An empty pid leaves the process-id property out altogether.
ClientInfo client(std::uint32_t index, std::string pid) {
    ClientInfo info;
    info.index = index;
    if (!pid.empty()) {
        info.properties[PA_PROP_APPLICATION_PROCESS_ID] = std::move(pid);
    }
    return info;
}

// A stream recording from sourceIndex for clientIndex; corked marks it as paused.
SourceOutputInfo recording(std::uint32_t index, std::uint32_t clientIndex, std::uint32_t sourceIndex,
                           bool corked = false) {
    SourceOutputInfo info;
    info.index = index;
    info.client = clientIndex;
    info.source = sourceIndex;
    info.corked = corked;
    return info;
}

// Two microphones and a monitor, a recorder client and a client that only plays.
ServerState idleServer(std::uint64_t generation = 1) {
    ServerState state;
    state.generation = generation;
    state.defaultSourceName = "builtin_mic";
    state.sources = {source(kMic, "builtin_mic"), source(kMic2, "builtin_mic2"), source(kMonitor, "speakers.monitor")};
    state.clients = {client(kRecorderClient, "4242"), client(kPlayerClient, "5151")};
    return state;
}

// The idle server plus one stream from the recorder client on the first microphone, paused when
// corked is true.
ServerState recordingServer(bool corked = false) {
    ServerState state = idleServer();
    state.sourceOutputs = {recording(0, kRecorderClient, kMic, corked)};
    return state;
}

// Fails the test unless the read succeeds and reports exactly four bytes; the start value is
// neither 0 nor 1, so a read that writes nothing cannot pass as one of the expected answers.
std::uint32_t readU32(const AudioObjectSnapshot& snapshot, AudioObjectID object, std::uint32_t selector) {
    std::uint32_t value = 0xDEADBEEF;
    std::uint32_t size = sizeof value;
    EXPECT_EQ(snapshot.readProperty(object, selector, size, &value), kAudioHardwareNoError);
    EXPECT_EQ(size, sizeof value);
    return value;
}

// Reads the list as a Core Audio client does: ask the size, allocate that many ids, read, then
// check that the read filled every slot it was sized for.
std::vector<AudioObjectID> processList(const AudioObjectSnapshot& snapshot) {
    std::uint32_t size = 0;
    EXPECT_EQ(snapshot.propertySize(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, size),
              kAudioHardwareNoError);
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    EXPECT_EQ(
        snapshot.readProperty(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, size, ids.data()),
        kAudioHardwareNoError);
    EXPECT_EQ(size, ids.size() * sizeof(AudioObjectID));
    return ids;
}

// The nth device in id order; the tests count on ids being handed out in source order, so with
// idleServer 0, 1 and 2 are the two microphones and the monitor, and a source given a new id sorts
// last.
AudioObjectID deviceOf(const AudioObjectSnapshot& snapshot, std::uint32_t nth) {
    auto it = snapshot.devices.begin();
    std::advance(it, nth);
    return it->first;
}

TEST(AudioObjectIdsTest, IdsAreDistinctStableAndNewForANewConnection) {
    AudioObjectIds ids;
    const auto first = ids.snapshot(recordingServer());
    // Three sources give three devices; only the recorder client has a stream, so there is one
    // process.
    ASSERT_EQ(first.devices.size(), 3U);
    ASSERT_EQ(first.processes.size(), 1U);

    // Devices and processes share one id space, and no id may be 0 or the system object's.
    std::set<AudioObjectID> all;
    for (const auto& [id, running] : first.devices) {
        all.insert(id);
    }
    for (const auto& [id, process] : first.processes) {
        all.insert(id);
    }
    EXPECT_EQ(all.size(), 4U) << "a device and a process share an id";
    EXPECT_FALSE(all.contains(0));
    EXPECT_FALSE(all.contains(kAudioObjectSystemObject));

    // The same objects keep their ids while they live on the same connection.
    const auto again = ids.snapshot(idleServer());
    EXPECT_EQ(again.defaultInput, first.defaultInput);
    for (const auto& [id, running] : again.devices) {
        EXPECT_TRUE(first.devices.contains(id));
    }

    // A restarted server reuses its indexes for what may be other devices.
    const auto restarted = ids.snapshot(recordingServer());
    const auto renewed = ids.snapshot(idleServer(2));
    for (const auto& [id, running] : renewed.devices) {
        EXPECT_FALSE(restarted.devices.contains(id)) << id;
    }
    EXPECT_NE(renewed.defaultInput, restarted.defaultInput);
    EXPECT_NE(renewed.defaultInput, 0U);
}

TEST(AudioObjectIdsTest, SourceThatLeavesAndComesBackIsANewDevice) {
    AudioObjectIds ids;
    const auto before = ids.snapshot(idleServer());
    // Erasing position 1 drops builtin_mic2; once it returns it sorts as the third device with its
    // new id, which must differ from the id it had before.
    ServerState without = idleServer();
    without.sources.erase(without.sources.begin() + 1);
    ids.snapshot(without);
    const auto after = ids.snapshot(idleServer());
    EXPECT_NE(deviceOf(after, 2), deviceOf(before, 1));
    EXPECT_FALSE(before.devices.contains(deviceOf(after, 2)));
}

TEST(AudioObjectSnapshotTest, DefaultInputNamesTheDefaultSource) {
    AudioObjectIds ids;
    ServerState state = idleServer();
    state.defaultSourceName = "builtin_mic2";
    const auto snapshot = ids.snapshot(state);
    EXPECT_EQ(readU32(snapshot, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice),
              deviceOf(snapshot, 1));

    // An empty default name and a name matching no source both give 0, the id of no device.
    for (const char* missing : {"", "unplugged_mic"}) {
        state.defaultSourceName = missing;
        EXPECT_EQ(readU32(ids.snapshot(state), kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), 0U)
            << "default '" << missing << "'";
    }
}

TEST(AudioObjectSnapshotTest, DeviceRunsWhileSomethingRecordsFromIt) {
    struct Case {
        const char* what;
        ServerState state;
        bool micRunning;
    };
    ServerState orphanStream = idleServer();
    orphanStream.sourceOutputs = {recording(0, PA_INVALID_INDEX, kMic)};  // a module's own stream
    // A stream whose client is PA_INVALID_INDEX still makes its source run.
    const std::vector<Case> cases = {
        {"idle", idleServer(), false},
        {"uncorked stream", recordingServer(false), true},
        {"corked stream only", recordingServer(true), false},
        {"stream without a client", orphanStream, true},
    };
    // A fresh AudioObjectIds for each case; device 1 is never recorded from and must stay idle in
    // every case.
    for (const auto& c : cases) {
        AudioObjectIds ids;
        const auto snapshot = ids.snapshot(c.state);
        EXPECT_EQ(readU32(snapshot, deviceOf(snapshot, 0), kAudioDevicePropertyDeviceIsRunningSomewhere),
                  c.micRunning ? 1U : 0U)
            << c.what;
        EXPECT_EQ(readU32(snapshot, deviceOf(snapshot, 1), kAudioDevicePropertyDeviceIsRunningSomewhere), 0U)
            << c.what << ": another device";
    }
}

TEST(AudioObjectSnapshotTest, ProcessesAreTheRecordingClientsWithAProcessId) {
    // Clients 12, 13 and 14 record but give no usable pid (missing, not a number, 0), so they are
    // left out; 15 records only through a corked stream and still counts.
    ServerState state = idleServer();
    state.clients.push_back(client(12, ""));       // no process id
    state.clients.push_back(client(13, "12abc"));  // not a number
    state.clients.push_back(client(14, "0"));
    state.clients.insert(state.clients.begin(), client(15, "777"));  // the server lists it first
    state.sourceOutputs = {recording(0, 15, kMic2, true),
                           recording(1, kRecorderClient, kMonitor, true),
                           recording(2, kRecorderClient, kMic),
                           recording(3, 12, kMic),
                           recording(4, 13, kMic),
                           recording(5, 14, kMic)};
    AudioObjectIds ids;
    const auto snapshot = ids.snapshot(state);

    const auto list = processList(snapshot);
    // The recorder (pid 4242) and client 15 (pid 777); the player client has no stream and is left
    // out.
    ASSERT_EQ(list.size(), 2U);
    // In the order the clients came, whatever order the server lists them in.
    EXPECT_EQ(static_cast<std::int32_t>(readU32(snapshot, list[0], kAudioProcessPropertyPID)), 4242);
    // Its monitor stream is corked but its microphone stream is not, so it records input.
    EXPECT_EQ(readU32(snapshot, list[0], kAudioProcessPropertyIsRunningInput), 1U) << "one stream runs";
    // Client 15 leads both the client list and the stream list yet comes second, consistent with
    // ordering by client index, 10 before 15.
    EXPECT_EQ(static_cast<std::int32_t>(readU32(snapshot, list[1], kAudioProcessPropertyPID)), 777);
    EXPECT_EQ(readU32(snapshot, list[1], kAudioProcessPropertyIsRunningInput), 0U) << "all corked";
}

// The applications come with the processes, from one copy of the server.
TEST(AudioObjectSnapshotTest, ApplicationsAreTheClientsWithAProcessId) {
    // A client with the given pid plus extra PulseAudio client properties.
    const auto named = [](std::uint32_t index, std::string pid, std::map<std::string, std::string> properties) {
        ClientInfo info = client(index, std::move(pid));
        info.properties.insert(properties.begin(), properties.end());
        return info;
    };
    ServerState state = idleServer();
    state.clients = {
        named(20, "100", {{PA_PROP_APPLICATION_NAME, "Call"}, {PA_PROP_APPLICATION_ID, "org.example.Call"}}),
        // parec names no application id: the binary stands in.
        named(21, "200", {{PA_PROP_APPLICATION_NAME, "parec"}, {PA_PROP_APPLICATION_PROCESS_BINARY, "parec"}}),
        // Two connections of one process: the one that names itself wins, wherever it comes.
        named(22, "300", {{PA_PROP_APPLICATION_PROCESS_BINARY, "tool"}}),
        named(23, "300", {{PA_PROP_APPLICATION_NAME, "Tool"}}),
        named(24, "300", {{PA_PROP_APPLICATION_NAME, "Tool again"}}),
        named(25, "400", {}),
        named(26, "", {{PA_PROP_APPLICATION_NAME, "No pid"}}),
    };
    // Only client 21 records, yet every client with a pid is expected below: applications, unlike
    // the process list, do not depend on streams.
    state.sourceOutputs = {recording(0, 21, kMic)};
    AudioObjectIds ids;
    const auto applications = ids.snapshot(state).applications;

    using Names = std::pair<std::optional<std::string>, std::optional<std::string>>;  // bundle, name
    std::map<std::int32_t, Names> found;
    for (const auto& [pid, application] : applications) {
        found[pid] = {application.bundleIdentifier, application.localizedName};
    }
    // 100 takes its application id and name; 200 falls back to the binary as bundle; 300 takes
    // client 23, the first to give a name, so neither 22's binary nor 24's name shows; 400 has
    // neither; the client without a pid is absent.
    const std::map<std::int32_t, Names> expected{
        {100, {"org.example.Call", "Call"}},
        {200, {"parec", "parec"}},
        {300, {std::nullopt, "Tool"}},
        {400, {std::nullopt, std::nullopt}},
    };
    EXPECT_EQ(found, expected);
}

TEST(AudioObjectSnapshotTest, RecordingWhatTheComputerPlaysIsNoInput) {
    struct Case {
        const char* name;
        std::vector<SourceOutputInfo> outputs;
        std::uint32_t runningInput;
    };
    const std::vector<Case> cases = {
        {"monitor only", {recording(0, kRecorderClient, kMonitor)}, 0U},
        {"monitor and microphone", {recording(0, kRecorderClient, kMonitor), recording(1, kRecorderClient, kMic)}, 1U},
        {"monitor and a paused microphone",
         {recording(0, kRecorderClient, kMonitor), recording(1, kRecorderClient, kMic, true)},
         0U},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerState state = idleServer();
        // monitorOfSink marks the third source as the monitor of a sink, so streams from it do not
        // count as input for the process.
        state.sources[kMonitor].monitorOfSink = 7;
        state.sourceOutputs = c.outputs;
        AudioObjectIds ids;
        const auto snapshot = ids.snapshot(state);
        const auto list = processList(snapshot);
        // The recorder is listed even when its only running stream is on the monitor; only its
        // input flag changes.
        ASSERT_EQ(list.size(), 1U);
        EXPECT_EQ(readU32(snapshot, list[0], kAudioProcessPropertyIsRunningInput), c.runningInput);
        // The monitor itself still runs: something records from it.
        EXPECT_EQ(readU32(snapshot, deviceOf(snapshot, kMonitor), kAudioDevicePropertyDeviceIsRunningSomewhere), 1U);
    }
}

TEST(AudioObjectSnapshotTest, ReadsRefuseWhatDoesNotExistOrDoesNotFit) {
    AudioObjectIds ids;
    const auto snapshot = ids.snapshot(recordingServer());
    const AudioObjectID device = deviceOf(snapshot, 0);
    const AudioObjectID process = snapshot.processList.at(0);
    const AudioObjectID unknown = 999999;

    struct Case {
        const char* what;
        AudioObjectID object;
        std::uint32_t selector;
        std::uint32_t room;
        OSStatus status;
    };
    // Each failing read must leave size as it was given; rooms of four bytes or more fail for a
    // reason unrelated to room, so propertySize must fail the same way.
    const std::vector<Case> cases = {
        {"unknown object", unknown, kAudioDevicePropertyDeviceIsRunningSomewhere, 4, kAudioHardwareBadObjectError},
        {"object 0", 0, kAudioHardwarePropertyDefaultInputDevice, 4, kAudioHardwareBadObjectError},
        {"device property of the system", kAudioObjectSystemObject, kAudioDevicePropertyDeviceIsRunningSomewhere, 4,
         kAudioHardwareUnknownPropertyError},
        {"process property of a device", device, kAudioProcessPropertyPID, 4, kAudioHardwareUnknownPropertyError},
        {"device property of a process", process, kAudioDevicePropertyDeviceIsRunningSomewhere, 4,
         kAudioHardwareUnknownPropertyError},
        {"unknown selector", device, fourCharCode("zzzz"), 4, kAudioHardwareUnknownPropertyError},
        {"no room", kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, 3,
         kAudioHardwareBadPropertySizeError},
        {"no room for a pid", process, kAudioProcessPropertyPID, 2, kAudioHardwareBadPropertySizeError},
    };
    for (const auto& c : cases) {
        std::uint32_t value = 0;
        std::uint32_t size = c.room;
        EXPECT_EQ(snapshot.readProperty(c.object, c.selector, size, &value), c.status) << c.what;
        EXPECT_EQ(size, c.room) << c.what;
        // propertySize takes no room, so a case that fails only for lack of room would succeed
        // there and is skipped.
        if (c.room >= 4) {
            std::uint32_t sizeOut = 0;
            EXPECT_EQ(snapshot.propertySize(c.object, c.selector, sizeOut), c.status) << c.what;
        }
    }
    // A null destination with enough room is refused as an illegal operation.
    std::uint32_t size = 4;
    EXPECT_EQ(snapshot.readProperty(device, kAudioDevicePropertyDeviceIsRunningSomewhere, size, nullptr),
              kAudioHardwareIllegalOperationError);
}

TEST(AudioObjectSnapshotTest, ProcessListIsCutToWholeEntriesThatFit) {
    ServerState state = recordingServer();
    state.sourceOutputs.push_back(recording(1, kPlayerClient, kMic));
    AudioObjectIds ids;
    const auto snapshot = ids.snapshot(state);
    ASSERT_EQ(snapshot.processList.size(), 2U);

    // Room for one and a half entries, as when the list grew after its size was asked.
    AudioObjectID room[2] = {0, 0};
    // Six bytes fit one four-byte id and half of another: the read reports 4 bytes and leaves the
    // second slot at 0.
    std::uint32_t size = 6;
    EXPECT_EQ(snapshot.readProperty(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, size, room),
              kAudioHardwareNoError);
    EXPECT_EQ(size, 4U);
    EXPECT_EQ(room[0], snapshot.processList[0]);
    EXPECT_EQ(room[1], 0U) << "wrote past the whole entries";
}

TEST(AudioObjectSnapshotTest, WithoutServerTheSystemObjectSaysSoAndNothingElseExists) {
    // Default-constructed, the snapshot stands for a server that cannot be reached.
    const AudioObjectSnapshot snapshot;
    for (const std::uint32_t selector :
         {kAudioHardwarePropertyDefaultInputDevice, kAudioHardwarePropertyProcessObjectList}) {
        std::uint32_t size = 4;
        std::uint32_t value = 0;
        EXPECT_EQ(snapshot.readProperty(kAudioObjectSystemObject, selector, size, &value),
                  kAudioHardwareNotRunningError);
        EXPECT_EQ(snapshot.propertySize(kAudioObjectSystemObject, selector, size), kAudioHardwareNotRunningError);
        // Listeners may still be added: they are how a client learns of the server's return.
        EXPECT_EQ(snapshot.checkProperty(kAudioObjectSystemObject, selector), kAudioHardwareNoError);
    }
    // Without a server, objects other than the system object do not exist, even for listeners.
    EXPECT_EQ(snapshot.checkProperty(2, kAudioDevicePropertyDeviceIsRunningSomewhere), kAudioHardwareBadObjectError);
}

TEST(AudioObjectSnapshotTest, DiffNamesTheChangedProperties) {
    // Every snapshot below comes from one id source, so ids match across them.
    AudioObjectIds ids;
    const auto idle = ids.snapshot(idleServer());
    const auto recording = ids.snapshot(recordingServer(false));
    const auto corked = ids.snapshot(recordingServer(true));
    ServerState switched = recordingServer(true);
    switched.defaultSourceName = "builtin_mic2";
    const auto otherDefault = ids.snapshot(switched);
    // Default-constructed, as for an unreachable server.
    const AudioObjectSnapshot unreachable;

    const AudioObjectID mic = deviceOf(idle, 0);
    const AudioObjectID process = recording.processList.at(0);
    const PropertyChange defaultInput{kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice};
    const PropertyChange processes{kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList};
    const PropertyChange micRunning{mic, kAudioDevicePropertyDeviceIsRunningSomewhere};
    const PropertyChange pid{process, kAudioProcessPropertyPID};
    const PropertyChange runningInput{process, kAudioProcessPropertyIsRunningInput};

    struct Case {
        const char* what;
        const AudioObjectSnapshot& before;
        const AudioObjectSnapshot& after;
        std::vector<PropertyChange> changes;
    };
    const std::vector<Case> cases = {
        {"nothing", recording, recording, {}},
        {"recorder starts", idle, recording, {processes, micRunning, pid, runningInput}},
        {"recorder pauses", recording, corked, {micRunning, runningInput}},
        {"default switches", corked, otherDefault, {defaultInput}},
        {"server lost while recording",
         recording,
         unreachable,
         {defaultInput, processes, micRunning, pid, runningInput}},
        {"server back idle", unreachable, idle, {defaultInput, processes}},
    };
    for (const auto& c : cases) {
        // diffSnapshots is compared with a sorted list, so each case above may name its changes in
        // any order.
        auto expected = c.changes;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(diffSnapshots(c.before, c.after), expected) << c.what;
    }
}

}  // namespace
}  // namespace platform::linux_audio
