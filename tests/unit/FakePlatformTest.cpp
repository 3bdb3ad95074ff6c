/*
 * Exercises the fake platform pieces that other tests run against: the audio engine and its
 * factory, the audio property objects, screen capture streams, capture devices, and the bundle
 * that hands them all out as one Platform. Each test scripts a fake with queued settings, planned
 * failures or held requests, drives it the way production code would, then checks both what a
 * caller sees and what the fake recorded, such as call lists, counts and removed buses. Many
 * checks compare thread ids, because each fake delivers on a tap thread, a given serial queue, or
 * some thread other than the caller. Results written from other threads are gathered under a mutex
 * and read only after a wait, a drain or a call that returns once delivery has happened.
 */
#include "fake/FakePlatform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform::fake {
namespace {

// Two distinct property addresses used throughout; only the selector is given, so matching tests
// rely on these comparing equal to themselves and unequal to each other.
constexpr AudioObjectPropertyAddress kDefaultInput{kAudioHardwarePropertyDefaultInputDevice};
constexpr AudioObjectPropertyAddress kProcessList{kAudioHardwarePropertyProcessObjectList};

// --- Audio engines ---------------------------------------------------------

// Tags each buffer with its number in its first sample.
PcmBufferPtr tagged(const FakeAudioEngine& engine, int tag) {
    // Every sample the generator is asked for gets the tag, so a tap can recover it from channel
    // 0, frame 0 without knowing the buffer's size.
    return engine.makeInputBuffer(1, [tag](std::uint32_t, std::uint32_t) { return static_cast<float>(tag); });
}

// One tap invocation: which tagged buffer arrived and on which thread, so tests can check both
// order and thread.
struct Delivery {
    int tag;
    std::thread::id thread;
};

// Buffers handed to push are queued and run by the engine's own tap thread one after another;
// pushAndWait returns true once the tap has taken its buffer.
TEST(FakeAudioEngineTest, TapGetsQueuedBuffersInPushOrderOnOneThreadOfItsOwn) {
    FakeAudioEngine engine({});
    std::mutex mutex;
    std::vector<Delivery> deliveries;
    engine.installTap(0, 4096, std::nullopt, [&](const PcmBufferPtr& buffer, const AudioTime&) {
        std::lock_guard lock(mutex);
        deliveries.push_back({static_cast<int>(buffer->floatChannelData()[0][0]), std::this_thread::get_id()});
    });
    constexpr int kPushed = 200;
    for (int i = 0; i < kPushed; ++i) {
        engine.push(tagged(engine, i));
    }
    // Since the tap thread works through its queue in order, waiting for tag 200 also waits for
    // tags 0 to 199, so the list is complete once this returns.
    EXPECT_TRUE(engine.pushAndWait(tagged(engine, kPushed)));

    std::lock_guard lock(mutex);
    // 201 deliveries: tags 0 to 199 from push plus tag 200 from pushAndWait.
    ASSERT_EQ(deliveries.size(), static_cast<std::size_t>(kPushed + 1));
    for (int i = 0; i <= kPushed; ++i) {
        const auto& delivery = deliveries[static_cast<std::size_t>(i)];
        ASSERT_EQ(delivery.tag, i);
        // Every delivery shares the first one's thread, so the queue is served by a single tap
        // thread.
        EXPECT_EQ(delivery.thread, deliveries.front().thread);
    }
    // That thread is not the test thread, so push never runs the tap on the caller.
    EXPECT_NE(deliveries.front().thread, std::this_thread::get_id());
}

// pushOnThisThread runs the tap block on the calling thread; while it is still inside the block, a
// buffer queued for the tap thread must wait, so two tap invocations never overlap.
TEST(FakeAudioEngineTest, ABufferPushedWhileTheTapBlockRunsWaitsForItToReturn) {
    FakeAudioEngine engine({});
    std::mutex mutex;
    std::vector<int> started;
    std::vector<int> finished;
    std::promise<void> release;
    // Shared so the tap block can wait on it from whatever thread it runs on; release.set_value
    // later lets tag 1 leave the block.
    std::shared_future<void> released = release.get_future().share();
    engine.installTap(0, 4096, std::nullopt, [&](const PcmBufferPtr& buffer, const AudioTime&) {
        const int tag = static_cast<int>(buffer->floatChannelData()[0][0]);
        {
            std::lock_guard lock(mutex);
            started.push_back(tag);
        }
        if (tag == 1) {
            // Only tag 1 blocks, which keeps the direct thread inside the tap block until the test
            // releases it.
            released.wait();
        }
        std::lock_guard lock(mutex);
        finished.push_back(tag);
    });
    auto startedCount = [&] {
        std::lock_guard lock(mutex);
        return started.size();
    };

    // The first buffer sits in the tap block on a thread of the test's ...
    std::thread direct([&] { engine.pushOnThisThread(tagged(engine, 1)); });
    // Tag 2 is pushed only after tag 1 is known to be inside the block; pushing earlier would make
    // the order a race.
    ASSERT_TRUE(waitUntil([&] { return startedCount() == 1; }));
    // ... so the tap thread must hold the second one back.
    engine.push(tagged(engine, 2));
    // Here the wait is expected to time out: 100 ms with tag 2 still not started shows the tap
    // thread is held back.
    EXPECT_FALSE(waitUntil([&] { return startedCount() == 2; }, std::chrono::milliseconds(100)));
    release.set_value();
    direct.join();
    // Waits for the tap thread to finish tag 2, so both vectors are complete before they are read.
    engine.drainTapThread();

    std::lock_guard lock(mutex);
    // Tag 2 starting only after tag 1 finished (checked above) and both lists reading 1 then 2
    // show the invocations ran one after the other.
    EXPECT_EQ(started, (std::vector<int>{1, 2}));
    EXPECT_EQ(finished, (std::vector<int>{1, 2}));
}

// A direct delivery waits behind buffers already queued for the tap thread, so order is kept
// across both paths, and the direct one runs on the caller.
TEST(FakeAudioEngineTest, PushOnThisThreadComesAfterEarlierPushesAndRunsOnTheCaller) {
    FakeAudioEngine engine({});
    std::vector<Delivery> deliveries;  // the tap block runs one at a time
    engine.installTap(0, 4096, std::nullopt, [&](const PcmBufferPtr& buffer, const AudioTime&) {
        deliveries.push_back({static_cast<int>(buffer->floatChannelData()[0][0]), std::this_thread::get_id()});
    });
    for (int i = 0; i < 50; ++i) {
        engine.push(tagged(engine, i));
    }
    // Returns true when a tap took the buffer; because it runs after the 50 queued ones, all 51
    // deliveries are recorded when it returns and no wait is needed.
    ASSERT_TRUE(engine.pushOnThisThread(tagged(engine, 50)));

    ASSERT_EQ(deliveries.size(), 51u);
    for (int i = 0; i <= 50; ++i) {
        EXPECT_EQ(deliveries[static_cast<std::size_t>(i)].tag, i);
    }
    // The direct delivery ran on the test thread while the queued ones did not.
    EXPECT_EQ(deliveries.back().thread, std::this_thread::get_id());
    EXPECT_NE(deliveries.front().thread, std::this_thread::get_id());
}

// With no tap installed, both delivering calls return false; taps are removed by bus number.
TEST(FakeAudioEngineTest, NothingIsDeliveredWithoutATap) {
    FakeAudioEngine engine({});
    EXPECT_FALSE(engine.pushAndWait(tagged(engine, 1)));
    EXPECT_FALSE(engine.pushOnThisThread(tagged(engine, 1)));

    int delivered = 0;
    engine.installTap(0, 4096, std::nullopt, [&](const PcmBufferPtr&, const AudioTime&) { ++delivered; });
    // Removing bus 1 leaves the tap on bus 0 in place, so the next buffer is still delivered.
    engine.removeTap(1);  // another bus: the tap stays
    EXPECT_TRUE(engine.pushAndWait(tagged(engine, 1)));
    engine.removeTap(0);
    // After bus 0's tap is removed the buffer is not delivered, so the count stays at 1.
    EXPECT_FALSE(engine.pushAndWait(tagged(engine, 2)));
    EXPECT_EQ(delivered, 1);
    // Every removeTap call is recorded in call order, including the one for a bus that had no tap.
    EXPECT_EQ(engine.removedTapBuses(), (std::vector<std::uint32_t>{1, 0}));
}

// Queued settings are used one per makeEngine call, first in first out; once the queue is empty
// each engine takes the default settings current at that moment.
TEST(FakeAudioEngineFactoryTest, EachEngineTakesTheSettingsCurrentWhenItIsMade) {
    FakeAudioEngineFactory factory;
    // A start error attached to settings makes start() on that engine throw a PlatformException
    // carrying this error.
    const PlatformError noDevice{"FakeAudio", 561017449, "No input device"};
    factory.setDefaultSettings({.sampleRate = 22050, .channels = 1});
    factory.queueSettings({.sampleRate = 44100, .channels = 2});
    factory.queueSettings({.sampleRate = 16000, .channels = 1, .startError = noDevice});
    // With yieldNoEngine the factory returns no engine for that call, yet the call is still
    // counted.
    factory.queueSettings({.yieldNoEngine = true});

    struct Expected {
        bool made;
        double sampleRate;
        std::uint32_t channels;
        bool starts;
    };
    // Rows follow the queue: 44100 Hz stereo, then 16000 Hz mono whose start fails, then no
    // engine, then the 22050 Hz default twice.
    const std::vector<Expected> expected{
        {true, 44100, 2, true}, {true, 16000, 1, false}, {false, 0, 0, false},
        {true, 22050, 1, true}, {true, 22050, 1, true},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        auto engine = factory.makeEngine();
        ASSERT_EQ(engine != nullptr, expected[i].made);
        if (!engine) {
            continue;
        }
        // Bus 0 of the input node reports the rate and channel count from the settings, always as
        // 32-bit float.
        const AudioFormat format = engine->inputNode().outputFormat(0);
        EXPECT_EQ(format.sampleRate(), expected[i].sampleRate);
        EXPECT_EQ(format.channelCount(), expected[i].channels);
        EXPECT_EQ(format.commonFormat(), CommonFormat::pcmFormatFloat32);
        if (expected[i].starts) {
            EXPECT_NO_THROW(engine->start());
        } else {
            try {
                engine->start();
                ADD_FAILURE() << "start() did not throw";
            } catch (const PlatformException& error) {
                EXPECT_EQ(error.error().code, noDevice.code);
                EXPECT_STREQ(error.what(), "No input device");
            }
        }
        // An engine whose start threw is left not running.
        EXPECT_EQ(engine->isRunning(), expected[i].starts);
    }
    // Five calls but four engines: the call that yielded no engine adds nothing to engines().
    EXPECT_EQ(factory.makeCalls(), 5);
    const auto engines = factory.engines();
    ASSERT_EQ(engines.size(), 4u);
    // Index 1 is the 16000 Hz engine because the null result was not stored, so the defaults sit
    // at indices 2 and 3.
    EXPECT_EQ(engines[1]->inputNode().outputFormat(0).sampleRate(), 16000);
    EXPECT_EQ(factory.lastEngine(), engines.back());

    // Zero channels is refused when queued, before any engine is made.
    EXPECT_THROW(factory.queueSettings({.channels = 0}), std::invalid_argument);
}

// stopByItself ends a run the way the platform does without being asked, and the engine can be
// started again afterwards.
TEST(FakeAudioEngineTest, RunsFromAStartUntilItIsStoppedOrStopsByItself) {
    FakeAudioEngine engine({});
    EXPECT_FALSE(engine.isRunning());
    engine.prepare();
    engine.start();
    EXPECT_TRUE(engine.isRunning());
    engine.stopByItself();
    EXPECT_FALSE(engine.isRunning());
    engine.start();
    EXPECT_TRUE(engine.isRunning());
    engine.stop();
    EXPECT_FALSE(engine.isRunning());
    // Only calls made on the engine are logged: stopByItself does not appear, so the list has two
    // starts with no stop between them.
    EXPECT_EQ(engine.calls(),
              (std::vector<EngineCall>{EngineCall::prepare, EngineCall::start, EngineCall::start, EngineCall::stop}));
}

// --- Audio objects ---------------------------------------------------------

struct ListenerCall {
    // The registered queue's label if the listener ran on that queue, otherwise a marker that
    // fails the comparison.
    std::string queue;
    std::vector<AudioObjectPropertyAddress> addresses;
};

// Registers recording listeners on two serial queues; listeners run on those queues' threads, so
// their calls are collected under the mutex.
class FakeAudioObjectsListenerTest : public ::testing::Test {
protected:
    AudioObjectPropertyListenerBlock recorder(SerialQueue& queue) {
        // Each call makes a new shared block, so two recorders are distinct registrations even on
        // the same queue; removal matches on the block pointer itself.
        return std::make_shared<const AudioObjectPropertyListener>(
            [this, &queue](std::uint32_t count, const AudioObjectPropertyAddress* addresses) {
                // The fake must call each listener on the queue it was registered with.
                std::lock_guard lock(mutex);
                calls.push_back({queue.isCurrent() ? queue.label() : "wrong queue",
                                 std::vector<AudioObjectPropertyAddress>(addresses, addresses + count)});
            });
    }

