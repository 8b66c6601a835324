/*
 * Splits a call's argument object into keys and raw value texts, words the errors of decoding, and
 * reads file contents out of JSON. ArgumentMembers converts no values; that is left to
 * decode_value for the parameter that asks for one. It stores views of the value texts, so the
 * argument text must outlive it.
 */
#include "app/commands/arguments.hpp"

#include "app/commands/table.hpp"
#include "common/base64.hpp"
#include "kestrune-core/json/reader.hpp"

namespace kestrune::app::commands {

namespace {
std::string joined(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}
}  // namespace

std::string no_name_text(std::string_view command) {
  return joined({"command ", command, " has an argument with no name with a non-optional value"});
}
std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return joined({"command ", command, " expected a value for key ", key, " but the IPC call used a bytes payload"});
}
std::string missing_key_text(std::string_view command, std::string_view key) {
  return joined({"command ", command, " missing required key ", key});
}
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail) {
  return joined({"invalid args `", key, "` for command `", command, "`: ", detail});
}
std::string state_not_managed_text(std::string_view command) {
  return joined({"state not managed for field `state` on command `", command,
                 "`. You must call `.manage()` before using this command"});
}
std::string no_answer_text(std::string_view command) {
  return joined({"command ", command, " ended without an answer"});
}

ArgumentMembers::ArgumentMembers(std::string_view json) {
  core::json::Reader r(json);
  core::json::Kind kind;
  if (!r.peek(kind) || kind != core::json::Kind::Object || !r.begin_object()) return;
  std::string_view key;
  bool more = false;
  while (r.object_next(key, more) && more) {
    // Copied before the reader advances, so the stored key does not depend on the reader's view.
    std::string owned(key);
    r.skip_whitespace();
    std::string_view raw;
    if (!r.capture_value(raw)) break;
    members_.emplace_back(std::move(owned), raw);
  }
  // A text that is not JSON from its start to its end has no members.
  if (r.failed() || !r.finish()) members_.clear();
}

std::optional<std::string_view> ArgumentMembers::find(std::string_view key) const {
  // Searching from the back makes the last duplicate win: `{"a":1,"a":2}` yields "2". A key whose
  // value is null is found, with "null" as its text; nullopt means the key is absent.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return std::nullopt;
}

}  // namespace kestrune::app::commands

namespace kestrune::core::json {

// A string is taken as base64, and other kinds go to the Bytes codec. Undecodable base64 still
// returns true, with bad_text set and the bytes emptied, so the caller must check that flag to
// tell it from an empty file.
bool Codec<app::commands::FileData>::read(Reader& r, app::commands::FileData& out) {
  Kind k;
  if (!r.peek(k)) return false;
  if (k != Kind::String) return Codec<app::commands::Bytes>::read(r, out.bytes);
  std::string text;
  if (!r.read_string(text)) return false;
  out.bad_text = !kestrune::from_base64(text, out.bytes);
  if (out.bad_text) out.bytes.clear();
  return true;
}

}  // namespace kestrune::core::json
