#include "kestrune-core/service/media/retransmit.hpp"

#include <algorithm>

namespace kestrune::core::service::media {

RetransmitBuffer::RetransmitBuffer(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

std::shared_ptr<const Bytes> RetransmitBuffer::insert(std::uint16_t seq, Bytes packet) {
  if (entries_.size() >= limit_) entries_.pop_front();
  auto stored = std::make_shared<const Bytes>(std::move(packet));
  entries_.push_back(Entry{seq, stored});
  return stored;
}

std::vector<std::shared_ptr<const Bytes>> RetransmitBuffer::lookup(std::span<const std::uint16_t> requested) {
  taken_.clear();
  for (std::uint16_t seq : requested) {
    if (taken_.size() >= limit_) break;
    if (wanted_.test(seq)) continue;
    wanted_.set(seq);
    taken_.push_back(seq);
  }
  std::vector<std::shared_ptr<const Bytes>> found;
  for (const auto& e : entries_)
    if (wanted_.test(e.seq)) found.push_back(e.packet);
  for (std::uint16_t seq : taken_) wanted_.reset(seq);
  return found;
}

}  // namespace kestrune::core::service::media