    std::vector<ListenerCall> takeCalls() {
        std::lock_guard lock(mutex);
        // Returns the calls so far and leaves the list empty, so each take sees only what happened
        // since the previous one.
        return std::exchange(calls, {});
    }

    FakeAudioObjects objects;
    SerialQueue first{"first"};
    SerialQueue second{"second"};
    std::mutex mutex;
    std::vector<ListenerCall> calls;
};

// notify reaches only listeners registered for that object and address, and returns how many it
// called.
TEST_F(FakeAudioObjectsListenerTest, NotifyCallsEachMatchingListenerOnItsOwnQueue) {
    auto onFirst = recorder(first);
    auto onSecond = recorder(second);
    ASSERT_EQ(objects.addPropertyListenerBlock(1, kDefaultInput, first, onFirst), 0);
    ASSERT_EQ(objects.addPropertyListenerBlock(1, kDefaultInput, second, onSecond), 0);
    ASSERT_EQ(objects.addPropertyListenerBlock(1, kProcessList, first, recorder(first)), 0);
    ASSERT_EQ(objects.addPropertyListenerBlock(77, kDefaultInput, first, recorder(first)), 0);

    // Two calls, onFirst and onSecond; the listener for the other address and the one on object 77
    // are skipped. The calls are taken right away, so notify returns only after the listeners have
    // run.
    EXPECT_EQ(objects.notify(1, {kDefaultInput}), 2u);
    auto calls = takeCalls();
    ASSERT_EQ(calls.size(), 2u);
    // The two queues run concurrently, so calls are sorted by label before being compared.
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.queue < b.queue; });
    EXPECT_EQ(calls[0].queue, "first");
    EXPECT_EQ(calls[1].queue, "second");
    for (const auto& call : calls) {
        EXPECT_EQ(call.addresses, std::vector<AudioObjectPropertyAddress>{kDefaultInput});
    }

    // A notification that does not name the registered address still reaches it.
    EXPECT_EQ(objects.notify(1, kDefaultInput, {kProcessList, kProcessList}), 2u);
    calls = takeCalls();
    ASSERT_EQ(calls.size(), 2u);
    // Both listeners get the same list, so checking the first call is enough without sorting.
    EXPECT_EQ(calls[0].addresses, (std::vector<AudioObjectPropertyAddress>{kProcessList, kProcessList}));

    // No listener is registered on object 2, so nothing is called.
    EXPECT_EQ(objects.notify(2, {kDefaultInput}), 0u);
    EXPECT_TRUE(takeCalls().empty());
}

