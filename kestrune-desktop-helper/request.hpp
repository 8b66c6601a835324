/*
 * Defines the request as a variant with one struct per operation, the limits check is_valid, and
 * the bindings that map the structs to JSON. A request starts as one of the structs, converts to
 * Request, and travels as the text of one pipe frame; the other end decodes it, and reply_rule
 * looks up by the variant's index what answer follows. The variant, kRequestOps, the tagged
 * binding and the rows of the reply table therefore share one order and have to change together.
 */
#pragma once
// The one message the application sends to a desktop-helper worker: a JSON
// object tagged by "op", written compactly with the tag first and the fields
// in declaration order, read strictly (tag anywhere and once, unknown keys
// skipped, a field twice refused, exact types, defaults only for absent keys).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestrune-core/config/stored_file.hpp"
#include "kestrune-core/json/bind.hpp"

namespace kestrune::desktop_helper {

namespace json = kestrune::core::json;

// What a worker is asked to capture and where the RTP goes.
struct CaptureStart {
  // The zeros are starting values for a struct built in code. The fields down to intra_refresh are
  // bound without kDefault, so these values do not stand in for a key that is absent from a
  // message.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::string dest;  // "rtp://127.0.0.1:" and the UDP port
  std::string codec;
  std::uint32_t output_idx = 0;
  bool low_latency = false;
  bool intra_refresh = false;
  // Bound with kDefault, as are encoder, hdr and yuv444: a message without the key decodes and
  // keeps the value given here.
  bool short_gop = false;
  // Has no kDefault, unlike the fields around it, so a sender has to write it out.
  bool draw_mouse = false;
  // Stands in for an absent key; a key that is present with an empty string stays empty.
  std::string encoder = "nvenc";
  bool hdr = false;
  bool yuv444 = false;
  // Compares member by member, so a field added above joins the comparison by itself.
  friend bool operator==(const CaptureStart&, const CaptureStart&) = default;
};

// An element of TunnelTargets and not a request of its own. Its Codec is specialised further down,
// ahead of the TunnelTargets binding, because an explicit specialisation has to be declared before
// its first use.
struct TunnelTarget {
  std::string id;  // a UUID in text form
  std::string host;
  // The type itself bounds the port at 65535.
  std::uint16_t port = 0;
  // Bound with kDefault, so a target without this key is read as false.
  bool tls = false;
  friend bool operator==(const TunnelTarget&, const TunnelTarget&) = default;
};

// The variants of `Request`, one struct each.
namespace request {

// Belongs to a running capture: the reply table answers it with Ok on a capture connection and
// ends a fresh or an input connection without a reply.
struct SetBitrate {
  std::uint32_t kbps = 0;
  friend bool operator==(const SetBitrate&, const SetBitrate&) = default;
};
// Follows the same reply rule as SetBitrate, so it does not open a capture connection by itself.
struct SwitchOutput {
  std::uint32_t idx = 0;
  friend bool operator==(const SwitchOutput&, const SwitchOutput&) = default;
};
// The tag is the whole message, {"op":"request_idr"}, and the reply rule is that of SetBitrate.
struct RequestIdr {
  friend bool operator==(const RequestIdr&, const RequestIdr&) = default;
};
// Gets a reply in all three connection states and leaves the state as it was, which lets
// start_capture send it with or without an initial capture request.
struct State {
  friend bool operator==(const State&, const State&) = default;
};
// Monitor left, top, width, height, then the virtual desktop's, in pixels.
struct SetMonitor {
  // With two 1920x1080 monitors side by side, the right one is 1920, 0, 1920, 1080, 0, 0, 3840,
  // 1080. The numbers are signed because a monitor left of the origin has a negative left edge,
  // such as -1920.
  std::optional<std::array<std::int32_t, 8>> rect;
  friend bool operator==(const SetMonitor&, const SetMonitor&) = default;
};
// Fractions of the monitor, 0 at the left or top edge, 1 at the other.
struct Pointer {
  // On a monitor 1920 pixels wide, 0.25 lies 480 pixels from the left edge, so the sender need not
  // know the resolution.
  double x = 0;
  double y = 0;
  friend bool operator==(const Pointer&, const Pointer&) = default;
};
// Holds a movement instead of a place, so negative and fractional values are ordinary here.
struct PointerRelative {
  double dx = 0;
  double dy = 0;
  friend bool operator==(const PointerRelative&, const PointerRelative&) = default;
};
// down tells a press from a release, so a click takes two messages, the press first.
struct Button {
  std::uint8_t button = 0;  // 0 left, 1 right, 2 middle
  bool down = false;
  friend bool operator==(const Button&, const Button&) = default;
};
// Hundredths of a wheel notch.
struct Scroll {
  // 100 is one full notch, 50 half a notch, and the sign gives the direction.
  double dx = 0;
  double dy = 0;
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
// Like Button, a press and its release are separate messages. Neither gets a reply, so the sender
// does not learn from the pipe whether a key was carried out.
struct Key {
  std::uint32_t code = 0;
  bool down = false;
  friend bool operator==(const Key&, const Key&) = default;
};
// Holds a whole code point: U+1F600 fits in one message, where UTF-16 would need two units. There
// is no down flag, so one message stands for the whole character.
struct Char {
  char32_t c = 0;
  friend bool operator==(const Char&, const Char&) = default;
};
// Follows the reply rule of the input requests from SetMonitor on: the first one turns a fresh
// connection into an input connection, none is answered, and on a capture connection they end it.
struct FlushHeld {
  friend bool operator==(const FlushHeld&, const FlushHeld&) = default;
};
// From here to CaptureStop, the reply table gives End in all three states: a connection that
// follows the table ends without a reply when one of these arrives.
struct MachineInfo {
  friend bool operator==(const MachineInfo&, const MachineInfo&) = default;
};
struct MachineLease {
  // No value is distinct from an empty string, so a sender with nothing to adopt should leave it
  // unset.
  std::optional<std::string> adopt;
  friend bool operator==(const MachineLease&, const MachineLease&) = default;
};
// host is bound with kDefault, so a message without it reads as true; server, token and user have
// no such default.
struct MachineEnroll {
  std::string server;
  std::string token;
  std::string user;
  bool host = true;
  friend bool operator==(const MachineEnroll&, const MachineEnroll&) = default;
};
// Carries the wanted setting and not a change of it, so sending the same message twice asks for
// the same result.
struct MachineHost {
  bool on = false;
  friend bool operator==(const MachineHost&, const MachineHost&) = default;
};
// The whole list travels in one frame, and write_payload refuses a payload above 4096 bytes, so
// long host names reduce how many targets fit.
struct TunnelTargets {
  std::vector<TunnelTarget> targets;
  friend bool operator==(const TunnelTargets&, const TunnelTargets&) = default;
};
struct MachineUnenroll {
  friend bool operator==(const MachineUnenroll&, const MachineUnenroll&) = default;
};
struct PrivacyLock {
  friend bool operator==(const PrivacyLock&, const PrivacyLock&) = default;
};
// Both sizes are bound without kDefault, so the sender has to write them even when they are 0.
struct AgentHello {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const AgentHello&, const AgentHello&) = default;
};
// The last alternative, at index 21; one added after it needs a 23rd entry in kRequestOps, since
// op() indexes that array without a check.
struct CaptureStop {
  friend bool operator==(const CaptureStop&, const CaptureStop&) = default;
};

}  // namespace request

// The aliases let callers name an alternative through the message, as in Request::Pointer, and
// keep request::State apart from reply::State where both are used.
struct Request {
  using CaptureStart = desktop_helper::CaptureStart;
  using SetBitrate = request::SetBitrate;
  using SwitchOutput = request::SwitchOutput;
  using RequestIdr = request::RequestIdr;
  using State = request::State;
  using SetMonitor = request::SetMonitor;
  using Pointer = request::Pointer;
  using PointerRelative = request::PointerRelative;
  using Button = request::Button;
  using Scroll = request::Scroll;
  using Key = request::Key;
  using Char = request::Char;
  using FlushHeld = request::FlushHeld;
  using MachineInfo = request::MachineInfo;
  using MachineLease = request::MachineLease;
  using MachineEnroll = request::MachineEnroll;
  using MachineHost = request::MachineHost;
  using TunnelTargets = request::TunnelTargets;
  using MachineUnenroll = request::MachineUnenroll;
  using PrivacyLock = request::PrivacyLock;
  using AgentHello = request::AgentHello;
  using CaptureStop = request::CaptureStop;

