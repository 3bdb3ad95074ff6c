/*
 * Runs the end-to-end checks of a sonigrab process against the socket it writes to.
 * waitUntilRecording and stopAndExpectCleanEnd open and close a run. expectEndedCleanly and
 * expectTone check what arrived. burstDelays times bursts through timeBursts, with a watch that
 * polls the listener's samples, and recordStreamsOf matches the server's record streams to the
 * process. Failures are reported through gtest, not thrown.
 */
#include "support/SonigrabStream.hpp"

#include "support/ToneCheck.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

namespace test_support {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> waitUntilRecording(RunningProcess& sonigrab, UnixSocketListener& listener,
                                                    std::initializer_list<const char*> startLines) {
    for (const char* started : startLines) {
        // Start lines are awaited in order, each matched exactly and each with its own 10 s.
        if (!sonigrab.waitForLine([started](const std::string& line) { return line == started; }, 10s)) {
            ADD_FAILURE() << "no " << started << "; stderr: " << sonigrab.standardError();
            return std::nullopt;
        }
    }
    // The time is taken after the start lines and before the connection, so it comes before the
    // first audio.
    const auto started = Clock::now();
    EXPECT_TRUE(listener.waitForConnection(1s));
    // At least 2 bytes must arrive within 3 s.
    if (!listener.waitForBytes(2, 3s)) {
        ADD_FAILURE() << "no audio arrived";
        return std::nullopt;
    }
    return started;
}

void stopAndExpectCleanEnd(RunningProcess& sonigrab, UnixSocketListener& listener) {
    // ASSERT returns from this function on failure, so the later checks are skipped.
    ASSERT_TRUE(sonigrab.writeLine("stop"));
    EXPECT_EQ(sonigrab.waitForExit(5s), 0) << sonigrab.standardError();
    EXPECT_TRUE(listener.waitForEndOfStream(1s));
    EXPECT_EQ(sonigrab.standardError(), "");
}

void PrintTo(const StopCase& stopCase, std::ostream* out) { *out << stopCase.name; }

void expectEndedCleanly(RunningProcess& sonigrab, UnixSocketListener& listener, const char* startLine) {
    EXPECT_EQ(sonigrab.waitForExit(5s), 0) << sonigrab.standardError();
    EXPECT_TRUE(listener.waitForEndOfStream(1s)) << "the socket is still open";
    EXPECT_GT(listener.bytes().size(), 0U);
    // All of standard output is compared, so any line besides the start line fails.
    EXPECT_EQ(sonigrab.lines(), std::vector<std::string>{startLine});
    EXPECT_EQ(sonigrab.standardError(), "");
}

std::vector<float> expectTone(const std::vector<float>& received, double hz, double levelDb) {
    auto span = toneSpan(received, kToneThreshold, kToneEdge);
    // At least kStreamRate samples are needed, which is one second at 16000 a second.
    if (static_cast<double>(span.size()) < kStreamRate) {
        ADD_FAILURE() << "the " << hz << " Hz tone did not arrive";
        return {};
    }
    EXPECT_NEAR(dominantFrequency(span, kStreamRate), hz, 5);
    // The level, in dB against a sine at kToneGainDb, must be within ±levelDb of 0.
    EXPECT_NEAR(decibels(rms(span) / sineRms(kToneGainDb)), 0, levelDb);
    return span;
}

namespace {

// When the first sample past `checked` louder than a burst's threshold arrives.
std::optional<Clock::time_point> waitForLoudSample(UnixSocketListener& listener, std::size_t checked) {
    // Polls every 1 ms for up to 2 s; checked keeps advancing, so each sample is tested once
    // across polls.
    const auto deadline = Clock::now() + 2s;
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        const auto samples = listener.samples();
        for (; checked < samples.size(); ++checked) {
            // A sample counts as loud when its magnitude is above 8192.
            if (std::abs(samples[checked]) > 8192) {
                return Clock::now();
            }
        }
    }
    return std::nullopt;
}

BurstWatch socketWatch(UnixSocketListener& listener) {
    return [&listener] {
        // The outer lambda runs once per burst and records the sample count at that moment, so
        // only later samples count; it holds the listener by reference, so the listener must
        // outlive it.
        return [&listener, checked = listener.samples().size()] { return waitForLoudSample(listener, checked); };
    };
}

}  // namespace

std::optional<std::vector<std::chrono::nanoseconds>> burstDelays(BurstPlayer& player, UnixSocketListener& listener,
                                                                 int rounds) {
    // No reference recorder is passed, so only our own delays are kept.
    auto delays = timeBursts(player, socketWatch(listener), nullptr, rounds);
    if (!delays) {
        return std::nullopt;
    }
    return std::move(delays->ours);
}

std::optional<BurstDelays> burstDelays(BurstPlayer& player, UnixSocketListener& listener,
                                       const ReferenceRecorder& reference, int rounds) {
    return timeBursts(player, socketWatch(listener), &reference, rounds);
}

std::optional<std::vector<platform::linux_audio::SourceOutputInfo>> recordStreamsOf(
    platform::linux_audio::PulseConnection& connection, pid_t pid) {
    const auto clients = connection.clients();
    const auto outputs = connection.sourceOutputs();
    // If either query fails the result is nothing, never a partial list.
    if (!clients || !outputs) {
        return std::nullopt;
    }
    std::vector<platform::linux_audio::SourceOutputInfo> streams;
    for (const auto& client : clients.value()) {
        // Clients are matched by their application.process.id string against pid; a client without
        // that property is skipped.
        const auto process = client.properties.find("application.process.id");
        if (process == client.properties.end() || process->second != std::to_string(pid)) {
            continue;
        }
        std::copy_if(outputs->begin(), outputs->end(), std::back_inserter(streams),
                     [&](const auto& output) { return output.client == client.index; });
    }
    return streams;
}

}  // namespace test_support
