#include "kestrune-render/stream/reorder_buffer.hpp"

#include <algorithm>

#include "kestrune-render/stream/rtp_header.hpp"

namespace kestrune::render::stream {

void ReorderBuffer::push(Bytes datagram, platform::MonoTime now, std::chrono::microseconds max_delay,
                         ReadyList& ready) {
  const std::optional<RtpHeader> rtp = parse_rtp_header(datagram);
  if (!rtp) {
    ready.push_back(std::move(datagram));
    return;
  }
  const std::uint16_t seq = rtp->sequence;
  const std::uint32_t ssrc = rtp->ssrc;

  if (!current_ssrc_) {
    current_ssrc_ = ssrc;
  } else if (ssrc != *current_ssrc_) {
    if (previous_ssrc_ && ssrc == *previous_ssrc_) {
      ready.push_back(std::move(datagram));
      return;
    }
    previous_ssrc_ = current_ssrc_;
    current_ssrc_ = ssrc;
    for (auto& p : pending_) ready.push_back(std::move(p.data));
    pending_.clear();
    expected_.reset();
  }

  if (!expected_) {
    ready.push_back(std::move(datagram));
    expected_ = static_cast<std::uint16_t>(seq + 1);
  } else if (seq == *expected_) {
    ready.push_back(std::move(datagram));
    expected_ = static_cast<std::uint16_t>(seq + 1);
    release_run(ready);
  } else if (distance(seq) >= 32768) {
    ready.push_back(std::move(datagram));  // old: the assembler discards it
  } else {
    const std::uint16_t d = distance(seq);
    auto at = std::lower_bound(pending_.begin(), pending_.end(), d,
                               [&](const PendingPacket& p, std::uint16_t dist) { return distance(p.seq) < dist; });
    if (at == pending_.end() || at->seq != seq) {
      pending_.insert(at, PendingPacket{std::move(datagram), now, seq});
      if (pending_.size() >= kReleaseLimit) {
        expected_ = pending_.front().seq;
        release_run(ready);
      }
    }
  }
  expire(now, max_delay, ready);
}

void ReorderBuffer::expire(platform::MonoTime now, std::chrono::microseconds max_delay, ReadyList& ready) {
  while (!pending_.empty() && now - pending_.front().arrival >= max_delay) {
    expected_ = pending_.front().seq;
    release_run(ready);
  }
}

void ReorderBuffer::release_run(ReadyList& ready) {
  while (!pending_.empty() && expected_ && pending_.front().seq == *expected_) {
    ready.push_back(std::move(pending_.front().data));
    pending_.pop_front();
    expected_ = static_cast<std::uint16_t>(*expected_ + 1);
  }
}

}  // namespace kestrune::render::stream