  using Variant = std::variant<CaptureStart, SetBitrate, SwitchOutput, RequestIdr, State, SetMonitor, Pointer,
                               PointerRelative, Button, Scroll, Key, Char, FlushHeld, MachineInfo, MachineLease,
                               MachineEnroll, MachineHost, TunnelTargets, MachineUnenroll, PrivacyLock, AgentHello,
                               CaptureStop>;
  // Its index also selects the row of the reply table. That table takes its size from the variant,
  // so an alternative added at the end without a row still compiles and gets End with Fresh in all
  // three states.
  Variant value;

  // Holds a CaptureStart with its initial values, the first alternative, so a default request is
  // not an empty one.
  Request() = default;
  // Allows a call such as write_frame(pipe, Request{Request::State{}}) to start from a plain
  // struct. Request itself is excluded so that copies and moves do not come through here, and a
  // type the variant cannot be built from is refused at compile time.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Request> && std::is_constructible_v<Variant, T &&>)
  Request(T&& v) : value(std::forward<T>(v)) {}
  friend bool operator==(const Request&, const Request&) = default;

  // Compares by type, so asking for a type outside the variant is a compile error and not false.
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  // The "op" value of the variant held.
  std::string_view op() const;

  // Every field within the limits a worker accepts.
  bool is_valid() const;

