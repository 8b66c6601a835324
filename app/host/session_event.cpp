/*
 * Turns a session event into its JSON payload and passes it to an emitter, which app_emitter ties
 * to the app's windows.
 */
#include "app/host/session_event.hpp"

#include "app/shell/app_handle.hpp"

namespace kestrune::app::host {

core::json::Value session_event_json(const SessionEvent& event) {
  core::json::Value::Object o;
  o.push_back({"kind", event.kind});
  o.push_back({"peer", event.peer});
  o.push_back({"sid", event.sid});
  o.push_back({"detail", event.detail});
  return core::json::Value(std::move(o));
}

EventEmitter app_emitter(const shell::AppHandle& app) {
  // Captures the handle by value, so the emitter doesn't depend on the caller's reference.
  return [app](std::string_view event, const core::json::Value& payload) { shell::emit_all(app, event, payload); };
}

void emit_session_event(const EventEmitter& emit, const SessionEvent& event) {
  // Calling an empty std::function throws, so without an emitter the event is dropped.
  if (emit) emit(kSessionEventName, session_event_json(event));
}

}  // namespace kestrune::app::host
