/*
 * Checks the helpers that read a client's server properties: property() treats a missing key and
 * an empty value alike as absent, and clientProcessId() accepts only plain decimal text from 1 to
 * 2147483647.
 */
#include "platform/linux/ServerProperties.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::linux_audio {
namespace {

TEST(ServerPropertiesTest, PropertyIsNoneWhenMissingOrEmpty) {
    const Properties properties{{"application.name", "recorder"}, {"device.vendor.name", ""}};
    EXPECT_EQ(property(properties, "application.name"), "recorder");
    EXPECT_EQ(property(properties, "device.vendor.name"), std::nullopt);
    EXPECT_EQ(property(properties, "application.id"), std::nullopt);
}

TEST(ServerPropertiesTest, ClientProcessIdIsAPlainPositiveNumber) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::int32_t> pid;
    };
    const std::vector<Case> cases = {
        {"1234", 1234},
        {"1", 1},
        {"2147483647", 2147483647},
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"12a", std::nullopt},
        {"2147483648", std::nullopt},
    };
    for (const auto& c : cases) {
        Properties properties{{"application.name", "recorder"}};
        if (c.text) {
            // Without the key the result must be empty; with it, a sign, spaces, zero, letters or
            // a value past INT32_MAX also give nullopt.
            properties[PA_PROP_APPLICATION_PROCESS_ID] = *c.text;
        }
        // The failure message shows the text, or '(missing)' for the case without the key.
        EXPECT_EQ(clientProcessId(properties), c.pid) << c.text.value_or("(missing)");
    }
}

}  // namespace
}  // namespace platform::linux_audio