  // Writes what the variant holds without consulting is_valid or the frame limit; write_payload
  // checks the size when the text is sent.
  std::string encode() const;
  // One JSON object with only white space around it.
  static json::Result<Request> decode(std::string_view payload);
};

// The "op" values, in declaration order.
inline constexpr std::array<std::string_view, 22> kRequestOps = {
    "capture_start", "set_bitrate",    "switch_output",  "request_idr",  "state",           "set_monitor",
    "pointer",       "pointer_relative", "button",       "scroll",       "key",             "char",
    "flush_held",    "machine_info",   "machine_lease",  "machine_enroll", "machine_host",  "tunnel_targets",
    "machine_unenroll", "privacy_lock", "agent_hello",   "capture_stop"};

// The quoted keys are the wire format, so changing one breaks a peer that uses the old key, while
// a member can be renamed freely. kDefault marks the keys a sender may leave out.
KR_JSON_RECORD(CaptureStart, "struct variant Request::CaptureStart", json::field("width", &CaptureStart::width),
               json::field("height", &CaptureStart::height), json::field("fps", &CaptureStart::fps),
               json::field("bitrate_kbps", &CaptureStart::bitrate_kbps), json::field("dest", &CaptureStart::dest),
               json::field("codec", &CaptureStart::codec), json::field("output_idx", &CaptureStart::output_idx),
               json::field("low_latency", &CaptureStart::low_latency),
               json::field("intra_refresh", &CaptureStart::intra_refresh),
               json::field("short_gop", &CaptureStart::short_gop, json::kDefault),
               json::field("draw_mouse", &CaptureStart::draw_mouse),
               json::field("encoder", &CaptureStart::encoder, json::kDefault),
               json::field("hdr", &CaptureStart::hdr, json::kDefault),
               json::field("yuv444", &CaptureStart::yuv444, json::kDefault))
KR_JSON_RECORD(TunnelTarget, "struct TunnelTarget", json::field("id", &TunnelTarget::id),
               json::field("host", &TunnelTarget::host), json::field("port", &TunnelTarget::port),
               json::field("tls", &TunnelTarget::tls, json::kDefault))
}  // namespace kestrune::desktop_helper

// A target is an object only; the binding's positional form is not read.
template <>
struct kestrune::core::json::Codec<kestrune::desktop_helper::TunnelTarget>
    : kestrune::core::config::ObjectRecord<kestrune::desktop_helper::TunnelTarget> {};

