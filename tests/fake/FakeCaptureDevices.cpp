/*
 * The knobs and the platform calls all read and write one shared State under its mutex. Sessions
 * hold a shared_ptr to that State, so what they count and record lands in the same calls() and
 * inputsAdded() the test reads. Each platform call bumps its counter in Calls before it answers
 * from State. requestAccess either posts its answer to answerThread_ at once or parks the
 * completion in held until releaseRequests() answers it with the answer current at release.
 * Completions are never run while the mutex is held.
 */
#include "fake/FakeCaptureDevices.hpp"

namespace platform::fake {

namespace {

// Keeps its own copy of the device it was made from, so a session's addInput can record which
// device the input stood for.
class FakeInput final : public CaptureDeviceInput {
public:
    explicit FakeInput(CaptureDevice device) : device_(std::move(device)) {}
    const CaptureDevice& device() const override { return device_; }

private:
    CaptureDevice device_;
};

}  // namespace

// defaultDevice and builtIn start as separate copies of builtInMicrophone(), so setting one leaves
// the other as it was.
struct FakeCaptureDevices::State {
    mutable std::mutex mutex;
    int status = authorization::authorized;
    bool granted = true;
    bool hold = false;
    // Completions parked while hold is set, in call order; only releaseRequests() empties it.
    std::vector<std::function<void(bool)>> held;
    std::optional<CaptureDevice> defaultDevice = builtInMicrophone();
    std::optional<PlatformError> makeInputError;
    bool sessionsAccept = true;
    std::vector<CaptureDevice> builtIn{builtInMicrophone()};
    Calls calls;
    std::vector<CaptureDevice> inputsAdded;
};

class FakeCaptureDevices::Session final : public CaptureSession {
public:
    explicit Session(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Counts the call and answers sessionsAccept without looking at the input.
    bool canAddInput(const CaptureDeviceInputPtr&) override {
        std::lock_guard lock(state_->mutex);
        ++state_->calls.canAddInput;
        return state_->sessionsAccept;
    }

    void addInput(const CaptureDeviceInputPtr& input) override {
        std::lock_guard lock(state_->mutex);
        ++state_->calls.addInput;
        // A null input still counts as an addInput call but adds nothing to inputsAdded.
        if (input) {
            state_->inputsAdded.push_back(input->device());
        }
    }

private:
    std::shared_ptr<State> state_;
};

CaptureDevice FakeCaptureDevices::builtInMicrophone() { return {"Built-in Microphone", "builtin_mic", "Fake Audio"}; }

FakeCaptureDevices::FakeCaptureDevices() : state_(std::make_shared<State>()) {}

FakeCaptureDevices::~FakeCaptureDevices() = default;

void FakeCaptureDevices::setAuthorizationStatus(int status) {
    std::lock_guard lock(state_->mutex);
    state_->status = status;
}

void FakeCaptureDevices::setRequestAnswer(bool granted) {
    std::lock_guard lock(state_->mutex);
    state_->granted = granted;
}

// Turning hold off does not answer requests already parked; they wait for releaseRequests().
void FakeCaptureDevices::setHoldRequests(bool hold) {
    std::lock_guard lock(state_->mutex);
    state_->hold = hold;
}

// Swaps held out and reads granted under the lock, then posts outside it, so a completion that
// calls requestAccess again cannot block on the mutex. Requests parked after the swap wait for the
// next release. Example: three parked, answer set to false before release, so three completions
// get false and the call returns 3.
std::size_t FakeCaptureDevices::releaseRequests() {
    std::vector<std::function<void(bool)>> held;
    bool granted = false;
    {
        std::lock_guard lock(state_->mutex);
        held.swap(state_->held);
        granted = state_->granted;
    }
    for (auto& completion : held) {
        answerThread_.async([completion = std::move(completion), granted] { completion(granted); });
    }
    return held.size();
}

std::size_t FakeCaptureDevices::heldRequests() const {
    std::lock_guard lock(state_->mutex);
    return state_->held.size();
}

void FakeCaptureDevices::setDefaultDevice(std::optional<CaptureDevice> device) {
    std::lock_guard lock(state_->mutex);
    state_->defaultDevice = std::move(device);
}

void FakeCaptureDevices::setMakeInputError(std::optional<PlatformError> error) {
    std::lock_guard lock(state_->mutex);
    state_->makeInputError = std::move(error);
}

void FakeCaptureDevices::setSessionsAcceptInput(bool accept) {
    std::lock_guard lock(state_->mutex);
    state_->sessionsAccept = accept;
}

void FakeCaptureDevices::setBuiltInMicrophones(std::vector<CaptureDevice> devices) {
    std::lock_guard lock(state_->mutex);
    state_->builtIn = std::move(devices);
}

FakeCaptureDevices::Calls FakeCaptureDevices::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

std::vector<CaptureDevice> FakeCaptureDevices::inputsAdded() const {
    std::lock_guard lock(state_->mutex);
    return state_->inputsAdded;
}

int FakeCaptureDevices::authorizationStatus() {
    std::lock_guard lock(state_->mutex);
    ++state_->calls.authorizationStatus;
    return state_->status;
}

// Counted even when parked; a parked completion gets no answer until releaseRequests(), which uses
// the answer current then rather than now.
void FakeCaptureDevices::requestAccess(std::function<void(bool granted)> completion) {
    bool granted = false;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->calls.requestAccess;
        if (state_->hold) {
            state_->held.push_back(std::move(completion));
            return;
        }
        granted = state_->granted;
    }
    answerThread_.async([completion = std::move(completion), granted] { completion(granted); });
}

std::optional<CaptureDevice> FakeCaptureDevices::defaultDevice() {
    std::lock_guard lock(state_->mutex);
    ++state_->calls.defaultDevice;
    return state_->defaultDevice;
}

// Counts before checking the error, so a throwing call still shows in calls().makeInput. The error
// stays set for every later call until setMakeInputError(std::nullopt).
CaptureDeviceInputPtr FakeCaptureDevices::makeInput(const CaptureDevice& device) {
    std::lock_guard lock(state_->mutex);
    ++state_->calls.makeInput;
    if (state_->makeInputError) {
        throw PlatformException(*state_->makeInputError);
    }
    return std::make_shared<FakeInput>(device);
}

// The lock is dropped before the session is built; the session shares state_, so its counts land
// here even when it outlives this call.
std::unique_ptr<CaptureSession> FakeCaptureDevices::makeSession() {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->calls.makeSession;
    }
    return std::make_unique<Session>(state_);
}

std::vector<CaptureDevice> FakeCaptureDevices::builtInMicrophones() {
    std::lock_guard lock(state_->mutex);
    ++state_->calls.builtInMicrophones;
    return state_->builtIn;
}

}  // namespace platform::fake
