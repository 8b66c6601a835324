/*
 * Turns recorded requests and link frames into single JSON log lines, and supplies the names and
 * lookups those lines need. Both log_line overloads build one JSON object member by member and
 * return its text. They pass text through put_body, which parses it and lets hide_secrets mask
 * values by member name before anything is written. Binary tunnel messages are decoded as frames
 * instead, so the line tells their type and stream without their bytes. Nothing here keeps state:
 * each call reads only the record it is given.
 */
#include "tools/account_standin/records.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "kestrune-core/json/value.hpp"
#include "kestrune-core/text/text.hpp"
#include "kestrune-proto/tunnel/frame.hpp"

namespace kestrune::tools::account_standin {
namespace {

namespace json = core::json;

constexpr std::string_view kHidden = "***";
constexpr std::array<std::string_view, 6> kSecretKeys = {"password", "token", "key", "mac", "mfa_token", "code"};
constexpr std::string_view kAuthorization = "authorization";

// The size test comes first because std::equal is given no end for b and would read past a shorter
// one. The casts to unsigned char are needed as std::tolower is undefined for negative char
// values.
bool equal_no_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Every password-like member counts, so "current_password" and
// "new_password" stay out of the file as well, and so does a single sign-on
// "client_secret".
bool is_secret_key(std::string_view key) {
  // The listed names must match whole, so "code" is hidden while "status_code" stays readable;
  // "password" and "secret" match anywhere in the name.
  return std::find(kSecretKeys.begin(), kSecretKeys.end(), key) != kSecretKeys.end() ||
         key.find("password") != std::string_view::npos || key.find("secret") != std::string_view::npos;
}

// Works in place and descends through objects and arrays. {"user":{"token":"abc","key":null}}
// becomes {"user":{"token":"***","key":null}}: a null stays, so the log still tells a missing
// value from a given one. A secret member that holds an object or array is replaced whole, without
// descending.
void hide_secrets(json::Value& v) {
  if (auto* obj = v.if_object()) {
    for (auto& m : *obj) {
      if (is_secret_key(m.key) && !m.value.is_null()) {
        m.value = json::Value(kHidden);
      } else {
        hide_secrets(m.value);
      }
    }
  } else if (auto* arr = v.if_array()) {
    for (auto& e : *arr) hide_secrets(e);
  }
}

// A body as the log shows it: its JSON with the secrets hidden. Anything
// else (cut JSON, plain text, bytes) can hold a secret that no key names, so
// only its length goes in, under "body_length".
void put_body(json::Value& line, const std::string& body) {
  if (body.empty()) {
    line.set("body", "");
    return;
  }
  if (core::text::is_valid_utf8(body)) {
    auto parsed = json::Value::parse(body);
    if (parsed.ok()) {
      json::Value v = std::move(parsed).value();
      hide_secrets(v);
      line.set("body", std::move(v));
      return;
    }
  }
  // A null "body" together with "body_length" marks a body that was not shown, as opposed to ""
  // for an empty one.
  line.set("body", nullptr);
  line.set("body_length", body.size());
}

}  // namespace

std::string_view verdict_name(ProofVerdict verdict) {
  switch (verdict) {
    case ProofVerdict::None:
      return "";
    case ProofVerdict::Absent:
      return "absent";
    case ProofVerdict::Valid:
      return "valid";
    case ProofVerdict::Invalid:
      return "invalid";
  }
  // Reached only by a value outside the enumerators; with no default case above, a compiler can
  // warn when a new verdict lacks a name.
  return "";
}

std::string_view frame_kind_name(FrameKind kind) {
  // Indexed by the enumerator's value, so the names must keep the order of FrameKind, and a new
  // kind needs its name at the same place.
  static constexpr std::array<std::string_view, 5> kNames = {"text", "binary", "ping", "pong", "close"};
  return kNames[static_cast<std::size_t>(kind)];
}

// Without a '?' find gives npos and substr keeps the whole target. The view points into target, so
// it must not outlive the record or a change to that string.
std::string_view RequestRecord::path() const {
  const std::string_view t(target);
  return t.substr(0, t.find('?'));
}

std::optional<std::string> RequestRecord::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equal_no_case(h.name, name)) return h.value;
  return std::nullopt;
}

std::string log_line(const RequestRecord& r) {
  json::Value line = json::Value::object();
  line.set("seq", r.seq);
  line.set("conn", r.conn);
  line.set("tls", r.tls);
  line.set("server_name", r.server_name);
  line.set("method", r.method);
  line.set("path", r.target);
  // Headers go in as [name, value] pairs rather than as an object, which keeps their order and any
  // repeated names.
  json::Value headers = json::Value::array();
  for (const auto& h : r.headers) {
    json::Value pair = json::Value::array();
    pair.push_back(h.name);
    pair.push_back(equal_no_case(h.name, kAuthorization) ? std::string(kHidden) : h.value);
    headers.push_back(std::move(pair));
  }
  line.set("headers", std::move(headers));
  // Both arms are spelled as json::Value because the conditional needs one common type; 0 and None
  // are logged as null, not as a number or an empty name.
  line.set("status", r.status == 0 ? json::Value(nullptr) : json::Value(r.status));
  line.set("proof", r.proof == ProofVerdict::None ? json::Value(nullptr) : json::Value(verdict_name(r.proof)));
  put_body(line, r.body);
  return line.to_text();
}

std::string log_line(const FrameRecord& r) {
  json::Value line = json::Value::object();
  line.set("seq", r.seq);
  line.set("conn", r.conn);
  line.set("tls", r.tls);
  line.set("method", "WS");
  line.set("path", r.tunnel ? "/v1/tunnel" : "/v1/link");
  line.set("status", nullptr);
  line.set("proof", nullptr);
  line.set("frame", frame_kind_name(r.kind));
  line.set("guest", r.owner.is_guest());
  if (r.kind == FrameKind::Text) {
    put_body(line, r.data);
  } else {
    // This length counts the bytes kept in data. For a 16000-byte tunnel frame cut to 64 bytes it
    // is 64, while "length" under "tunnel_frame" says 16000.
    line.set("body", nullptr);
    line.set("body_length", r.data.size());
  }
  if (r.tunnel && r.kind == FrameKind::Binary) {
    line.set("sent", r.sent);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(r.data.data());
    json::Value f = json::Value::object();
    // The test uses r.length because data may have been cut: its own size would not show that the
    // message was over the limit. Such a message is never decoded and is logged with a null type.
    auto frame = r.length <= proto::tunnel::kMaxFrame ? proto::tunnel::read_frame(ByteView(bytes, r.data.size()))
                                                      : std::nullopt;
    if (frame) {
      f.set("type", static_cast<std::uint64_t>(frame->type));
      f.set("stream", static_cast<std::uint64_t>(frame->id));
      f.set("length", r.length);
      if (frame->type == proto::tunnel::FrameType::Reset) {
        f.set("reset", static_cast<std::uint64_t>(frame->payload[0]));
      } else {
        // Other frame types carry an explicit null, so "reset" is present for every frame that
        // could be read.
        f.set("reset", nullptr);
      }
    } else {
      f.set("type", nullptr);  // not a frame the multiplexer reads
      f.set("length", r.length);
    }
    line.set("tunnel_frame", std::move(f));
  }
  return line.to_text();
}

}  // namespace kestrune::tools::account_standin
