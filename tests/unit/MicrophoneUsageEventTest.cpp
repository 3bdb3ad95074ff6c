/*
 * Checks the text sonigrab sends for microphone usage: encodeEvent's exact single-line JSON, its
 * handling of bytes that are not valid UTF-8, iso8601Timestamp's UTC output and the fixed
 * heartbeat line. Where exact text is not compared, the output is parsed with nlohmann::json to
 * prove it is valid JSON.
 */
#include "sonigrab/MicrophoneUsageEvent.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace sonigrab {
namespace {

using namespace std::chrono_literals;

// 2026-03-29 01:30:05.750 UTC: within the hour that a European zone skips.
const auto kTime = std::chrono::system_clock::time_point{} + 1774747805s + 750ms;

TEST(MicrophoneUsageEventTest, EncodesOneLineInDeclaredOrderWithSlashesAndUtf8AsTheyAre) {
    MicrophoneUsageEvent event;
    // A quote and backslash in the name must be escaped, and a negative pid such as -7 written as
    // is.
    event.processes = {
        {"com.example.a/b", R"(Say "hi" \ now)", 42},
        {"org.\xc3\xa9t\xc3\xa9", "Caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xa4", -7},
    };
    event.timestamp = "2026-03-29T01:30:05Z";
    // Keys appear in a fixed order, type, deviceName, processes, timestamp, and inside each
    // process bundleId, name, pid; the slash is not escaped.
    const std::string expected =
        R"({"type":"microphone_usage_detected","deviceName":"Microphone","processes":[)"
        R"({"bundleId":"com.example.a/b","name":"Say \"hi\" \\ now","pid":42},)"
        "{\"bundleId\":\"org.\xc3\xa9t\xc3\xa9\",\"name\":\"Caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xa4\",\"pid\":-7}],"
        R"("timestamp":"2026-03-29T01:30:05Z"})";
    EXPECT_EQ(encodeEvent(event), expected);
}

TEST(MicrophoneUsageEventTest, OffEventHasAnEmptyProcessArray) {
    // processes is left at its default, which must encode as an empty array.
    MicrophoneUsageEvent event;
    event.timestamp = "2026-03-29T01:30:05Z";
    const auto json = nlohmann::json::parse(encodeEvent(event));
    EXPECT_TRUE(json.at("processes").is_array());
    EXPECT_TRUE(json.at("processes").empty());
    EXPECT_EQ(json.at("deviceName"), "Microphone");
}

// A name read from the system need not be UTF-8; the event must still go out.
TEST(MicrophoneUsageEventTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    MicrophoneUsageEvent event;
    // Each invalid run must become one replacement character so the line still parses.
    event.processes = {{"bad\xff", "x\xc3", 1}};
    const auto json = nlohmann::json::parse(encodeEvent(event));
    EXPECT_EQ(json.at("processes")[0].at("bundleId"), "bad\xef\xbf\xbd");
    EXPECT_EQ(json.at("processes")[0].at("name"), "x\xef\xbf\xbd");
}

TEST(MicrophoneUsageEventTest, TimestampIsUtcInWholeSecondsWhateverTheLocalZone) {
    // Saved so TZ can be restored, since setenv changes the zone for the whole process and every
    // later test.
    const char* saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
    // The zones include offsets that are not whole hours, so any local-time leak would show.
    for (const char* zone : {"UTC", "Europe/Berlin", "America/St_Johns", "Asia/Kolkata"}) {
        SCOPED_TRACE(zone);
        ::setenv("TZ", zone, 1);
        ::tzset();
        const auto text = iso8601Timestamp(kTime);
        EXPECT_EQ(text, "2026-03-29T01:30:05Z");
        // 20 characters: 19 for date and time plus Z, leaving no room for fractions or an offset.
        EXPECT_EQ(text.size(), 20U);
    }
    // Restores the previous TZ or removes it if none was set; tzset makes the C library read it
    // again.
    saved ? ::setenv("TZ", previous.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(iso8601Timestamp(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

TEST(MicrophoneUsageEventTest, HeartbeatHasItsFixedText) {
    // A heartbeat carries only its type and timestamp behind the same prefix as events.
    EXPECT_EQ(heartbeatLine("2026-03-29T01:30:05Z"),
              R"(AUDIO_EVENT: {"type":"ping","timestamp":"2026-03-29T01:30:05Z"})");
}

}  // namespace
}  // namespace sonigrab