namespace kestrune::desktop_helper {
namespace request {
// Alternatives without fields, such as RequestIdr or FlushHeld, have no record here, because the
// tag is all they carry. A new alternative with fields needs one, and a new field has to be listed
// in its record to reach the wire.
KR_JSON_RECORD(Request::SetBitrate, "struct variant Request::SetBitrate", json::field("kbps", &Request::SetBitrate::kbps))
KR_JSON_RECORD(Request::SwitchOutput, "struct variant Request::SwitchOutput",
               json::field("idx", &Request::SwitchOutput::idx))
KR_JSON_RECORD(Request::SetMonitor, "struct variant Request::SetMonitor",
               json::field("rect", &Request::SetMonitor::rect))
KR_JSON_RECORD(Request::Pointer, "struct variant Request::Pointer", json::field("x", &Request::Pointer::x),
               json::field("y", &Request::Pointer::y))
KR_JSON_RECORD(Request::PointerRelative, "struct variant Request::PointerRelative",
               json::field("dx", &Request::PointerRelative::dx), json::field("dy", &Request::PointerRelative::dy))
KR_JSON_RECORD(Request::Button, "struct variant Request::Button", json::field("button", &Request::Button::button),
               json::field("down", &Request::Button::down))
KR_JSON_RECORD(Request::Scroll, "struct variant Request::Scroll", json::field("dx", &Request::Scroll::dx),
               json::field("dy", &Request::Scroll::dy))
KR_JSON_RECORD(Request::Key, "struct variant Request::Key", json::field("code", &Request::Key::code),
               json::field("down", &Request::Key::down))
KR_JSON_RECORD(Request::Char, "struct variant Request::Char", json::field("c", &Request::Char::c))
KR_JSON_RECORD(Request::MachineLease, "struct variant Request::MachineLease",
               json::field("adopt", &Request::MachineLease::adopt))
KR_JSON_RECORD(Request::MachineEnroll, "struct variant Request::MachineEnroll",
               json::field("server", &Request::MachineEnroll::server),
               json::field("token", &Request::MachineEnroll::token),
               json::field("user", &Request::MachineEnroll::user),
               json::field("host", &Request::MachineEnroll::host, json::kDefault))
KR_JSON_RECORD(Request::MachineHost, "struct variant Request::MachineHost", json::field("on", &Request::MachineHost::on))
KR_JSON_RECORD(Request::TunnelTargets, "struct variant Request::TunnelTargets",
               json::field("targets", &Request::TunnelTargets::targets))
KR_JSON_RECORD(Request::AgentHello, "struct variant Request::AgentHello",
               json::field("width", &Request::AgentHello::width), json::field("height", &Request::AgentHello::height))
}  // namespace request

// Ties the alternatives to their "op" values one by one: State pairs with kRequestOps[4], "state".
// encode and decode go through these pairs while op() goes by the variant's index, so an entry out
// of order would make op() name a different operation than the one sent.
KR_JSON_TAGGED(Request::Variant, "internally tagged enum Request", "op",
               json::tagged<Request::CaptureStart>(kRequestOps[0]), json::tagged<Request::SetBitrate>(kRequestOps[1]),
               json::tagged<Request::SwitchOutput>(kRequestOps[2]), json::tagged<Request::RequestIdr>(kRequestOps[3]),
               json::tagged<Request::State>(kRequestOps[4]), json::tagged<Request::SetMonitor>(kRequestOps[5]),
               json::tagged<Request::Pointer>(kRequestOps[6]), json::tagged<Request::PointerRelative>(kRequestOps[7]),
               json::tagged<Request::Button>(kRequestOps[8]), json::tagged<Request::Scroll>(kRequestOps[9]),
               json::tagged<Request::Key>(kRequestOps[10]), json::tagged<Request::Char>(kRequestOps[11]),
               json::tagged<Request::FlushHeld>(kRequestOps[12]), json::tagged<Request::MachineInfo>(kRequestOps[13]),
               json::tagged<Request::MachineLease>(kRequestOps[14]),
               json::tagged<Request::MachineEnroll>(kRequestOps[15]),
               json::tagged<Request::MachineHost>(kRequestOps[16]),
               json::tagged<Request::TunnelTargets>(kRequestOps[17]),
               json::tagged<Request::MachineUnenroll>(kRequestOps[18]),
               json::tagged<Request::PrivacyLock>(kRequestOps[19]), json::tagged<Request::AgentHello>(kRequestOps[20]),
               json::tagged<Request::CaptureStop>(kRequestOps[21]))

}  // namespace kestrune::desktop_helper
