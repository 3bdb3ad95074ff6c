#pragma once

#include "platform/ScreenCapture.hpp"

#include <memory>
#include <utility>

namespace platform::fake {

// A screen-capture service that hands every call to `inner`; a test derives
// from it to hold back or count the calls it cares about.
class ForwardingScreenCapture : public ScreenCapture {
public:
    explicit ForwardingScreenCapture(std::shared_ptr<ScreenCapture> inner) : inner_(std::move(inner)) {}

    void getShareableContent(ShareableContentCompletion completion) override {
        inner_->getShareableContent(std::move(completion));
    }
    CaptureStreamPtr makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                std::weak_ptr<StreamDelegate> delegate) override {
        return inner_->makeStream(filter, configuration, std::move(delegate));
    }
    bool preflightScreenCaptureAccess() override { return inner_->preflightScreenCaptureAccess(); }

protected:
    const std::shared_ptr<ScreenCapture> inner_;
};

}  // namespace platform::fake