// A removal succeeds only when object, address, queue and the very same block pointer all match a
// registration.
TEST_F(FakeAudioObjectsListenerTest, RemovalMatchesObjectAddressQueueAndTheVeryBlock) {
    auto listener = recorder(first);
    auto other = recorder(second);
    ASSERT_EQ(objects.addPropertyListenerBlock(1, kDefaultInput, first, listener), 0);
    ASSERT_EQ(objects.addPropertyListenerBlock(1, kDefaultInput, second, other), 0);
    // A new block holding a copy of the same callable: equal in content but a different pointer.
    const auto lookalike = std::make_shared<const AudioObjectPropertyListener>(*listener);

    struct Removal {
        const char* what;
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        SerialQueue* queue;
        AudioObjectPropertyListenerBlock block;
        bool removes;
    };
    const std::vector<Removal> removals{
        {"another queue", 1, kDefaultInput, &second, listener, false},
        {"an equal copy of the block", 1, kDefaultInput, &first, lookalike, false},
        {"another address", 1, kProcessList, &first, listener, false},
        {"another object", 2, kDefaultInput, &first, listener, false},
        {"no block", 1, kDefaultInput, &first, nullptr, false},
        {"the registration", 1, kDefaultInput, &first, listener, true},
        {"the same again", 1, kDefaultInput, &first, listener, false},
    };
    for (const auto& removal : removals) {
        SCOPED_TRACE(removal.what);
        const OSStatus status =
            objects.removePropertyListenerBlock(removal.object, removal.address, *removal.queue, removal.block);
        // Rows run in order, so the repeat after the real removal fails because that registration
        // is already gone.
        EXPECT_EQ(status == kAudioHardwareNoError, removal.removes);
    }

    // Only the registration on the second queue is left, and it still receives notifications.
    EXPECT_EQ(objects.listenerCount(1, kDefaultInput), 1u);
    EXPECT_EQ(objects.notify(1, {kDefaultInput}), 1u);
    const auto calls = takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].queue, "second");
}

