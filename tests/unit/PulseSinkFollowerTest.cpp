/*
 * Checks PulseSinkFollower, which decides whether a recording of a sink's monitor should move when
 * the server's default sink changes. It is built from the sink being recorded, the default at
 * creation, the sink list and, optionally, a listed-as-default flag. follows() says whether it
 * tracks the default at all, sinkToFollow() returns the sink to move to or nothing, and movedTo()
 * records a completed move.
 */
#include "platform/linux/PulseSinkFollower.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::linux_audio {
namespace {

// Only the name and the monitor source are set; the follower needs nothing else.
SinkInfo sink(const std::string& name, const std::string& monitor) {
    SinkInfo info;
    info.name = name;
    info.monitorSourceName = monitor;
    return info;
}

// "hdmi" has an empty monitor name and stands for a sink with no monitor.
const std::vector<SinkInfo> kSinks{sink("speakers", "speakers.monitor"), sink("headphones", "headphones.monitor"),
                                   sink("hdmi", "")};

// A follower tracks the default when the recorded sink was the default, when it was listed as the
// default, or when the default named no listed sink or was empty; only a recording of another
// listed sink stays put.
TEST(PulseSinkFollowerTest, FollowsOnlyWhatWasTheDefaultOrWhenTheDefaultNamedNoSink) {
    const struct {
        const char* name;
        const char* recorded;
        const char* defaultSink;
        bool listedAsDefault;
        bool follows;
    } cases[] = {
        {"made for the default", "speakers", "speakers", false, true},
        {"made for another sink", "headphones", "speakers", false, false},
        {"listed as the default, the server settled elsewhere since", "headphones", "speakers", true, true},
        {"the default names a sink that is gone", "headphones", "bluetooth", false, true},
        {"no default", "headphones", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PulseSinkFollower(c.recorded, c.defaultSink, kSinks, c.listedAsDefault).follows(), c.follows);
    }
}

TEST(PulseSinkFollowerTest, MovesToTheNewDefaultsMonitorAndOnlyThere) {
    const struct {
        const char* name;
        const char* defaultSink;
        std::optional<std::string> target;
    } cases[] = {
        {"the default changed", "headphones", "headphones.monitor"},
        {"the default is where it records", "speakers", std::nullopt},
        {"the default names no sink yet", "bluetooth", std::nullopt},
        {"no default", "", std::nullopt},
        {"the default has no monitor", "hdmi", std::nullopt},
    };
    // Records "speakers" while "speakers" is the default, so it follows.
    const PulseSinkFollower follower("speakers", "speakers", kSinks);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A target comes back only when the new default is a listed sink other than the recorded
        // one and has a monitor.
        const auto next = follower.sinkToFollow(c.defaultSink, kSinks);
        ASSERT_EQ(next.has_value(), c.target.has_value());
        if (next) {
            EXPECT_EQ(next->monitorSourceName, *c.target);
            // The returned sink is the new default itself, not merely its monitor.
            EXPECT_EQ(next->name, c.defaultSink);
        }
    }
}

TEST(PulseSinkFollowerTest, AfterAMoveTheNewSinkIsWhereItRecordsAndTheOldOneIsATargetAgain) {
    PulseSinkFollower follower("speakers", "speakers", kSinks);
    // After the move "headphones" is recorded, so it is no target, and "speakers" becomes one
    // again.
    follower.movedTo("headphones");
    EXPECT_EQ(follower.recordedSink(), "headphones");
    EXPECT_FALSE(follower.sinkToFollow("headphones", kSinks));
    const auto back = follower.sinkToFollow("speakers", kSinks);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->monitorSourceName, "speakers.monitor");
}

TEST(PulseSinkFollowerTest, AStreamPinnedToAnotherSinkNeverMoves) {
    // "headphones" was recorded while "speakers" was the default, so follows() is false and no
    // default, not even the recorded sink, gives a target.
    const PulseSinkFollower follower("headphones", "speakers", kSinks);
    for (const char* defaultSink : {"speakers", "hdmi", "headphones"}) {
        EXPECT_FALSE(follower.sinkToFollow(defaultSink, kSinks)) << defaultSink;
    }
}

// A stream started while the server still named a vanished default follows
// the default the server settles on.
TEST(PulseSinkFollowerTest, AStreamStartedBeforeTheServerSettledFollowsTheSettledDefault) {
    // "bluetooth" is not in kSinks, so the follower follows and takes the listed default the
    // server names later.
    const PulseSinkFollower follower("headphones", "bluetooth", kSinks);
    const auto next = follower.sinkToFollow("speakers", kSinks);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->name, "speakers");
}

}  // namespace
}  // namespace platform::linux_audio
