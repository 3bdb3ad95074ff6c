#pragma once

#include "platform/linux/PulseConnection.hpp"
#include "support/BurstPlayer.hpp"
#include "support/ReferenceRecorder.hpp"
#include "support/RunningProcess.hpp"
#include "support/UnixSocketListener.hpp"

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace test_support {

// What a running sonigrab delivers to the host's socket, and the checks the
// end-to-end tests make of it.

// Samples a second on the socket.
inline constexpr double kStreamRate = 16000;

// Waits for each of `startLines` on standard output, then for the connection
// and the first audio: the moment the run records. Nothing, with a failure,
// when one of them does not come.
std::optional<std::chrono::steady_clock::time_point> waitUntilRecording(RunningProcess& sonigrab,
                                                                        UnixSocketListener& listener,
                                                                        std::initializer_list<const char*> startLines);

// Sends the stop line and expects status 0, the stream closed and nothing on
// standard error.
void stopAndExpectCleanEnd(RunningProcess& sonigrab, UnixSocketListener& listener);

// One way the host ends a recording: sonigrab started with `arguments`, then
// `stop`, which returns when sonigrab should be ending.
struct StopCase {
    const char* name;
    std::vector<std::string> arguments;
    std::function<void(RunningProcess&)> stop;
};
void PrintTo(const StopCase& stopCase, std::ostream* out);

// After a recording was ended: status 0, the stream closed after some audio,
// nothing on standard output but `startLine` and nothing on standard error.
void expectEndedCleanly(RunningProcess& sonigrab, UnixSocketListener& listener, const char* startLine);

// A tone at `hz`, played at kToneGainDb, arrived in `received`: at least a
// second of it, its pitch within 5 Hz and its level within `levelDb`. Returns
// the tone less its edges; empty, with a failure, when it did not arrive.
std::vector<float> expectTone(const std::vector<float>& received, double hz, double levelDb);

// Plays `rounds` bursts through `player`, one after the other, and times each
// from leaving for the server to its first loud sample on `listener`. Sorted;
// nothing, with a failure, when a burst was not written or never arrived.
std::optional<std::vector<std::chrono::nanoseconds>> burstDelays(BurstPlayer& player, UnixSocketListener& listener,
                                                                 int rounds = 5);
// The same, and each burst's arrival at `reference` too.
std::optional<BurstDelays> burstDelays(BurstPlayer& player, UnixSocketListener& listener,
                                       const ReferenceRecorder& reference, int rounds = 5);

// The record streams of process `pid` as the server lists them; nothing when
// it did not answer.
std::optional<std::vector<platform::linux_audio::SourceOutputInfo>> recordStreamsOf(
    platform::linux_audio::PulseConnection& connection, pid_t pid);

}  // namespace test_support