// A planned add failure returns the planned status and registers nothing; here it covers only one
// add, so the next add succeeds.
TEST_F(FakeAudioObjectsListenerTest, FailedAddRegistersNothing) {
    const OSStatus refused = 1852797029;
    objects.failListenerAdds(1, kDefaultInput, refused);
    EXPECT_EQ(objects.addPropertyListenerBlock(1, kDefaultInput, first, recorder(first)), refused);
    EXPECT_EQ(objects.listenerCount(), 0u);
    EXPECT_EQ(objects.notify(1, {kDefaultInput}), 0u);
    EXPECT_EQ(objects.addPropertyListenerBlock(1, kDefaultInput, first, recorder(first)), 0);
    EXPECT_EQ(objects.listenerCount(), 1u);
}

// Presets the output to a marker so a caller can tell whether a failed read wrote anything; size
// is passed as the room available.
std::pair<OSStatus, std::uint32_t> readUInt32(FakeAudioObjects& objects, AudioObjectID object,
                                              const AudioObjectPropertyAddress& address) {
    std::uint32_t value = 0xDEADBEEF;
    std::uint32_t size = sizeof(value);
    const OSStatus status = objects.getPropertyData(object, address, size, &value);
    return {status, value};
}

// failReads makes the next given number of reads fail with the status and leave the output
// untouched; afterwards the stored value comes back.
TEST(FakeAudioObjectsTest, PlannedFailuresAreUsedUpInOrderAndLeaveTheOutputAlone) {
    FakeAudioObjects objects;
    const OSStatus failure = -50;
    objects.setUInt32(1, kDefaultInput, 42);
    objects.failReads(1, kDefaultInput, failure, 2);

    using Read = std::pair<OSStatus, std::uint32_t>;
    EXPECT_EQ(readUInt32(objects, 1, kDefaultInput), (Read{failure, 0xDEADBEEF}));
    EXPECT_EQ(readUInt32(objects, 1, kDefaultInput), (Read{failure, 0xDEADBEEF}));
    EXPECT_EQ(readUInt32(objects, 1, kDefaultInput), (Read{0, 42}));

    // kAlways keeps failing every read until a new plan replaces it; a plan with status 0 lets
    // reads through again.
    objects.failReads(1, kDefaultInput, failure, FakeAudioObjects::kAlways);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(readUInt32(objects, 1, kDefaultInput).first, failure);
    }
    objects.failReads(1, kDefaultInput, 0);
    EXPECT_EQ(readUInt32(objects, 1, kDefaultInput), (Read{0, 42}));
    // Every read is counted, failed or not: 3 + 5 + 1 = 9.
    EXPECT_EQ(objects.readCount(1, kDefaultInput), 9);

    // An unset property on a known object and an unknown object give different statuses.
    EXPECT_EQ(readUInt32(objects, 1, kProcessList).first, FakeAudioObjects::kUnknownPropertyStatus);
    EXPECT_EQ(readUInt32(objects, 5, kDefaultInput).first, FakeAudioObjects::kBadObjectStatus);
}

