/*
 * Turns the JSON text of one page message into an invoke or an emit, or into an error that keeps
 * what was read of its head. read_page_message checks the size, reads all members in one pass and
 * then picks the body by kind, so members may come in any order. oversized_message reads just the
 * beginning of a text that is too long.
 */
#include "app/shell/bridge_message.hpp"

#include <limits>

#include "app/commands/arguments.hpp"
#include "app/shell/capability.hpp"
#include "kestrune-core/json/reader.hpp"

namespace kestrune::app::shell {

namespace json = core::json;

namespace {

constexpr std::string_view kMalformed = "malformed";
constexpr std::string_view kTooLarge = "too large";

// The members of one message as they were read, in one pass.
struct Members {
  MessageHead head;
  std::optional<json::Value> args;
  std::optional<std::string> event;
  std::optional<json::Value> payload;
  std::optional<std::string> target;
  // The member being read when reading stopped (the arguments when none was).
  std::string at = "args";
};

// The output is set only after a full read, so a failure leaves it as it was.
bool read_text(json::Reader& r, std::optional<std::string>& out) {
  std::string s;
  if (!r.read_string(s)) return false;
  out = std::move(s);
  return true;
}

bool read_value(json::Reader& r, std::optional<json::Value>& out) {
  json::Value v;
  if (!json::Codec<json::Value>::read(r, v)) return false;
  out = std::move(v);
  return true;
}

// Unknown members are skipped, and a repeated one replaces the earlier value.
bool read_member(json::Reader& r, std::string_view name, Members& m) {
  if (name == "kind") return read_text(r, m.head.kind);
  if (name == "key") return read_text(r, m.head.key);
  if (name == "cmd") return read_text(r, m.head.cmd);
  if (name == "event") return read_text(r, m.event);
  if (name == "id") {
    std::uint64_t id = 0;
    if (!r.read_unsigned(id, std::numeric_limits<std::uint64_t>::max(), "u64")) return false;
    m.head.id = id;
    return true;
  }
  if (name == "args") return read_value(r, m.args);
  if (name == "payload") return read_value(r, m.payload);
  if (name == "target") {
    json::Kind k;
    if (!r.peek(k)) return false;
    // An explicit null counts as no target, so the event goes to emit and not to emit_to.
    if (k == json::Kind::Null) {
      m.target.reset();
      return r.read_null();
    }
    return read_text(r, m.target);
  }
  return r.skip_value();
}

// Reads the message's members in order; false with the reader's error kept.
bool read_members(json::Reader& r, Members& m) {
  if (!r.begin_object()) return false;
  std::string_view key;
  bool more = false;
  while (r.object_next(key, more) && more) {
    // Noted before the value is read, so that after a failure it names the member at fault.
    m.at = std::string(key);
    if (!read_member(r, m.at, m)) return false;
  }
  // The loop also ends on a reader error, so that is asked before success is reported.
  return !r.failed() && r.finish();
}

UnreadMessage unread(MessageHead head, std::string_view reason, std::string_view member, std::string_view detail) {
  UnreadMessage u;
  // Built before the head is moved away, as it needs the command's name.
  u.error = commands::invalid_args_text(head.cmd.value_or(std::string()), member, detail);
  u.head = std::move(head);
  u.reason = std::string(reason);
  return u;
}

std::string missing(std::string_view member) {
  return std::string(json::msg::kMissingField) + "`" + std::string(member) + "`";
}

}  // namespace

MessageRead read_page_message(std::string_view text) {
  // A text of exactly the limit, 100663296 bytes, is still read.
  if (text.size() > kMaxMessageBytes) return Err(oversized_message(text.substr(0, kMessageHeadBytes)));
  json::Reader r(text, json::kDefaultDepth, json::LoneSurrogates::Replace);
  Members m;
  if (!read_members(r, m)) return Err(unread(std::move(m.head), kMalformed, m.at, r.error().to_string()));

  ReadMessage out;
  // Copied, not moved: the head may still go into an error below, and on_message takes the key
  // from there.
  out.key = m.head.key;
  if (m.head.kind == "invoke") {
    // Without an id the message can't be answered; a missing cmd is answered under its id.
    if (!m.head.id) return Err(unread(std::move(m.head), kMalformed, "id", missing("id")));
    if (!m.head.cmd) return Err(unread(std::move(m.head), kMalformed, "cmd", missing("cmd")));
    InvokeMessage invoke;
    invoke.id = *m.head.id;
    invoke.call.command = std::move(*m.head.cmd);
    // A call without args gets an empty object.
    invoke.call.args = m.args ? std::move(*m.args) : json::Value::object();
    // Written here, off the main loop: a file sent from a page makes this text large.
    if (!invoke.call.command.starts_with(kPluginPrefix)) invoke.call.args_text = invoke.call.args.to_text();
    out.body = std::move(invoke);
    return out;
  }
  if (m.head.kind == "emit" && m.event) {
    EmitMessage emit;
    emit.event = std::move(*m.event);
    emit.payload = m.payload ? std::move(*m.payload) : json::Value();
    emit.target = std::move(m.target);
    out.body = std::move(emit);
    return out;
  }
  const std::string_view member = !m.head.kind ? "kind" : m.head.kind == "emit" ? "event" : "kind";
  // Kind "x" gives "unknown kind x"; an emit without an event names event as missing, and a
  // message without a kind names kind.
  std::string detail = m.head.kind && *m.head.kind != "emit" ? "unknown kind " + *m.head.kind : missing(member);
  return Err(unread(std::move(m.head), kMalformed, member, detail));
}

// The page script writes kind, id, key and cmd ahead of args, so these are usually read before the
// cut stops the reader.
UnreadMessage oversized_message(std::string_view start) {
  json::Reader r(start, json::kDefaultDepth, json::LoneSurrogates::Replace);
  Members m;
  (void)read_members(r, m);  // the start ends in the middle of a value
  UnreadMessage u;
  u.head = std::move(m.head);
  u.reason = std::string(kTooLarge);
  u.error = std::string(kMessageTooLarge);
  return u;
}

}  // namespace kestrune::app::shell
