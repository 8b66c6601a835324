/*
 * Sorts decoded session payloads into the few classes the hold task tells apart, then acts on the
 * data messages among them. The message inside a payload::Data is of the type handle_data takes,
 * so the bytes are decoded once and the result is moved along. File messages are split off first;
 * a visitor then routes the rest to UI events, viewer lines, the rate state, the rumble queue or
 * the app's hooks. Most hooks are optional, and a message whose hook is unset is dropped without
 * an error.
 */
#include "app/play/hold/messages.hpp"

#include <string>
#include <utility>

#include "app/commands/records.hpp"
#include "app/dragdrop/client.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::play::hold {

namespace json = core::json;
namespace log = core::log;
using Message = wire::Message;

namespace {

// Builds a JSON array in argument order, so a session id 7 and true become [7, true].
json::Value pair_of(json::Value a, json::Value b) {
  auto v = json::Value::array();
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return v;
}

}  // namespace

// The visitor takes the alternatives by mutable reference, so message and window list are moved
// out of the local decode result instead of copied.
PayloadClass classify_payload(ByteView bytes) {
  auto decoded = Message::decode(bytes);
  if (!decoded.ok()) return payload::Other{};
  auto& msg = decoded.value();
  return std::visit(overloaded{
                        [](Message::Data& d) -> PayloadClass { return payload::Data{std::move(d.msg)}; },
                        [](Message::Pong&) -> PayloadClass { return payload::Pong{}; },
                        [](Message::Bye&) -> PayloadClass { return payload::Bye{}; },
                        [](Message::Windows& w) -> PayloadClass { return payload::Windows{std::move(w.windows)}; },
                        [](auto&) -> PayloadClass { return payload::Other{}; },
                    },
                    msg.value);
}

// `env.app` must be set, as it is dereferenced at once; `files`, `abr` and `rumble_tx` may be
// null. The message is taken by value because the handlers move its strings and lists out.
void handle_data(const MessageEnv& env, wire::DataMsg msg) {
  const std::uint64_t id = env.session_id;
  // Some events carry the session id as text and others as a number: session 7 is "7" in a chat
  // event but 7 in a policy event.
  const std::string peer = std::to_string(id);
  const HoldApp& app = *env.app;
  auto emit = [&](std::string_view name, const json::Value& v) {
    if (app.emit) app.emit(name, v);
  };
  auto flag = [&](std::string_view name, bool value) { emit(name, pair_of(json::Value(id), json::Value(value))); };
  // The hook takes a whole DataMsg, so the single alternative is wrapped again.
  auto to_terminal = [&](auto m) {
    if (app.terminal_message) app.terminal_message(id, wire::DataMsg{std::move(m)});
  };

  auto to_clip = [&](auto m) {
    if (app.clip_message) app.clip_message(id, wire::DataMsg{std::move(m)});
  };

  // Returns even without `files`, so a file message never reaches the visitor below.
  if (is_file_message(msg)) {
    if (env.files) handle_file_message(*env.files, app, id, std::move(msg));
    return;
  }
  std::visit(
      overloaded{
          [&](wire::SessionPolicy& p) {
            // Stays false when no policy hook is set, and the event is then still emitted.
            bool stale = false;
            // The callback writes to a local by reference, so it has to run before with_policy
            // returns.
            if (app.with_policy) app.with_policy(id, [&](wire::PolicyGate& gate) { stale = !gate.accept(p); });
            if (stale) return;
            flag(kPolicyEvent, p.view_only);
          },
          [&](wire::Clipboard& c) {
            // Must come before the emit, which moves the text out of the message.
            if (app.host_clipboard) app.host_clipboard(id, c.value);
            emit(kDataClipEvent, json::to_value(commands::PeerTextEvent{peer, std::move(c.value)}));
          },
          [&](wire::Chat& c) { emit(kChatEvent, json::to_value(commands::PeerTextEvent{peer, std::move(c.value)})); },
          [&](wire::Stats& s) { emit(kHostStatsEvent, json::to_value(commands::HostStatsEvent{id, std::move(s.value)})); },
          [&](wire::Avatar& a) {
            emit(kAvatarEvent, json::to_value(commands::PeerAvatarEvent{peer, avatar_data_url(a.value)}));
          },
          [&](wire::FsEntries& f) {
            emit(kFsEntriesEvent,
                 json::to_value(commands::FsEntriesEvent{id, std::move(f.path), std::move(f.entries)}));
          },
          [&](wire::PeerName& n) { emit(kPeerNameEvent, pair_of(json::Value(peer), json::Value(std::move(n.value)))); },
          [&](wire::CursorPos& c) { write_lines(env.renderer, cursor_line(c.x, c.y)); },
          [&](wire::CursorShape& c) { write_lines(env.renderer, cursorimg_line(c)); },
          [&](wire::CursorHidden&) { write_lines(env.renderer, cursorhide_line()); },
          [&](wire::Rumble& r) {
            // Logged before the queue is tried, so a dropped rumble still leaves a line.
            log::info(kTarget, kRumbleReceived, {{"slot", r.slot}, {"large", r.large}, {"small", r.small}});
            // Never waits: a full or closed queue drops it.
            if (env.rumble_tx && *env.rumble_tx) (void)env.rumble_tx->try_send(RumbleEntry{r.slot, r.large, r.small});
          },
          [&](wire::HostRate& h) {
            if (env.abr) host_rate(*env.abr, h, env.now);
          },
          [&](wire::MicWanted& m) { flag(kMicWantedEvent, m.value); },
          [&](wire::CameraWanted& c) { flag(kCameraWantedEvent, c.value); },
          [&](wire::Privacy& p) { flag(kPrivacyEvent, p.value); },
          [&](wire::Recording& r) { flag(kRecordingEvent, r.value); },
          [&](wire::RestartAck& r) {
            // Three elements in fixed order: session id, error, delay.
            auto v = json::Value::array();
            v.push_back(json::Value(id));
            v.push_back(json::Value(std::move(r.error)));
            v.push_back(json::Value(r.delay_s));
            emit(kRestartEvent, v);
          },
          [&](wire::ClipOffer& m) { to_clip(std::move(m)); },
          [&](wire::ClipGet& m) { to_clip(std::move(m)); },
          [&](wire::ClipDone& m) { to_clip(std::move(m)); },
          [&](wire::TermData& m) { to_terminal(std::move(m)); },
          [&](wire::TermAck& m) { to_terminal(std::move(m)); },
          [&](wire::TermClose& m) { to_terminal(std::move(m)); },
          [&](wire::BoxList&) {
            // Hands over the whole message, still intact because nothing has been moved out of it
            // here.
            if (app.share_box) app.share_box(id, msg);
          },
          [&](wire::BoxGet&) {
            if (app.share_box) app.share_box(id, msg);
          },
          [&](wire::DragOffer&) { dragdrop::on_drag_offer(id, msg); },
          // Every other variant means nothing during play.
          [](auto&) {},
      },
      static_cast<wire::DataMsgVariant&>(msg));
}

}  // namespace kestrune::app::play::hold
