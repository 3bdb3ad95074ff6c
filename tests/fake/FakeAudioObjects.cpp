/*
 * A fake of the audio object property store: values_ maps (object, selector, scope, element) keys
 * to raw bytes, written by the setters and read back by getPropertyDataSize and getPropertyData.
 * Each read path first counts the call, then consults its failure plan, then looks the key up, so
 * a planned failure wins over a missing property and failed calls are still counted. Listener
 * registrations are kept in a list; notify picks the matching ones under mutex_, then posts each
 * to its own queue and waits with the lock released, so a listener can call back into this object.
 * All state sits behind mutex_.
 */
#include "fake/FakeAudioObjects.hpp"

#include "fake/WaitUntil.hpp"

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>

namespace platform::fake {

namespace {

// Copies the values in host byte order; the guard avoids handing memcpy a possibly null pointer
// when count is zero.
template <class T>
std::vector<std::uint8_t> bytesOf(const T* values, std::size_t count) {
    std::vector<std::uint8_t> bytes(count * sizeof(T));
    if (count > 0) {
        std::memcpy(bytes.data(), values, bytes.size());
    }
    return bytes;
}

}  // namespace

// All three address fields are in the key, so the same selector in another scope or element is a
// separate property.
FakeAudioObjects::Key FakeAudioObjects::keyOf(AudioObjectID object, const Address& address) {
    return {object, address.mSelector, address.mScope, address.mElement};
}

OSStatus FakeAudioObjects::takeFailure(std::map<Key, Failure>& failures, const Key& key) {
    auto found = failures.find(key);
    if (found == failures.end()) {
        return kAudioHardwareNoError;
    }
    const OSStatus status = found->second.status;
    // A finite plan counts down: times = 2 fails two calls and is then erased; kAlways is never
    // decremented.
    if (found->second.remaining != kAlways && --found->second.remaining <= 0) {
        failures.erase(found);
    }
    return status;
}

void FakeAudioObjects::planFailure(std::map<Key, Failure>& failures, const Key& key, OSStatus status, int times) {
    // Status 0 or times 0 cancels the plan; any other call replaces an earlier plan for the key
    // instead of adding to it.
    if (status == kAudioHardwareNoError || times == 0) {
        failures.erase(key);
        return;
    }
    failures[key] = {status, times};
}

void FakeAudioObjects::setBytes(AudioObjectID object, const Address& address, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    // Replacing a value leaves any reportedSizes_ override for the key in place.
    values_[keyOf(object, address)] = std::move(bytes);
}

void FakeAudioObjects::setUInt32(AudioObjectID object, const Address& address, std::uint32_t value) {
    setBytes(object, address, bytesOf(&value, 1));
}

void FakeAudioObjects::setInt32(AudioObjectID object, const Address& address, std::int32_t value) {
    setBytes(object, address, bytesOf(&value, 1));
}

void FakeAudioObjects::setUInt32Array(AudioObjectID object, const Address& address,
                                      const std::vector<std::uint32_t>& values) {
    setBytes(object, address, bytesOf(values.data(), values.size()));
}

void FakeAudioObjects::removeProperty(AudioObjectID object, const Address& address) {
    std::lock_guard lock(mutex_);
    // Only the value goes; failure plans and reported sizes stay. Removing an object's last
    // property makes later reads report kBadObjectStatus.
    values_.erase(keyOf(object, address));
}

void FakeAudioObjects::setReportedSize(AudioObjectID object, const Address& address,
                                       std::optional<std::uint32_t> size) {
    std::lock_guard lock(mutex_);
    if (size) {
        reportedSizes_[keyOf(object, address)] = *size;
    } else {
        reportedSizes_.erase(keyOf(object, address));
    }
}

void FakeAudioObjects::failReads(AudioObjectID object, const Address& address, OSStatus status, int times) {
    std::lock_guard lock(mutex_);
    planFailure(readFailures_, keyOf(object, address), status, times);
}

void FakeAudioObjects::failSizeQueries(AudioObjectID object, const Address& address, OSStatus status, int times) {
    std::lock_guard lock(mutex_);
    planFailure(sizeFailures_, keyOf(object, address), status, times);
}

void FakeAudioObjects::failListenerAdds(AudioObjectID object, const Address& address, OSStatus status, int times) {
    std::lock_guard lock(mutex_);
    planFailure(addFailures_, keyOf(object, address), status, times);
}

OSStatus FakeAudioObjects::lookUp(const Key& key, const std::vector<std::uint8_t>*& value) const {
    auto found = values_.find(key);
    if (found != values_.end()) {
        value = &found->second;
        return kAudioHardwareNoError;
    }
    // An object exists only while it has at least one value set; reported sizes and failure plans
    // alone do not make it known.
    const bool objectKnown = std::any_of(values_.begin(), values_.end(), [&](const auto& entry) {
        return std::get<0>(entry.first) == std::get<0>(key);
    });
    return objectKnown ? kUnknownPropertyStatus : kBadObjectStatus;
}

OSStatus FakeAudioObjects::getPropertyDataSize(AudioObjectID object, const Address& address,
                                               std::uint32_t& outDataSize) {
    std::lock_guard lock(mutex_);
    const Key key = keyOf(object, address);
    // Counted before the failure check, so failed queries show in sizeQueryCount.
    ++sizeQueries_[key];
    if (const OSStatus failure = takeFailure(sizeFailures_, key)) {
        return failure;
    }
    const std::vector<std::uint8_t>* value = nullptr;
    if (const OSStatus status = lookUp(key, value)) {
        return status;
    }
    auto reported = reportedSizes_.find(key);
    // An override wins even when it differs from the stored bytes: with 8 bytes stored and 12
    // reported, the size query answers 12, and a read with room for 12 then copies 8 and reports
    // 8.
    outDataSize = reported != reportedSizes_.end() ? reported->second : static_cast<std::uint32_t>(value->size());
    return kAudioHardwareNoError;
}

OSStatus FakeAudioObjects::getPropertyData(AudioObjectID object, const Address& address, std::uint32_t& ioDataSize,
                                           void* outData) {
    std::lock_guard lock(mutex_);
    const Key key = keyOf(object, address);
    ++reads_[key];
    if (const OSStatus failure = takeFailure(readFailures_, key)) {
        return failure;
    }
    const std::vector<std::uint8_t>* value = nullptr;
    if (const OSStatus status = lookUp(key, value)) {
        return status;
    }
    // Checked after the lookup, so a missing property reports its lookup status even with no
    // memory given.
    if (outData == nullptr) {
        return kIllegalOperationStatus;
    }
    // Short room is not an error: room for 4 with a 12-byte value copies the first 4 bytes and
    // reports 4.
    const auto written = static_cast<std::uint32_t>(std::min<std::size_t>(ioDataSize, value->size()));
    std::memcpy(outData, value->data(), written);
    ioDataSize = written;
    return kAudioHardwareNoError;
}

OSStatus FakeAudioObjects::addPropertyListenerBlock(AudioObjectID object, const Address& address, DispatchQueue& queue,
                                                    AudioObjectPropertyListenerBlock listener) {
    std::lock_guard lock(mutex_);
    // The plan is consulted before the listener check, so a planned failure consumes one count
    // even for a null listener.
    if (const OSStatus failure = takeFailure(addFailures_, keyOf(object, address))) {
        return failure;
    }
    if (!listener || !*listener) {
        return kIllegalOperationStatus;
    }
    // Duplicates are allowed: the same listener added twice is stored twice and called twice per
    // notification.
    registrations_.push_back({object, address, &queue, std::move(listener)});
    return kAudioHardwareNoError;
}

OSStatus FakeAudioObjects::removePropertyListenerBlock(AudioObjectID object, const Address& address,
                                                       DispatchQueue& queue,
                                                       const AudioObjectPropertyListenerBlock& listener) {
    std::lock_guard lock(mutex_);
    // Only the first match is erased, so a listener added twice needs two removals.
    auto found = std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& registration) {
        return registration.object == object && registration.address == address && registration.queue == &queue &&
               registration.listener == listener;
    });
    if (found == registrations_.end()) {
        return kIllegalOperationStatus;
    }
    registrations_.erase(found);
    return kAudioHardwareNoError;
}