// An array of three 32-bit values reports 3 × 4 = 12 bytes; a planned size-query failure is used
// up by the first query.
TEST(FakeAudioObjectsTest, ArraysReportTheirSizeAndReadsStopAtTheRoomGiven) {
    FakeAudioObjects objects;
    objects.setUInt32Array(1, kProcessList, {5, 6, 7});
    objects.failSizeQueries(1, kProcessList, -1);

    std::uint32_t size = 0;
    EXPECT_EQ(objects.getPropertyDataSize(1, kProcessList, size), -1);
    ASSERT_EQ(objects.getPropertyDataSize(1, kProcessList, size), 0);
    EXPECT_EQ(size, 12u);

    std::uint32_t values[3] = {0, 0, 0};
    std::uint32_t room = 8;
    // Room for 8 bytes holds two values, so the third slot keeps its 0 and the size stays 8.
    ASSERT_EQ(objects.getPropertyData(1, kProcessList, room, values), 0);
    EXPECT_EQ(room, 8u);
    EXPECT_EQ(values[0], 5u);
    EXPECT_EQ(values[1], 6u);
    EXPECT_EQ(values[2], 0u);

    // A list that shrank after its size was asked: the read writes what there is.
    objects.setReportedSize(1, kProcessList, 16);
    ASSERT_EQ(objects.getPropertyDataSize(1, kProcessList, size), 0);
    EXPECT_EQ(size, 16u);
    std::uint32_t more[4] = {0, 0, 0, 0};
    ASSERT_EQ(objects.getPropertyData(1, kProcessList, size, more), 0);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(more[3], 0u);
}

