#pragma once

#include "platform/AudioObjects.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace platform::fake {

// Audio objects with property values set by the test, and listeners that the
// test notifies. Reading a property nobody set gives kUnknownPropertyStatus
// (kBadObjectStatus when the object has no property at all); a read copies at
// most the room given and reports the bytes written. Failures are per object
// and address: the next `times` calls, or every call with kAlways; status 0
// lets the calls succeed again.
class FakeAudioObjects final : public AudioObjects {
public:
    static constexpr OSStatus kUnknownPropertyStatus = static_cast<OSStatus>(fourCharCode("who?"));
    static constexpr OSStatus kBadObjectStatus = static_cast<OSStatus>(fourCharCode("!obj"));
    // A removal that matches no registered listener, a null listener, a read into no memory.
    static constexpr OSStatus kIllegalOperationStatus = static_cast<OSStatus>(fourCharCode("nope"));
    static constexpr int kAlways = -1;

    using Address = AudioObjectPropertyAddress;

    // Property values.
    void setBytes(AudioObjectID object, const Address& address, std::vector<std::uint8_t> bytes);
    void setUInt32(AudioObjectID object, const Address& address, std::uint32_t value);
    void setInt32(AudioObjectID object, const Address& address, std::int32_t value);
    void setUInt32Array(AudioObjectID object, const Address& address, const std::vector<std::uint32_t>& values);
    void removeProperty(AudioObjectID object, const Address& address);
    // Size queries answer `size` instead of the value's own size, as when a list
    // changes between the size query and the read; none restores the real size.
    void setReportedSize(AudioObjectID object, const Address& address, std::optional<std::uint32_t> size);

    // Failures.
    void failReads(AudioObjectID object, const Address& address, OSStatus status, int times = 1);
    void failSizeQueries(AudioObjectID object, const Address& address, OSStatus status, int times = 1);
    void failListenerAdds(AudioObjectID object, const Address& address, OSStatus status, int times = 1);

    // Calls the listeners registered on `object` for any of `addresses`, each
    // once, on its own queue, with all of `addresses`; returns once they have
    // returned, with how many were called. Never call it from a listener's queue.
    std::size_t notify(AudioObjectID object, const std::vector<Address>& addresses);
    // The same for the listeners registered for `registeredFor`, handing them
    // `addresses` whatever they hold (a notification that does not name it).
    std::size_t notify(AudioObjectID object, const Address& registeredFor, const std::vector<Address>& addresses);

    // Records.
    std::size_t listenerCount() const;
    std::size_t listenerCount(AudioObjectID object, const Address& address) const;
    // getPropertyData / getPropertyDataSize calls, failed ones included.
    int readCount(AudioObjectID object, const Address& address) const;
    int sizeQueryCount(AudioObjectID object, const Address& address) const;

    OSStatus getPropertyDataSize(AudioObjectID object, const Address& address, std::uint32_t& outDataSize) override;
    OSStatus getPropertyData(AudioObjectID object, const Address& address, std::uint32_t& ioDataSize,
                             void* outData) override;
    OSStatus addPropertyListenerBlock(AudioObjectID object, const Address& address, DispatchQueue& queue,
                                      AudioObjectPropertyListenerBlock listener) override;
    OSStatus removePropertyListenerBlock(AudioObjectID object, const Address& address, DispatchQueue& queue,
                                         const AudioObjectPropertyListenerBlock& listener) override;

private:
    using Key = std::tuple<AudioObjectID, std::uint32_t, std::uint32_t, std::uint32_t>;
    struct Failure {
        OSStatus status = 0;
        int remaining = 0;
    };
    struct Registration {
        AudioObjectID object = 0;
        Address address;
        DispatchQueue* queue = nullptr;
        AudioObjectPropertyListenerBlock listener;
    };

    static Key keyOf(AudioObjectID object, const Address& address);
    // The status a failure plan gives this call, 0 when it goes ahead; consumes one.
    static OSStatus takeFailure(std::map<Key, Failure>& failures, const Key& key);
    static void planFailure(std::map<Key, Failure>& failures, const Key& key, OSStatus status, int times);
    OSStatus lookUp(const Key& key, const std::vector<std::uint8_t>*& value) const;
    std::size_t call(const std::vector<Registration>& targets, const std::vector<Address>& addresses);

    mutable std::mutex mutex_;
    std::map<Key, std::vector<std::uint8_t>> values_;
    std::map<Key, std::uint32_t> reportedSizes_;
    std::map<Key, Failure> readFailures_;
    std::map<Key, Failure> sizeFailures_;
    std::map<Key, Failure> addFailures_;
    std::map<Key, int> reads_;
    std::map<Key, int> sizeQueries_;
    std::vector<Registration> registrations_;
};

}  // namespace platform::fake
