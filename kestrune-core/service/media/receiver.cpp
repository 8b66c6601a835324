/*
 * Repairs lost media packets from parity and the packets still stored. Received packets go into
 * both stores; on_parity hands Reed-Solomon shards to open groups and XOR payloads to a repair
 * that keeps no group. A Reed-Solomon group closes once its parity covers the missing data, which
 * is tested when parity comes (on_packet) and when a late packet does (on_arrival, called after
 * store). Rebuilt packets go back into the store their parity kind reads, so later groups can use
 * them.
 */
#include "kestrune-core/service/media/receiver.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/byte_order.hpp"
#include "kestrune-core/service/media/fec_encoder.hpp"
#include "kestrune-core/service/media/rs_coder.hpp"

namespace kestrune::core::service::media {

namespace {
// Eight bytes at a time: the byte loop is not vectorised at -O2.
void xor_into(std::uint8_t* acc, const std::uint8_t* in, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Copied through memcpy because neither buffer need be aligned; with n = 20 this loop takes 16
    // bytes and the tail loop 4.
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, acc + i, 8);
    std::memcpy(&b, in + i, 8);
    a ^= b;
    std::memcpy(acc + i, &a, 8);
  }
  for (; i < n; ++i) acc[i] ^= in[i];
}
}  // namespace

MediaReceiver::MediaReceiver() = default;

void MediaReceiver::store(std::uint16_t seq, ByteView packet) {
  auto shared = std::make_shared<const Bytes>(packet.begin(), packet.end());
  xor_store_.insert(seq, shared);
  rs_store_.insert(seq, std::move(shared));
}

void MediaReceiver::reset() {
  xor_store_ = PacketStore(kXorStoreLimit);
  rs_store_ = PacketStore(kRsStoreLimit);
  rs_groups_.clear();
}

ParityOutcome MediaReceiver::on_parity(MediaFrameType kind, ByteView payload) {
  ParityOutcome out;
  if (kind == MediaFrameType::RsParity) {
    out.packets = on_packet(payload);
    out.share = rs_share_;
  } else if (kind == MediaFrameType::XorParity) {
    if (auto p = on_xor_parity(payload)) out.packets.push_back(std::move(*p));
    // The size outlives the payload that set it, so a rejected payload reports the last group's
    // share: 5 packets give 0.2.
    out.share = xor_group_size_ == 0 ? 0.0f : 1.0f / static_cast<float>(xor_group_size_);
  }
  return out;
}

std::vector<RebuiltPacket> MediaReceiver::on_packet(ByteView payload) {
  const auto h = read_rs_header(payload);
  if (!h) return {};
  const std::size_t k = h->k;
  const std::size_t m = h->m;
  const std::size_t s = h->shard_len;
  if (k < 1 || k > kMaxDataShards || m < 1 || h->index >= m || k + m > kMaxTotalShards || s < kMinShardBytes ||
      s > kMaxShardBytes || payload.size() < s + kRsHeaderBytes)
    return {};

  // With k = 10, m = 2 reports 0.2 and m = 5 is capped to 0.3; smaller groups leave the earlier
  // value standing.
  if (k > kShareFromShardsAbove)
    rs_share_ = std::min(static_cast<float>(m) / static_cast<float>(k), kMaxReportedShare);

  auto group = std::find_if(rs_groups_.begin(), rs_groups_.end(), [&](const Group& g) {
    return g.first_seq == h->first_seq && g.k == h->k && g.m == h->m;
  });
  if (group == rs_groups_.end()) {
    if (rs_groups_.size() >= kMaxOpenGroups) rs_groups_.pop_front();
    rs_groups_.push_back(Group{h->first_seq, h->k, h->m, s, std::vector<Bytes>(m)});
    group = std::prev(rs_groups_.end());
  }
  // The length is not part of the lookup above, so a shard that disagrees with its group's first
  // one is dropped here.
  if (group->shard_len != s) return {};

  const std::size_t missing = missing_shards(*group);
  if (missing == 0) {
    rs_groups_.erase(group);
    return {};
  }

  const ByteView parity = payload.subspan(kRsHeaderBytes, s);
  // A repeated index overwrites its slot, so duplicates do not raise the filled count.
  group->slots[h->index].assign(parity.begin(), parity.end());
  if (filled_slots(*group) < missing) return {};

  Group g = std::move(*group);
  rs_groups_.erase(group);
  return rebuild(std::move(g));
}

std::vector<RebuiltPacket> MediaReceiver::on_arrival(std::uint16_t seq) {
  // The oldest open group the packet belongs to.
  auto group = std::find_if(rs_groups_.begin(), rs_groups_.end(), [&](const Group& g) {
    // The subtraction wraps with the sequence numbers: first_seq 65534 and k = 4 take in seq 1, at
    // offset 3.
    return static_cast<std::uint16_t>(seq - g.first_seq) < g.k;
  });
  if (group == rs_groups_.end()) return {};
  const std::size_t missing = missing_shards(*group);
  if (missing == 0) {
    rs_groups_.erase(group);
    return {};
  }
  if (filled_slots(*group) < missing) return {};
  Group g = std::move(*group);
  rs_groups_.erase(group);
  return rebuild(std::move(g));
}