// --- Screen capture --------------------------------------------------------

TEST(FakeScreenCaptureTest, ContentQueriesTakeQueuedAnswersInOrderThenTheDefault) {
    // Queued answers are given out one per query in order; once they run out every query gets the
    // default content, a single display with id 1.
    FakeScreenCapture capture;
    capture.queueContentAnswer(FakeScreenCapture::userDeclinedError());
    capture.queueContentAnswer(ShareableContent{{Display{7, "a"}, Display{8, "b"}}});

    struct Answer {
        std::optional<ShareableContent> content;
        std::optional<PlatformError> error;
        std::thread::id thread;
    };
    auto query = [&] {
        // Each query blocks on its own promise until the completion runs, which happens on another
        // thread.
        std::promise<Answer> answer;
        capture.getShareableContent([&](std::optional<ShareableContent> content, std::optional<PlatformError> error) {
            answer.set_value({std::move(content), std::move(error), std::this_thread::get_id()});
        });
        return answer.get_future().get();
    };

    const Answer declined = query();
    ASSERT_TRUE(declined.error);
    EXPECT_FALSE(declined.content);
    EXPECT_EQ(declined.error->domain, kScreenCaptureErrorDomain);
    EXPECT_EQ(declined.error->code, kUserDeclinedErrorCode);
    EXPECT_NE(declined.thread, std::this_thread::get_id());

    const Answer two = query();
    ASSERT_TRUE(two.content);
    EXPECT_FALSE(two.error);
    ASSERT_EQ(two.content->displays.size(), 2u);
    EXPECT_EQ(two.content->displays[0].displayID, 7u);

    for (int i = 0; i < 2; ++i) {
        const Answer fallback = query();
        ASSERT_TRUE(fallback.content);
        ASSERT_EQ(fallback.content->displays.size(), 1u);
        EXPECT_EQ(fallback.content->displays[0].displayID, 1u);
    }
    // All four queries are counted, including the two answered by the default.
    EXPECT_EQ(capture.contentQueries(), 4);
}

