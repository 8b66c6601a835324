/*
 * Defines the reply as a variant of small structs, together with the bindings that give them their
 * JSON keys and tags. A sender converts one of the structs to a Reply and encodes it; the receiver
 * decodes the payload and picks the alternative out with is or std::get_if. The variant,
 * kReplyTags and the tagged binding at the end are matched by position, so a new reply has to take
 * the same place in all three.
 */
#pragma once
// The one message the service and its workers send to the application: a
// JSON object tagged by "r", written and read by the same rules as requests.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kestrune-core/json/bind.hpp"

namespace kestrune::desktop_helper {

namespace json = kestrune::core::json;

// The variants of `Reply`, one struct each.
namespace reply {

// Where the worker started for this connection listens, and its process id.
struct Endpoint {
  std::string name;
  // The id a caller can pass to connect_server as expected_pid, which then refuses a pipe served
  // by another process.
  std::uint32_t pid = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
// Without fields the tag is the whole message: {"r":"ok"}.
struct Ok {
  friend bool operator==(const Ok&, const Ok&) = default;
};
// start_capture passes msg on as the text of its own error, so it should read well without
// context.
struct Err {
  std::string msg;
  friend bool operator==(const Err&, const Err&) = default;
};
// start_capture copies these four values into the cells the client shares with its thread.
struct State {
  std::uint32_t output = 0;
  std::uint32_t build_gen = 0;
  std::uint32_t encode_us = 0;
  bool alive = false;
  friend bool operator==(const State&, const State&) = default;
};
struct Machine {
  std::string public_key;
  bool enrolled = false;
  // No value is distinct from an empty string here, and likewise for user.
  std::optional<std::string> server;
  std::optional<std::string> user;
  bool hosting = false;
  // Bound with kDefault, like the two tunnel fields: a message without these keys still decodes,
  // and the values given here stand.
  bool host = true;
  std::uint64_t tunnels = 0;
  bool tunnels_online = false;
  friend bool operator==(const Machine&, const Machine&) = default;
};
struct MachineKey {
  std::string secret;
  friend bool operator==(const MachineKey&, const MachineKey&) = default;
};

}  // namespace reply

struct Reply {
  using Endpoint = reply::Endpoint;
  using Ok = reply::Ok;
  using Err = reply::Err;
  using State = reply::State;
  using Machine = reply::Machine;
  using MachineKey = reply::MachineKey;

  using Variant = std::variant<Endpoint, Ok, Err, State, Machine, MachineKey>;
  // The index of the alternative held selects the tag, so reordering the variant alone would send
  // replies under the wrong names.
  Variant value;

  // Holds an Endpoint with an empty name and pid 0, the first alternative, and not Ok.
  Reply() = default;
  // Lets a reply struct convert to Reply without a cast. The first condition leaves Reply itself
  // to the copy and move constructors, which this template would otherwise beat for a non-const
  // Reply.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Reply> && std::is_constructible_v<Variant, T &&>)
  Reply(T&& v) : value(std::forward<T>(v)) {}
  friend bool operator==(const Reply&, const Reply&) = default;

  // A type that is not one of the alternatives does not compile, so a misspelt check cannot
  // quietly give false.
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  std::string_view tag() const;

  std::string encode() const;
  static json::Result<Reply> decode(std::string_view payload);
};

// The "r" values, in declaration order.
inline constexpr std::array<std::string_view, 6> kReplyTags = {"endpoint", "ok",      "err",
                                                               "state",    "machine", "machine_key"};

namespace reply {
// The quoted keys are the wire format: a member can be renamed freely, its key only together with
// the peer. Ok has no record because it has no fields.
KR_JSON_RECORD(Reply::Endpoint, "struct variant Reply::Endpoint", json::field("name", &Reply::Endpoint::name),
               json::field("pid", &Reply::Endpoint::pid))
KR_JSON_RECORD(Reply::Err, "struct variant Reply::Err", json::field("msg", &Reply::Err::msg))
KR_JSON_RECORD(Reply::State, "struct variant Reply::State", json::field("output", &Reply::State::output),
               json::field("build_gen", &Reply::State::build_gen), json::field("encode_us", &Reply::State::encode_us),
               json::field("alive", &Reply::State::alive))
KR_JSON_RECORD(Reply::Machine, "struct variant Reply::Machine",
               json::field("public_key", &Reply::Machine::public_key),
               json::field("enrolled", &Reply::Machine::enrolled), json::field("server", &Reply::Machine::server),
               json::field("user", &Reply::Machine::user), json::field("hosting", &Reply::Machine::hosting),
               json::field("host", &Reply::Machine::host, json::kDefault),
               json::field("tunnels", &Reply::Machine::tunnels, json::kDefault),
               json::field("tunnels_online", &Reply::Machine::tunnels_online, json::kDefault))
KR_JSON_RECORD(Reply::MachineKey, "struct variant Reply::MachineKey",
               json::field("secret", &Reply::MachineKey::secret))

KR_JSON_TAGGED(Reply::Variant, "internally tagged enum Reply", "r", json::tagged<Reply::Endpoint>(kReplyTags[0]),
               json::tagged<Reply::Ok>(kReplyTags[1]), json::tagged<Reply::Err>(kReplyTags[2]),
               json::tagged<Reply::State>(kReplyTags[3]), json::tagged<Reply::Machine>(kReplyTags[4]),
               json::tagged<Reply::MachineKey>(kReplyTags[5]))
}  // namespace reply

}  // namespace kestrune::desktop_helper
