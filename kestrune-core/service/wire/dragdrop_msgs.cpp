#include "kestrune-core/service/wire/dragdrop_msgs.hpp"

namespace kestrune::core::service::wire {

bool BoolListCodec::read(json::Reader& r, std::vector<bool>& out) {
  json::Kind k;
  if (!r.peek(k)) return false;
  if (k != json::Kind::Array) return r.invalid_type("a sequence");
  if (!r.begin_array()) return false;
  out.clear();
  bool more = false;
  while (r.array_next(more) && more) {
    bool v = false;
    if (!r.read_bool(v)) return false;
    out.push_back(v);
  }
  return !r.failed();
}

void BoolListCodec::write(json::Writer& w, const std::vector<bool>& v) {
  w.begin_array();
  for (bool b : v) w.boolean(b);
  w.end_array();
}

DragOffer empty_drag_offer(std::uint32_t seq) {
  DragOffer offer;
  offer.seq = seq;
  return offer;
}

bool drag_offer_has_items(const DragOffer& offer) { return !offer.names.empty(); }

}  // namespace kestrune::core::service::wire