std::size_t MediaReceiver::filled_slots(const Group& g) {
  return static_cast<std::size_t>(
      std::count_if(g.slots.begin(), g.slots.end(), [](const Bytes& b) { return !b.empty(); }));
}

const Bytes* MediaReceiver::data_packet(const Group& g, std::size_t i) const {
  const auto* p = rs_store_.get(static_cast<std::uint16_t>(g.first_seq + i));
  // A packet too long for the shard with its length prefix counts as missing, which keeps the copy
  // in rebuild within bounds.
  if (!p || (*p)->size() + kShardLengthBytes > g.shard_len) return nullptr;
  return p->get();
}

std::size_t MediaReceiver::missing_shards(const Group& g) const {
  std::size_t missing = 0;
  for (std::size_t i = 0; i < g.k; ++i)
    if (!data_packet(g, i)) ++missing;
  return missing;
}

std::vector<RebuiltPacket> MediaReceiver::rebuild(Group g) {
  const std::size_t k = g.k;
  const std::size_t m = g.m;
  const std::size_t s = g.shard_len;
  std::vector<Bytes> data(k);
  std::vector<ByteView> shards(k + m);
  for (std::size_t i = 0; i < k; ++i) {
    const Bytes* p = data_packet(g, i);
    if (!p) continue;
    data[i].assign(s, 0);
    store_be(data[i], 0, static_cast<std::uint16_t>(p->size()));
    std::copy(p->begin(), p->end(), data[i].begin() + kShardLengthBytes);
    // A view into data[i], which must stay put until the coder is done; a missing shard's view
    // stays empty, which is how the coder knows it.
    shards[i] = data[i];
  }
  for (std::size_t j = 0; j < m; ++j) shards[k + j] = g.slots[j];

  // The receiver's own coders: the host's (k, m) must not evict the coders
  // this thread keeps for its own encoding.
  const auto coder = coders_.get(k, m);
  if (!coder) return {};
  auto rebuilt = coder->rebuild(shards, s);
  if (!rebuilt) return {};

  std::vector<RebuiltPacket> out;
  for (std::size_t i = 0; i < k; ++i) {
    const Bytes& shard = (*rebuilt)[i];
    if (shard.empty()) continue;
    const std::size_t len = load_be<std::uint16_t>(shard, 0);
    // The length comes out of the rebuilt bytes, so it is checked before use; a bad one skips this
    // packet alone.
    if (len < kMinRtpPacketBytes || len + kShardLengthBytes > s) continue;
    auto packet = std::make_shared<const Bytes>(shard.begin() + kShardLengthBytes,
                                                shard.begin() + static_cast<std::ptrdiff_t>(kShardLengthBytes + len));
    const auto seq = static_cast<std::uint16_t>(g.first_seq + i);
    rs_store_.insert(seq, packet);
    out.push_back(RebuiltPacket{seq, std::move(packet)});
  }
  return out;
}

std::optional<RebuiltPacket> MediaReceiver::on_xor_parity(ByteView payload) {
  if (payload.size() < kMinXorPayloadBytes || payload.size() > kMaxXorPayloadBytes) return std::nullopt;
  const auto h = read_xor_header(payload);
  if (!h || h->count == 0) return std::nullopt;
  xor_group_size_ = h->count;

  Bytes acc(payload.begin() + kXorHeaderBytes, payload.end());
  // Lengths are XORed like the bytes: for packets of 100, 80 and 60 the header holds 8, and 8 ^
  // 100 ^ 60 gives back the lost 80.
  std::uint16_t length = h->length_xor;
  xor_marked_.reset();
  std::size_t marked = 0;
  xor_store_.for_each([&](std::uint16_t seq, const Bytes& packet) {
    const auto offset = static_cast<std::uint16_t>(seq - h->first_seq);
    // A sequence number XORed in twice would cancel itself out, so each offset counts once.
    if (offset >= h->count || xor_marked_.test(offset)) return;
    xor_marked_.set(offset);
    ++marked;
    length ^= static_cast<std::uint16_t>(packet.size());
    const std::size_t n = std::min(acc.size(), packet.size());
    xor_into(acc.data(), packet.data(), n);
  });
  // One parity solves for one unknown: with two lost nothing can be rebuilt, with none lost
  // nothing is needed. Past this test exactly one offset is unmarked, so the search below ends.
  if (marked + 1 != h->count) return std::nullopt;
  std::size_t lost = 0;
  while (xor_marked_.test(lost)) ++lost;
  if (length == 0 || length > acc.size()) return std::nullopt;
  acc.resize(length);
  auto packet = std::make_shared<const Bytes>(std::move(acc));
  const auto seq = static_cast<std::uint16_t>(h->first_seq + lost);
  xor_store_.insert(seq, packet);
  return RebuiltPacket{seq, std::move(packet)};
}

}  // namespace kestrune::core::service::media
