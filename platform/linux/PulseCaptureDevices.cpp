#include "platform/linux/PulseCaptureDevices.hpp"

#include "platform/PlatformError.hpp"
#include "platform/linux/PulseRecordStream.hpp"
#include "platform/linux/ServerProperties.hpp"

#include <algorithm>
#include <thread>

namespace platform::linux_audio {

namespace {

// Long enough for the server to set the stream up, short enough to be cheap.
constexpr std::uint32_t kProbeFragmentFrames = 480;

int statusOf(PulseConnection& connection) {
    const auto error = connection.waitUntilReady();
    return error && error->accessRefused() ? authorization::denied : authorization::authorized;
}

CaptureDevice deviceOf(const SourceInfo& source) {
    return {source.description.empty() ? source.name : source.description, source.name,
            property(source.properties, "device.vendor.name").value_or("")};
}

class SourceInput final : public CaptureDeviceInput {
public:
    explicit SourceInput(CaptureDevice device) : device_(std::move(device)) {}
    const CaptureDevice& device() const override { return device_; }

private:
    CaptureDevice device_;
};

// Never started: it only collects inputs, each once.
class Session final : public CaptureSession {
public:
    bool canAddInput(const CaptureDeviceInputPtr& input) override {
        return input && std::find(inputs_.begin(), inputs_.end(), input) == inputs_.end();
    }
    void addInput(const CaptureDeviceInputPtr& input) override {
        if (canAddInput(input)) {
            inputs_.push_back(input);
        }
    }

private:
    std::vector<CaptureDeviceInputPtr> inputs_;
};

}  // namespace

int PulseCaptureDevices::authorizationStatus() { return statusOf(*connection_); }

void PulseCaptureDevices::requestAccess(std::function<void(bool granted)> completion) {
    std::thread([connection = connection_, completion = std::move(completion)]() mutable {
        bool granted = false;
        try {
            granted = statusOf(*connection) == authorization::authorized;
        } catch (...) {
            // The completion runs whatever happens: its caller is waiting for it.
        }
        // Let go first: once woken, the caller may end the process or connect
        // anew, and this thread must not still be closing a connection then.
        connection.reset();
        completion(granted);
    }).detach();
}

std::optional<CaptureDevice> PulseCaptureDevices::defaultDevice() {
    auto server = connection_->serverInfo();
    if (!server || server->defaultSourceName.empty()) {
        return std::nullopt;
    }
    auto sources = connection_->sources();
    if (!sources) {
        return std::nullopt;
    }
    for (const SourceInfo& source : sources.value()) {
        if (source.name == server->defaultSourceName) {
            return deviceOf(source);
        }
    }
    return std::nullopt;
}

CaptureDeviceInputPtr PulseCaptureDevices::makeInput(const CaptureDevice& device) {
    if (device.uniqueID.empty()) {
        throw PlatformException(
            {std::string(kSoundServerErrorDomain), PA_ERR_NOENTITY, "The capture device has no source name"});
    }
    PulseRecordStream::Options options;
    options.source = device.uniqueID;
    options.spec = {PA_SAMPLE_FLOAT32NE, 48000, 1};
    options.fragmentFrames = kProbeFragmentFrames;
    options.streamName = "Input test";
    // Making an input starts no session: the probe must not show as use of the microphone.
    options.startCorked = true;
    auto stream = PulseRecordStream::open(connection_, options, nullptr, nullptr);
    if (!stream) {
        throw PlatformException(stream.error().toPlatformError());
    }
    stream.value()->close();
    return std::make_shared<SourceInput>(device);
}

std::unique_ptr<CaptureSession> PulseCaptureDevices::makeSession() { return std::make_unique<Session>(); }

std::vector<CaptureDevice> PulseCaptureDevices::builtInMicrophones() {
    std::vector<CaptureDevice> devices;
    auto sources = connection_->sources();
    if (!sources) {
        return devices;
    }
    for (const SourceInfo& source : sources.value()) {
        if (source.monitorOfSink == PA_INVALID_INDEX &&
            property(source.properties, "device.form_factor") == "internal") {
            devices.push_back(deviceOf(source));
        }
    }
    return devices;
}

}  // namespace platform::linux_audio
