#pragma once
// The session's link to its browser peer: the media queue that the peer's
// drive task reads and the flag that says the direct path carries media. The
// slot holds at most one; replacing or dropping it closes the queue, which
// ends that peer.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "common/bytes.hpp"
#include "kestrune-core/runtime/channel.hpp"

namespace kestrune::app::host::webrtc {

// One whole RTP datagram as the host's encoder produced it.
struct MediaItem {
  enum class Kind { Video, Audio };
  Kind kind = Kind::Video;
  Bytes datagram;
};

struct BrowserLink {
  core::runtime::Sender<MediaItem> media;  // unbounded
  std::shared_ptr<std::atomic<bool>> live;
};

struct BrowserLinkSlot {
  std::mutex mu;
  std::optional<BrowserLink> link;
};

// The forwarders' offer: queued when a live link is there; false leaves the
// datagram to the session.
inline bool offer_browser_media(BrowserLinkSlot& slot, MediaItem::Kind kind, ByteView datagram) {
  std::scoped_lock lock(slot.mu);
  if (!slot.link || !slot.link->live || !slot.link->live->load(std::memory_order_acquire)) return false;
  return slot.link->media.try_send(MediaItem{kind, Bytes(datagram.begin(), datagram.end())}) ==
         core::runtime::TrySend::Sent;
}

// Empties the slot when the session goes, so that its peer ends.
struct BrowserLinkHolder {
  std::shared_ptr<BrowserLinkSlot> slot = std::make_shared<BrowserLinkSlot>();
  BrowserLinkHolder() = default;
  BrowserLinkHolder(const BrowserLinkHolder&) = delete;
  BrowserLinkHolder& operator=(const BrowserLinkHolder&) = delete;
  ~BrowserLinkHolder() {
    std::optional<BrowserLink> gone;
    std::scoped_lock lock(slot->mu);
    gone.swap(slot->link);
  }
};

}  // namespace kestrune::app::host::webrtc