std::size_t FakeAudioObjects::notify(AudioObjectID object, const std::vector<Address>& addresses) {
    // Copies are taken under the lock and called without it, so a listener removed after this
    // point is still called this once.
    std::vector<Registration> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& registration : registrations_) {
            // A registration is taken at most once, even if its address appears several times in
            // `addresses`.
            if (registration.object == object &&
                std::find(addresses.begin(), addresses.end(), registration.address) != addresses.end()) {
                targets.push_back(registration);
            }
        }
    }
    return call(targets, addresses);
}

std::size_t FakeAudioObjects::notify(AudioObjectID object, const Address& registeredFor,
                                     const std::vector<Address>& addresses) {
    std::vector<Registration> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& registration : registrations_) {
            // The registered address need not be among `addresses`.
            if (registration.object == object && registration.address == registeredFor) {
                targets.push_back(registration);
            }
        }
    }
    return call(targets, addresses);
}

std::size_t FakeAudioObjects::call(const std::vector<Registration>& targets, const std::vector<Address>& addresses) {
    // One copy shared by every call: the listeners may read it after this returns.
    auto shared = std::make_shared<const std::vector<Address>>(addresses);
    std::vector<std::future<void>> pending;
    for (const auto& target : targets) {
        // Every listener is posted before any is awaited, so listeners on different queues can run
        // at the same time; the captured copy of the listener handle keeps it callable even if it
        // is removed meanwhile.
        pending.push_back(postTracked(*target.queue, [shared, listener = target.listener] {
            if (listener && *listener) {
                (*listener)(static_cast<std::uint32_t>(shared->size()), shared->data());
            }
        }));
    }
    for (auto& done : pending) {
        awaitTracked(done);
    }
    return targets.size();
}

std::size_t FakeAudioObjects::listenerCount() const {
    std::lock_guard lock(mutex_);
    return registrations_.size();
}

std::size_t FakeAudioObjects::listenerCount(AudioObjectID object, const Address& address) const {
    std::lock_guard lock(mutex_);
    // Duplicate registrations are each counted.
    return static_cast<std::size_t>(
        std::count_if(registrations_.begin(), registrations_.end(), [&](const Registration& registration) {
            return registration.object == object && registration.address == address;
        }));
}

int FakeAudioObjects::readCount(AudioObjectID object, const Address& address) const {
    std::lock_guard lock(mutex_);
    // Keys never read give 0 without inserting an entry.
    auto found = reads_.find(keyOf(object, address));
    return found == reads_.end() ? 0 : found->second;
}

int FakeAudioObjects::sizeQueryCount(AudioObjectID object, const Address& address) const {
    std::lock_guard lock(mutex_);
    auto found = sizeQueries_.find(keyOf(object, address));
    return found == sizeQueries_.end() ? 0 : found->second;
}

}  // namespace platform::fake
