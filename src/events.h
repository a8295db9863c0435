// Events from the core to the pages. The frame implements the sink; tests use a
// recording one.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace corvanta {

class EventSink {
public:
    virtual ~EventSink() = default;
    // To every window, in the order sent.
    virtual Status emit(std::string_view event, const json::Json& payload) = 0;
    // To the window with that label only.
    virtual Status emit_to(std::string_view label, std::string_view event, const json::Json& payload) = 0;
    // A record whose fields must keep their declared order on the wire. Sinks
    // that only compare values may keep this default.
    virtual Status emit(std::string_view event, const json::OJson& payload) {
        return emit(event, json::to_sorted(payload));
    }
    // A payload already written as JSON text, sent as it is, so that a busy
    // sender makes no JSON value only to write it out again. Sinks that only
    // compare values may keep this default.
    virtual Status emit_json_text(std::string_view event, std::string payload_json) {
        auto value = json::parse_strict(payload_json);
        if (!value.ok()) return err("not a JSON payload: " + value.error());
        return emit(event, *value);
    }
};

// Drops everything; used where no frame exists.
class NullEventSink : public EventSink {
public:
    Status emit(std::string_view, const json::Json&) override { return {}; }
    Status emit_to(std::string_view, std::string_view, const json::Json&) override { return {}; }
    Status emit_json_text(std::string_view, std::string) override { return {}; }
};

}  // namespace corvanta
