#pragma once
// Data messages of drag and drop: files dropped into the host picture, and
// files dragged out of the host.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::service::wire {

namespace json = kestrune::core::json;

struct DropFiles {
  std::uint32_t clip = 0;  // the clipboard file offer made for the dropped files
  double x = 0;            // fractions of the host picture
  double y = 0;
  std::uint32_t count = 0;
  std::uint64_t total = 0;
  std::vector<std::string> names;  // as the peer sent them; receivers make them safe
  friend bool operator==(const DropFiles&, const DropFiles&) = default;
};
KR_JSON_RECORD(DropFiles, "struct variant DataMsgWire::DropFiles", json::field("clip", &DropFiles::clip),
               json::field("x", &DropFiles::x), json::field("y", &DropFiles::y),
               json::field("count", &DropFiles::count), json::field("total", &DropFiles::total),
               json::field("names", &DropFiles::names, json::kDefault))

struct DragOut {
  std::uint32_t seq = 0;
  friend bool operator==(const DragOut&, const DragOut&) = default;
};
KR_JSON_RECORD(DragOut, "struct variant DataMsgWire::DragOut", json::field("seq", &DragOut::seq))

// The host offers a drag only with 1 to this many top-level items.
inline constexpr std::size_t kDragOfferMaxItems = 32;

struct DragOffer {
  std::uint32_t seq = 0;
  std::uint32_t clip = 0;  // 0: nothing offered
  std::uint32_t count = 0;
  std::uint64_t total = 0;
  std::vector<std::string> names;  // empty: nothing offered
  std::vector<bool> folders;       // one flag per name
  friend bool operator==(const DragOffer&, const DragOffer&) = default;
};
KR_JSON_RECORD(DragOffer, "struct variant DataMsgWire::DragOffer", json::field("seq", &DragOffer::seq),
               json::field("clip", &DragOffer::clip), json::field("count", &DragOffer::count, json::kDefault),
               json::field("total", &DragOffer::total, json::kDefault),
               json::field("names", &DragOffer::names, json::kDefault),
               json::field("folders", &DragOffer::folders, json::kDefault))

// The answer to a drag that holds no files or too many top-level items.
DragOffer empty_drag_offer(std::uint32_t seq);
// Whether a viewer starts a local drag for this offer.
bool drag_offer_has_items(const DragOffer& offer);

struct DragEnd {
  std::uint32_t seq = 0;
  bool dropped = false;
  bool release = false;  // the host ends the drag on its side
  friend bool operator==(const DragEnd&, const DragEnd&) = default;
};
KR_JSON_RECORD(DragEnd, "struct variant DataMsgWire::DragEnd", json::field("seq", &DragEnd::seq),
               json::field("dropped", &DragEnd::dropped), json::field("release", &DragEnd::release, json::kDefault))

}  // namespace kestrune::core::service::wire
