// A frame over the fake backend with every service registered, and a way to
// call it as a page does.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "dispatcher.h"
#include "platform/frame.h"
#include "support/frame_fake_backend.h"
#include "support/support.h"

namespace corvanta::testing::frame {

class FrameHarness {
public:
    // event_interval as the frame's option of that name (none: each event goes at the next turn).
    explicit FrameHarness(std::vector<std::string> argv = {"corvanta"},
                          std::chrono::milliseconds event_interval = std::chrono::milliseconds(0));
    ~FrameHarness();

    // Sends a message as the page of window label at page_uri would and waits
    // (draining the main queue) for the envelope.
    json::Json call(const std::string& label, const std::string& cmd, const std::string& args_json = "{}",
                    const std::string& page_uri = "corvanta-app://localhost/index.html",
                    const std::string& key = "test-key");
    json::Json call_json(const std::string& label, const std::string& cmd, const json::Json& args) {
        return call(label, cmd, json::dump(args));
    }

    // Sends a request on the bridge's binary path from window label and
    // waits (draining the main queue) for the answer.
    platform::SchemeResponse request(const std::string& label, platform::BridgeRequest request);

    TestApp test;
    FakeBackend* fake = nullptr;
    std::unique_ptr<Dispatcher> dispatcher;
    std::shared_ptr<platform::Frame> frame;
};

}  // namespace corvanta::testing::frame
