// The /proc/PID/stat parser on any text, and on well-formed records whose
// command name is arbitrary bytes (a process chooses its own name).
#include "platform/linux/ProcStat.hpp"
#include "FuzzCheck.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using platform::linux_audio::kMaxCommandLength;
using platform::linux_audio::parseProcStat;

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The command is the name cut before the character that straddles the limit.
void checkCommand(const std::string& command, std::string_view name) {
    FUZZ_CHECK(command.size() <= kMaxCommandLength);
    FUZZ_CHECK(name.substr(0, command.size()) == command);
    if (name.size() <= kMaxCommandLength) {
        FUZZ_CHECK(command.size() == name.size());
        return;
    }
    for (std::size_t i = command.size() + 1; i <= kMaxCommandLength; ++i) {
        FUZZ_CHECK(isContinuationByte(name[i]));
    }
    FUZZ_CHECK(command.empty() || !isContinuationByte(name[command.size()]));
}

void checkAnyText(std::string_view text) {
    const auto record = parseProcStat(text);
    if (!record) {
        return;
    }
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    FUZZ_CHECK(open != std::string_view::npos && close != std::string_view::npos && open < close);
    checkCommand(record->command, text.substr(open + 1, close - open - 1));
    // The parent pid is the fourth field: right after ") S ".
    FUZZ_CHECK(text.size() > close + 4);
    const char first = text[close + 4];
    FUZZ_CHECK(first == '-' || (first >= '0' && first <= '9'));
}

void checkRecordWithName(FuzzedDataProvider& data) {
    const auto parent = data.ConsumeIntegral<std::int32_t>();
    const char state = data.ConsumeIntegralInRange<char>('A', 'Z');
    const std::string name = data.ConsumeRemainingBytesAsString();
    const std::string text = "4242 (" + name + ") " + state + " " + std::to_string(parent) + " 4242 4242 0 -1\n";
    const auto record = parseProcStat(text);
    FUZZ_CHECK(record.has_value());
    FUZZ_CHECK(record->parentPid == parent);
    checkCommand(record->command, name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    checkAnyText(std::string_view(reinterpret_cast<const char*>(bytes), size));
    FuzzedDataProvider data(bytes, size);
    checkRecordWithName(data);
    return 0;
}