// Serves as both output and delegate; records the sample count of each buffer, whether all arrived
// on its queue, and each stop error with the thread it came on.
class RecordingReceiver final : public StreamOutput, public StreamDelegate {
public:
    explicit RecordingReceiver(SerialQueue& queue) : queue_(queue) {}

    void streamDidOutputSampleBuffer(CaptureStream&, const SampleBuffer& buffer, StreamOutputType) override {
        std::lock_guard lock(mutex);
        // Once any buffer arrives off the registered queue the flag stays false.
        onQueue = onQueue && queue_.isCurrent();
        samples.push_back(buffer.numSamples);
    }
    void streamDidStopWithError(CaptureStream&, const PlatformError& error) override {
        std::lock_guard lock(mutex);
        stopThread = std::this_thread::get_id();
        stopErrors.push_back(error.code);
    }

    std::mutex mutex;
    bool onQueue = true;
    std::vector<std::int64_t> samples;
    std::vector<long> stopErrors;
    std::thread::id stopThread;

private:
    SerialQueue& queue_;
};

// The first stream made takes the queued settings and refuses outputs; the second uses defaults.
// deliver returns how many outputs of the type were reached, stopWithError whether a delegate was
// told.
TEST(FakeScreenCaptureTest, StreamsDeliverOnTheOutputQueueAndFailThroughTheDelegate) {
    FakeScreenCapture capture;
    const PlatformError refused{"FakeCapture", 3, "cannot add output"};
    capture.queueStreamSettings({.addOutputError = refused});
    SerialQueue audioQueue("audio");
    auto receiver = std::make_shared<RecordingReceiver>(audioQueue);

    auto refusing = capture.makeStream({}, {}, receiver);
    EXPECT_THROW(refusing->addStreamOutput(receiver, StreamOutputType::audio, audioQueue), PlatformException);

    auto stream = capture.makeStream({}, {}, receiver);
    ASSERT_EQ(capture.streams().size(), 2u);
    auto fake = capture.lastStream();
    // The refusing stream kept no output after its failed add.
    EXPECT_TRUE(capture.streams()[0]->outputs().empty());
    stream->addStreamOutput(receiver, StreamOutputType::audio, audioQueue);
    std::promise<std::optional<PlatformError>> started;
    stream->startCapture([&](const std::optional<PlatformError>& error) { started.set_value(error); });
    EXPECT_FALSE(started.get_future().get());
    EXPECT_TRUE(fake->isCapturing());

    // Two channels of three samples each make one buffer with numSamples 3, reaching the single
    // audio output.
    EXPECT_EQ(fake->deliver(makeAudioSampleBuffer({{0.f, 1.f, 2.f}, {3.f, 4.f, 5.f}})), 1u);
    // No screen output was added, so a screen buffer reaches nobody.
    EXPECT_EQ(fake->deliver(makeAudioSampleBuffer({{0.f}}), StreamOutputType::screen), 0u);
    EXPECT_TRUE(fake->stopWithError({"FakeCapture", -1, "sink removed"}));
    EXPECT_FALSE(fake->isCapturing());
    {
        std::lock_guard lock(receiver->mutex);
        EXPECT_TRUE(receiver->onQueue);
        // Results are read with no wait, so deliver and stopWithError return only after the
        // receiver has run.
        EXPECT_EQ(receiver->samples, std::vector<std::int64_t>{3});
        EXPECT_EQ(receiver->stopErrors, std::vector<long>{-1});
        EXPECT_NE(receiver->stopThread, std::this_thread::get_id());
    }

    // Dropping the only strong reference leaves the stream nothing to deliver to, so both calls
    // report no receiver.
    receiver.reset();  // outputs and delegates are held weakly
    EXPECT_EQ(fake->deliver(makeAudioSampleBuffer({{0.f}})), 0u);
    EXPECT_FALSE(fake->stopWithError({"FakeCapture", -1, "again"}));
}

