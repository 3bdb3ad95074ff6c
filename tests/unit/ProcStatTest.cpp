/*
 * Checks parseProcStat on single lines in the kernel's stat format: a pid, a command in
 * parentheses, a state letter, then the parent pid. Each StatCase gives a line with either the
 * parent and command it must yield or no parent when the text must be refused; the case name
 * doubles as the test name.
 */
#include "platform/linux/ProcStat.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform::linux_audio {
namespace {

struct StatCase {
    const char* name;
    std::string text;
    std::optional<std::int32_t> parent;  // none: the text is refused
    std::string command;
};

class ProcStatTest : public testing::TestWithParam<StatCase> {};

// The command runs from the first '(' to the last ')': in "77 (a) (b c) R 42" that gives "a) (b
// c", and the parent is the second field after that last ')', here 42.
TEST_P(ProcStatTest, ReadsParentAndCommand) {
    const StatCase& c = GetParam();
    const auto record = parseProcStat(c.text);
    if (!c.parent) {
        EXPECT_FALSE(record.has_value()) << "parsed as " << record->command;
        return;
    }
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->parentPid, *c.parent);
    EXPECT_EQ(record->command, c.command);
}

// Commands longer than fifteen bytes are cut to fifteen, backing off to a whole UTF-8 character:
// fourteen letters plus the two-byte é make sixteen bytes, so the cut keeps fourteen. A trailing
// newline is optional, a parent of 0 is accepted, and a parent field with trailing non-digits is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProcStatTest,
    testing::Values(StatCase{"plain", "1234 (bash) S 1000 1234 1234 34816 0 4194560\n", 1000, "bash"},
                    StatCase{"blanks_and_parentheses", "77 (a) (b c) R 42 77 77 0 -1\n", 42, "a) (b c"},
                    // A name that imitates the fields after it must not be taken for them.
                    StatCase{"name_mimics_fields", "10 (x) S 999 () S 7 10 10 0\n", 7, "x) S 999 ("},
                    StatCase{"closing_parenthesis_only", "5 ()) S 3 5 5\n", 3, ")"},
                    StatCase{"empty_name", "9 () S 2 9 9\n", 2, ""},
                    StatCase{"no_parent", "1 (init) S 0 1 1 0\n", 0, "init"},
                    StatCase{"last_field", "8 (sh) Z 4", 4, "sh"},
                    StatCase{"cut_to_fifteen", "3 (abcdefghijklmnopq) S 1 3\n", 1, "abcdefghijklmno"},
                    // 14 letters and a two-byte letter: the cut must not split it.
                    StatCase{"cut_keeps_whole_characters", "3 (abcdefghijklmn\xC3\xA9) S 1 3\n", 1, "abcdefghijklmn"},
                    StatCase{"multibyte_fits", "3 (d\xC3\xA9j\xC3\xA0) S 1 3\n", 1, "d\xC3\xA9j\xC3\xA0"},
                    StatCase{"empty_text", "", std::nullopt, ""},
                    StatCase{"no_parentheses", "123 bash S 1 2\n", std::nullopt, ""},
                    StatCase{"parentheses_reversed", "123 )bash( S 1 2\n", std::nullopt, ""},
                    StatCase{"no_parent_field", "1 (x) S", std::nullopt, ""},
                    StatCase{"parent_not_a_number", "1 (x) S abc 1\n", std::nullopt, ""},
                    StatCase{"parent_with_junk", "1 (x) S 12ab 1\n", std::nullopt, ""},
                    StatCase{"nothing_after_name", "1 (x)", std::nullopt, ""}),
    [](const testing::TestParamInfo<StatCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::linux_audio
