/*
 * Builds the drag offer without items and judges offers by their name list alone.
 */
#include "kestrune-core/service/wire/dragdrop_msgs.hpp"

namespace kestrune::core::service::wire {

DragOffer empty_drag_offer(std::uint32_t seq) {
  DragOffer offer;
  offer.seq = seq;
  return offer;
}

bool drag_offer_has_items(const DragOffer& offer) { return !offer.names.empty(); }

}  // namespace kestrune::core::service::wire
