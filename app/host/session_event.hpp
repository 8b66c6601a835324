#pragma once
// The payload of the UI event "session", and the writer that emits it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kestrune-core/json/value.hpp"

namespace kestrune::app::shell {
struct AppHandle;
}

namespace kestrune::app::host {

inline constexpr std::string_view kSessionEventName = "session";
inline constexpr std::string_view kDisconnectedKind = "disconnected";

struct SessionEvent {
  std::string kind;
  std::string peer;
  std::uint64_t sid = 0;
  std::string detail;
  bool operator==(const SessionEvent&) const = default;
};

// The keys in their order: kind, peer, sid, detail.
core::json::Value session_event_json(const SessionEvent& event);

// Emits one UI event to all windows; failures are the emitter's to drop.
using EventEmitter = std::function<void(std::string_view event, const core::json::Value& payload)>;
EventEmitter app_emitter(const shell::AppHandle& app);

void emit_session_event(const EventEmitter& emit, const SessionEvent& event);

}  // namespace kestrune::app::host
