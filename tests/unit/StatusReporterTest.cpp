/*
 * Checks that emitCaptureEvent prints exactly one line per event: a compact JSON object holding
 * the event name and each data pair. The helper emitted() captures that line through
 * platform::CapturedLines, and isCompact() checks the raw text for whitespace outside strings.
 * Each test also parses the line with nlohmann::json to compare content regardless of key order.
 * The raw text is inspected for escaped solidus, quotes and control characters, raw UTF-8 output,
 * and U+FFFD in place of invalid byte sequences.
 */
#include "sonigrab/StatusReporter.hpp"

#include "platform/LineOutput.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using nlohmann::json;
using sonigrab::emitCaptureEvent;

// True when no blank or line break stands outside a string value.
bool isCompact(const std::string& text) {
    // Toggled by each quote that is not escaped; a backslash inside a string skips the next
    // character, so in "a\"b" the escaped quote does not end the string.
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString && c == '\\') {
            ++i;
        } else if (c == '"') {
            inString = !inString;
        } else if (!inString && (c == ' ' || c == '\n' || c == '\t' || c == '\r')) {
            // Whitespace outside a string value means the output was pretty-printed or padded, not
            // compact.
            return false;
        }
    }
    return true;
}

// The one line an emitted event printed.
std::string emitted(const std::string& event, const sonigrab::CaptureEventData& data) {
    // Made before the call, so the line the call prints lands in it.
    platform::CapturedLines captured;
    emitCaptureEvent(event, data);
    const auto lines = captured.lines();
    // More or fewer than one line is flagged with the event name. An empty capture returns an
    // empty string, which the caller's json::parse then rejects.
    EXPECT_EQ(lines.size(), 1u) << event;
    return lines.empty() ? std::string() : lines.front();
}

TEST(StatusReporterTest, LineIsCompactJsonOfEventAndData) {
    struct Case {
        std::string event;
        sonigrab::CaptureEventData data;
        json expected;
    };
    // The last case passes a data key named "event": the expected object holds only its value, so
    // a data entry replaces the event name instead of producing a duplicate key.
    const std::vector<Case> cases = {
        {"mic_started", {}, json{{"event", "mic_started"}}},
        {"restarting", {{"source", "system"}}, json{{"event", "restarting"}, {"source", "system"}}},
        {"restart_failed",
         {{"source", "microphone"}, {"error", "Device gone: {x, y}"}},
         json{{"event", "restart_failed"}, {"source", "microphone"}, {"error", "Device gone: {x, y}"}}},
        {"stream_error", {{"event", "replaced"}}, json{{"event", "replaced"}}},
    };
    for (const auto& c : cases) {
        const std::string line = emitted(c.event, c.data);
        SCOPED_TRACE(line);
        EXPECT_TRUE(line.starts_with("{"));
        EXPECT_TRUE(isCompact(line));
        // Comparing parsed objects checks content without depending on key order.
        EXPECT_EQ(json::parse(line), c.expected);
    }
}

TEST(StatusReporterTest, StringsAreEscapedAndStayOnOneLine) {
    const std::string error = "Failed at /dev/snd \"card\"\nnext\ttab \\ back";
    const std::string line = emitted("stream_error", {{"source", "system"}, {"error", error}});

    EXPECT_NE(line.find(R"(\/dev\/snd)"), std::string::npos) << line;
    // The first plain "/dev" must sit exactly one character after the first "\/dev", i.e. no
    // unescaped solidus comes before it.
    EXPECT_EQ(line.find("/dev"), line.find(R"(\/dev)") + 1) << "a solidus without its backslash";
    EXPECT_NE(line.find(R"(\"card\")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"(\n)"), std::string::npos) << line;
    // The newline in the value appears only in its escaped form, so the event stays on one line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(json::parse(line)["error"], error);
}

TEST(StatusReporterTest, SolidusInKeysIsEscapedToo) {
    const std::string line = emitted("restarted", {{"a/b", "c/d"}});
    // Keys get the same solidus escaping as values, and the raw "a/b" never appears.
    EXPECT_EQ(line.find("a/b"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("a\/b":"c\/d")"), std::string::npos) << line;
    EXPECT_EQ(json::parse(line)["a/b"], "c/d");
}

TEST(StatusReporterTest, NonAsciiIsWrittenAsUtf8) {
    const std::string error = "Périphérique débranché — 麦克风";
    const std::string line = emitted("restart_failed", {{"error", error}});
    EXPECT_NE(line.find(error), std::string::npos) << line;
    EXPECT_EQ(line.find("\\u"), std::string::npos) << line;
    EXPECT_EQ(json::parse(line)["error"], error);
}

TEST(StatusReporterTest, InvalidUtf8IsReplacedAndTheLineStillWritten) {
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string event;
        sonigrab::CaptureEventData data;
        json expected;
    };
    // One invalid sequence each in a value, in a key and at the end of the event name (a truncated
    // multi-byte sequence). Each becomes one replacement character, and the byte that follows it,
    // "(" in the first case, is kept.
    const std::vector<Case> cases = {
        {"restart_failed",
         {{"error", "bad \xC3\x28 bytes"}},
         json{{"event", "restart_failed"}, {"error", "bad " + replacement + "( bytes"}}},
        {"stream_error",
         {{"bad\xFFkey", "value"}},
         json{{"event", "stream_error"}, {"bad" + replacement + "key", "value"}}},
        {"bad\xE2\x82", {}, json{{"event", "bad" + replacement}}},
    };
    for (const auto& c : cases) {
        const std::string line = emitted(c.event, c.data);
        SCOPED_TRACE(line);
        EXPECT_EQ(json::parse(line), c.expected);
    }
}

}  // namespace
