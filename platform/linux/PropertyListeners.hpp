#pragma once

#include "platform/AudioObjects.hpp"
#include "platform/linux/AudioObjectSnapshot.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::linux_audio {

// Listener blocks by object and address, each called on the queue it was
// registered with. Registrations are told apart by object, address, queue
// and block identity, as their removal names them.
class PropertyListeners {
public:
    OSStatus add(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue& queue,
                 AudioObjectPropertyListenerBlock listener) {
        if (!listener || !*listener) {
            return kAudioHardwareIllegalOperationError;
        }
        std::lock_guard lock(mutex_);
        registrations_.push_back(
            {object, address, &queue, std::move(listener), std::make_shared<std::atomic<bool>>(true)});
        return kAudioHardwareNoError;
    }

    // Calls already queued for the removed block are dropped too, so none runs
    // after its owner has taken it back (one already running finishes).
    OSStatus remove(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue& queue,
                    const AudioObjectPropertyListenerBlock& listener) {
        std::lock_guard lock(mutex_);
        for (auto entry = registrations_.begin(); entry != registrations_.end(); ++entry) {
            if (entry->object == object && entry->address == address && entry->queue == &queue &&
                entry->listener == listener) {
                entry->active->store(false);
                registrations_.erase(entry);
                return kAudioHardwareNoError;
            }
        }
        return kAudioHardwareIllegalOperationError;
    }

    // Queues one call for each registration whose property changed.
    void notify(const std::vector<PropertyChange>& changes) {
        std::vector<Registration> due;
        {
            std::lock_guard lock(mutex_);
            for (const auto& registration : registrations_) {
                for (const auto& change : changes) {
                    if (change.object == registration.object && change.selector == registration.address.mSelector) {
                        due.push_back(registration);
                        break;
                    }
                }
            }
        }
        for (auto& registration : due) {
            registration.queue->async(
                [listener = registration.listener, active = registration.active, address = registration.address] {
                    if (active->load()) {
                        (*listener)(1, &address);
                    }
                });
        }
    }

private:
    struct Registration {
        AudioObjectID object = 0;
        AudioObjectPropertyAddress address;
        DispatchQueue* queue = nullptr;
        AudioObjectPropertyListenerBlock listener;
        std::shared_ptr<std::atomic<bool>> active;
    };

    std::mutex mutex_;
    std::vector<Registration> registrations_;
};

}  // namespace platform::linux_audio
