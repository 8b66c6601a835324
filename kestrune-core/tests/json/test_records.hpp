/*
 * Declares plain structs, enums and variants and ties them to JSON through the KR_JSON macros, so
 * tests can read and write whole messages. The two variants tell their alternatives apart in
 * different ways: Message by an outer key, as in {"StartStream":...}, and Request by an "op"
 * member. A record's description string reaches error text such as "expected struct Settings", so
 * rewording one changes what tests compare.
 */
#pragma once
// Small records in the shapes the wire and stored files use, for the binding tests.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::json::testing {

namespace json = kestrune::core::json;

enum class SecretKind : std::uint8_t { Otp, Permanent, Link };
KR_JSON_ENUM(SecretKind, json::name(SecretKind::Otp, "otp"), json::name(SecretKind::Permanent, "permanent"),
             json::name(SecretKind::Link, "link"))

struct Auth {
  std::string password;
};
struct NeedPassword {};
struct Ok {};
struct StartStream {
  // Keeps the value as JSON text instead of a parsed tree, so it can be parsed later under a depth
  // limit of its own.
  json::RawValue req;
};
struct PakeStart {
  SecretKind kind = SecretKind::Otp;
  std::string link;
  std::vector<std::uint8_t> ya;
};
KR_JSON_RECORD(PakeStart, "struct variant Message::PakeStart", json::field("kind", &PakeStart::kind),
               json::field("link", &PakeStart::link), json::field("ya", &PakeStart::ya))
struct PakeConfirm {
  std::vector<std::uint8_t> tag;
};
KR_JSON_RECORD(PakeConfirm, "struct variant Message::PakeConfirm", json::field("tag", &PakeConfirm::tag))
struct NeedSecret {
  std::vector<SecretKind> kinds;
};
KR_JSON_RECORD(NeedSecret, "struct variant Message::NeedSecret", json::field("kinds", &NeedSecret::kinds))

using Message = std::variant<Auth, NeedPassword, Ok, StartStream, PakeStart, PakeConfirm, NeedSecret>;
// A newtype entry names a member, and the JSON under the key is that member itself:
// {"StartStream":[[]]} leaves the text [[]] in req. Auth and StartStream therefore have no record
// binding, while the payload types have theirs declared above.
KR_JSON_VARIANT(Message, json::newtype<Auth>("Auth", &Auth::password), json::unit<NeedPassword>("NeedPassword"),
                json::unit<Ok>("Ok"), json::newtype<StartStream>("StartStream", &StartStream::req),
                json::payload<PakeStart>("PakeStart"), json::payload<PakeConfirm>("PakeConfirm"),
                json::payload<NeedSecret>("NeedSecret"))

struct FsEntry {
  std::string name;
  bool dir = false;
  std::uint64_t size = 0;
  bool sentinel = false;
};
KR_JSON_RECORD(FsEntry, "struct FsEntry", json::field("name", &FsEntry::name), json::field("dir", &FsEntry::dir),
               json::field("size", &FsEntry::size),
               json::field("sentinel", &FsEntry::sentinel, json::kDefault | json::kOmitDefault))

struct Sized {
  std::optional<std::uint32_t> width;
};
// An optional with kKeyRequired, where ui_hardware_accel in Settings is an optional with no flag,
// so the two cover both treatments of an optional field.
KR_JSON_RECORD(Sized, "struct Sized", json::field("width", &Sized::width, json::kKeyRequired))

struct Empty {};
KR_JSON_RECORD(Empty, "struct Empty")

// A stored settings record: required keys, defaults, an optional, an alias.
enum class VirtualDisplay : std::uint8_t { Off, Auto };
// Auto has two entries, "always" as an alias and "auto" as its name; stored text may hold either
// spelling.
KR_JSON_ENUM(VirtualDisplay, json::name(VirtualDisplay::Off, "off"), json::alias(VirtualDisplay::Auto, "always"),
             json::name(VirtualDisplay::Auto, "auto"))

struct Settings {
  std::string relay;
  // std::map iterates in key order, so the order in which entries stood in the stored text is
  // lost.
  std::map<std::string, std::string> relay_keys;
  std::uint16_t node_port = 0;
  std::optional<bool> ui_hardware_accel;
  bool request_admin = true;
  VirtualDisplay virtual_display = VirtualDisplay::Auto;
  double scale = 1.0;
  // The type matters for the text: this float prints as 0.1, but the same value widened to double
  // prints as 0.10000000149011612.
  float gain = 0.1f;
};
KR_JSON_RECORD(Settings, "struct Settings", json::field("relay", &Settings::relay),
               json::field("relay_keys", &Settings::relay_keys, json::kDefault),
               json::field("node_port", &Settings::node_port, json::kDefault),
               json::field("ui_hardware_accel", &Settings::ui_hardware_accel),
               json::field("request_admin", &Settings::request_admin, json::kDefault),
               json::field("virtual_display", &Settings::virtual_display, json::kDefault),
               json::field("scale", &Settings::scale, json::kDefault),
               json::field("gain", &Settings::gain, json::kDefault))

// A pipe request: internally tagged by "op".
struct CaptureStart {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool draw_mouse = false;
  bool short_gop = false;
  std::string encoder = "nvenc";
};
KR_JSON_RECORD(CaptureStart, "struct variant Request::CaptureStart", json::field("width", &CaptureStart::width),
               json::field("height", &CaptureStart::height), json::field("draw_mouse", &CaptureStart::draw_mouse),
               json::field("short_gop", &CaptureStart::short_gop, json::kDefault),
               json::field("encoder", &CaptureStart::encoder, json::kDefault))
struct State {};
struct Button {
  std::uint8_t button = 0;
  bool down = false;
};
KR_JSON_RECORD(Button, "struct variant Request::Button", json::field("button", &Button::button),
               json::field("down", &Button::down))
struct Pointer {
  double x = 0;
  double y = 0;
};
KR_JSON_RECORD(Pointer, "struct variant Request::Pointer", json::field("x", &Pointer::x), json::field("y", &Pointer::y))
struct Char {
  char32_t c = 0;
};
KR_JSON_RECORD(Char, "struct variant Request::Char", json::field("c", &Char::c))
struct SetMonitor {
  // The optional keeps "no rectangle" apart from an array of eight zeros.
  std::optional<std::array<std::int32_t, 8>> rect;
};
KR_JSON_RECORD(SetMonitor, "struct variant Request::SetMonitor", json::field("rect", &SetMonitor::rect))

using Request = std::variant<CaptureStart, State, Button, Pointer, Char, SetMonitor>;
// The tag sits beside the alternative's own fields, as in {"op":"button","button":1,"down":true}.
// There "button" is both a tag value and a field key, which do not clash. State has no fields and
// so no record binding.
KR_JSON_TAGGED(Request, "internally tagged enum Request", "op", json::tagged<CaptureStart>("capture_start"),
               json::tagged<State>("state"), json::tagged<Button>("button"), json::tagged<Pointer>("pointer"),
               json::tagged<Char>("char"), json::tagged<SetMonitor>("set_monitor"))

}  // namespace kestrune::core::json::testing
