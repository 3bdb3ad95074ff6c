#pragma once

#include "platform/DispatchQueue.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr OSStatus kAudioHardwareNoError = 0;

constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr std::uint32_t kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
inline constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;
// The default input device of the system object (UInt32 object id, 0 = none).
inline constexpr std::uint32_t kAudioHardwarePropertyDefaultInputDevice = fourCharCode("dIn ");
// A device is running for some process (UInt32 flag).
inline constexpr std::uint32_t kAudioDevicePropertyDeviceIsRunningSomewhere = fourCharCode("gone");
// The process objects of the system object (array of UInt32 object ids).
inline constexpr std::uint32_t kAudioHardwarePropertyProcessObjectList = fourCharCode("prs#");
// A process object's process id (Int32).
inline constexpr std::uint32_t kAudioProcessPropertyPID = fourCharCode("ppid");
// A process object runs audio input (UInt32 flag).
inline constexpr std::uint32_t kAudioProcessPropertyIsRunningInput = fourCharCode("piri");

struct AudioObjectPropertyAddress {
    std::uint32_t mSelector = 0;
    std::uint32_t mScope = kAudioObjectPropertyScopeGlobal;
    std::uint32_t mElement = kAudioObjectPropertyElementMain;
    bool operator==(const AudioObjectPropertyAddress&) const = default;
};

using AudioObjectPropertyListener =
    std::function<void(std::uint32_t count, const AudioObjectPropertyAddress* addresses)>;
// Registration and removal match a listener by this pointer's identity.
using AudioObjectPropertyListenerBlock = std::shared_ptr<const AudioObjectPropertyListener>;

// The sound system as a tree of objects with properties. Object ids are never
// 0 or 1 (the system object) for devices and processes, and never shared by a
// device and a process.
class AudioObjects {
public:
    virtual ~AudioObjects() = default;
    virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         std::uint32_t& outDataSize) = 0;
    // `ioDataSize` holds the room at `outData` and receives the bytes written.
    virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     std::uint32_t& ioDataSize, void* outData) = 0;
    // The listener runs on `queue` with the addresses that changed.
    virtual OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              DispatchQueue& queue, AudioObjectPropertyListenerBlock listener) = 0;
    virtual OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 DispatchQueue& queue,
                                                 const AudioObjectPropertyListenerBlock& listener) = 0;
};

// Reads a property of a fixed size (a UInt32 flag or id, an Int32 pid) into `value`.
template <class T>
OSStatus getPropertyValue(AudioObjects& objects, AudioObjectID object, std::uint32_t selector, T& value) {
    std::uint32_t size = sizeof value;
    return objects.getPropertyData(object, AudioObjectPropertyAddress{selector}, size, &value);
}

}  // namespace platform
