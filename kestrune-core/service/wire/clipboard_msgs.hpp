#pragma once
// Data messages of the clipboard: the plain text push, the watch switch and
// the offer-and-pull exchange for larger items.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::service::wire {

namespace json = kestrune::core::json;

// Newtype payloads keep their value in `value`.
struct Clipboard {
  std::string value;  // the clipboard text
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};
struct ClipWatch {
  bool value = false;  // the host starts (true) or stops watching its clipboard
  friend bool operator==(const ClipWatch&, const ClipWatch&) = default;
};

// Kinds of an offer.
inline constexpr std::string_view kClipKindText = "text";
inline constexpr std::string_view kClipKindImage = "image";
inline constexpr std::string_view kClipKindFiles = "files";

struct ClipOffer {
  std::uint32_t clip = 0;
  std::string kind;  // kClipKind*; other texts pass through unchanged
  std::uint32_t count = 0;
  std::uint64_t total = 0;
  std::vector<std::string> names;  // as the peer sent them; receivers make them safe
  std::string text;
  bool paste = false;
  friend bool operator==(const ClipOffer&, const ClipOffer&) = default;
};
KR_JSON_RECORD(ClipOffer, "struct variant DataMsgWire::ClipOffer", json::field("clip", &ClipOffer::clip),
               json::field("kind", &ClipOffer::kind), json::field("count", &ClipOffer::count, json::kDefault),
               json::field("total", &ClipOffer::total, json::kDefault),
               json::field("names", &ClipOffer::names, json::kDefault),
               json::field("text", &ClipOffer::text, json::kDefault),
               json::field("paste", &ClipOffer::paste, json::kDefault))

struct ClipGet {
  std::uint32_t clip = 0;
  std::uint32_t index = 0;
  std::uint32_t xfer = 0;  // the file transfer id the part will arrive under
  friend bool operator==(const ClipGet&, const ClipGet&) = default;
};
KR_JSON_RECORD(ClipGet, "struct variant DataMsgWire::ClipGet", json::field("clip", &ClipGet::clip),
               json::field("index", &ClipGet::index), json::field("xfer", &ClipGet::xfer))

struct ClipDone {
  std::uint32_t clip = 0;
  bool ok = false;
  std::string error;  // readable reason when !ok
  friend bool operator==(const ClipDone&, const ClipDone&) = default;
};
KR_JSON_RECORD(ClipDone, "struct variant DataMsgWire::ClipDone", json::field("clip", &ClipDone::clip),
               json::field("ok", &ClipDone::ok), json::field("error", &ClipDone::error, json::kDefault))

}  // namespace kestrune::core::service::wire