TEST(FakeScreenCaptureTest, SampleBufferHoldsTheChannelsOneAfterTheOther) {
    // Channels are laid out one after another, so {1,2} and {3,4} give floats 1, 2, 3, 4: 2 frames
    // × 2 channels × 4 bytes = 16 bytes, with numSamples counting frames.
    const SampleBuffer buffer = makeAudioSampleBuffer({{1.f, 2.f}, {3.f, 4.f}}, 44100);
    ASSERT_TRUE(buffer.formatDescription);
    EXPECT_EQ(buffer.formatDescription->mSampleRate, 44100);
    EXPECT_EQ(buffer.formatDescription->mChannelsPerFrame, 2u);
    EXPECT_EQ(buffer.numSamples, 2);
    ASSERT_TRUE(buffer.dataBuffer);
    ASSERT_EQ(buffer.dataBuffer->size(), 16u);
    float samples[4];
    std::memcpy(samples, buffer.dataBuffer->data(), sizeof(samples));
    EXPECT_EQ(std::vector<float>(samples, samples + 4), (std::vector<float>{1.f, 2.f, 3.f, 4.f}));
    // Channels of different lengths are refused.
    EXPECT_THROW(makeAudioSampleBuffer({{1.f}, {1.f, 2.f}}), std::invalid_argument);
}

// --- Capture devices -------------------------------------------------------

TEST(FakeCaptureDevicesTest, HeldRequestsWaitForTheReleaseAndAreAnsweredOffTheCaller) {
    // While holding is on, requests are kept unanswered; releasing answers each with the answer
    // set at release time, on a thread other than the caller's.
    FakeCaptureDevices devices;
    devices.setHoldRequests(true);
    std::mutex mutex;
    std::vector<std::pair<bool, std::thread::id>> answers;
    auto record = [&](bool granted) {
        std::lock_guard lock(mutex);
        answers.emplace_back(granted, std::this_thread::get_id());
    };
    devices.requestAccess(record);
    devices.requestAccess(record);
    EXPECT_EQ(devices.heldRequests(), 2u);
    EXPECT_EQ(devices.calls().requestAccess, 2);

    devices.setRequestAnswer(false);
    // Returns how many held requests were released; the answer set just before, false, is what
    // they get.
    EXPECT_EQ(devices.releaseRequests(), 2u);
    // Answers arrive asynchronously after the release, so the test waits for both.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return answers.size() == 2;
    }));
    std::lock_guard lock(mutex);
    for (const auto& [granted, thread] : answers) {
        EXPECT_FALSE(granted);
        EXPECT_NE(thread, std::this_thread::get_id());
    }
    EXPECT_EQ(devices.heldRequests(), 0u);
}

// --- The bundle ------------------------------------------------------------

TEST(FakePlatformTest, HandsOutItsFakesAndOneLoggerThatRemembersHowItWasMade) {
    // platform() hands out the bundle's own objects, and makeLogger returns the one shared fake
    // logger while recording the subsystem and category it was asked for.
    FakePlatform fakes;
    const Platform platform = fakes.platform();
    EXPECT_EQ(platform.audioObjects, fakes.audioObjects);
    EXPECT_EQ(platform.mainQueue, fakes.mainQueue.get());
    EXPECT_NE(platform.mainQueue, platform.userInitiatedQueue);

    auto logger = platform.makeLogger("com.example.sonigrab", "Sonigrab");
    logger->error("Stream stopped with error: gone");
    EXPECT_EQ(logger, fakes.logger);
    EXPECT_EQ(fakes.logger->channelsMade(), (std::vector<FakeLogger::Channel>{{"com.example.sonigrab", "Sonigrab"}}));
    EXPECT_EQ(fakes.logger->messages(), std::vector<std::string>{"Stream stopped with error: gone"});

    // Work that a listener hands to the main queue has run once the queues are drained.
    std::atomic<bool> ran{false};
    // The main-queue work is posted only when the user-initiated work runs, so drainQueues must
    // keep going until both queues are empty.
    platform.userInitiatedQueue->async([&] { platform.mainQueue->async([&] { ran = true; }); });
    fakes.drainQueues();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace platform::fake
