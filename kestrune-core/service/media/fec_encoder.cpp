/*
 * Collects consecutive RTP packets of one frame as length-prefixed shards and turns them into
 * parity frames when the frame ends. push first picks up the current ratio, then decides whether
 * the packet continues the group, and calls flush on a marker or a changed timestamp. flush cuts
 * the group into chunks, and parity_for_chunk pads and encodes each. Shard buffers outlive their
 * group, so count_ alone tells which are in use.
 */
#include "kestrune-core/service/media/fec_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/byte_order.hpp"
#include "kestrune-core/service/media/frames.hpp"
#include "kestrune-core/service/media/rs_coder.hpp"

namespace kestrune::core::service::media {
namespace {

constexpr float kSettingScale = 1000.0f;
constexpr float kRatioTolerance = 0.0001f;
constexpr std::uint8_t kMarkerBit = 0x80;

// A float to an unsigned count the way a saturating cast does: NaN and
// negatives to 0, values beyond the range to its top.
std::size_t saturating_count(float v) {
  // Written as a negation because every comparison with NaN is false, so NaN also leaves here.
  if (!(v > 0.0f)) return 0;
  if (v >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::size_t>(v);
}

}  // namespace

// A ratio of 0.2 with k = 6 gives 1.2, so 2 shards; 0.5 with k = 200 asks for 100 but gets 55. k
// must not exceed kMaxTotalShards, or the unsigned subtraction wraps.
std::size_t parity_shards_for(float ratio, std::size_t k) {
  const float product = ratio * static_cast<float>(k);
  std::size_t m = saturating_count(std::ceil(product));
  if (m == 0) m = 1;
  return std::min(m, kMaxTotalShards - k);
}

FecEncoder::FecEncoder(std::shared_ptr<const ParityShareSetting> setting) : setting_(std::move(setting)) {
  follow_setting();
}

void FecEncoder::follow_setting() {
  if (!setting_) return;
  const std::uint16_t now = setting_->load(std::memory_order_relaxed);
  // applied_ starts empty, so the first load is taken even when it is 0.
  if (applied_ == now) return;
  applied_ = now;
  const float wanted = std::max(0.0f, static_cast<float>(now) / kSettingScale);
  if (std::fabs(wanted - ratio_) > kRatioTolerance) ratio_ = wanted;
}

std::vector<Bytes> FecEncoder::push(std::uint16_t seq, ByteView packet) {
  follow_setting();
  std::vector<Bytes> out;
  const auto following = static_cast<std::uint16_t>(seq + 1);
  // The lower bound also covers the fixed reads of byte 1 and bytes 4 to 7 below.
  if (packet.size() < kMinRtpPacketBytes || packet.size() > kMaxGroupedPacketBytes || !(ratio_ > 0.0f)) {
    discard_group();
    next_seq_ = following;
    return out;
  }
  const auto timestamp = load_be<std::uint32_t>(packet, 4);
  const bool marker = (packet[1] & kMarkerBit) != 0;

  // Parity names its data shards by first number plus position, so a group may hold only
  // consecutive numbers. 65535 is followed by 0.
  if (next_seq_ != seq) {
    discard_group();
  } else if (count_ != 0 && last_timestamp_ != timestamp) {
    // A new frame began without a marker on the last one.
    flush(out);
  }
  if (count_ == 0) first_seq_ = seq;
  last_timestamp_ = timestamp;
  next_seq_ = following;

  if (count_ == shards_.size()) shards_.emplace_back();
  Bytes& shard = shards_[count_++];
  // A reused buffer may still carry padding; sizing it exactly and overwriting it all leaves no
  // old bytes.
  shard.resize(kShardLengthBytes + packet.size());
  store_be(shard, 0, static_cast<std::uint16_t>(packet.size()));
  std::copy(packet.begin(), packet.end(), shard.begin() + kShardLengthBytes);

  if (marker) flush(out);
  return out;
}

void FecEncoder::flush(std::vector<Bytes>& out) {
  if (count_ == 0) return;
  if (ratio_ > 0.0f) {
    // 450 packets make chunks of 200, 200 and 50, starting at first_seq_ + 0, + 200 and + 400,
    // modulo 65536.
    for (std::size_t begin = 0; begin < count_; begin += kChunkShards) {
      const std::size_t end = std::min(count_, begin + kChunkShards);
      parity_for_chunk(begin, end, static_cast<std::uint16_t>(first_seq_ + begin), out);
    }
  }
  count_ = 0;
  if (shards_.size() > kGroupStorageShrinkAbove) {
    shards_.resize(kChunkShards);
    shards_.shrink_to_fit();
  }
}

void FecEncoder::parity_for_chunk(std::size_t begin, std::size_t end, std::uint16_t first, std::vector<Bytes>& out) {
  const std::size_t k = end - begin;
  std::size_t shard_len = 0;
  for (std::size_t i = begin; i < end; ++i) shard_len = std::max(shard_len, shards_[i].size());
  // The code needs shards of equal length: packets of 100 and 60 bytes become shards of 102 and
  // 62, both padded to 102. The length prefix still tells where each packet ends.
  for (std::size_t i = begin; i < end; ++i) shards_[i].resize(shard_len, 0);

  const std::size_t m = parity_shards_for(ratio_, k);
  auto coder = cached_coder(k, m);
  if (!coder) return;

  std::vector<Bytes> parity(m, Bytes(kRsFrameHeaderBytes + shard_len, 0));
  std::vector<ByteView> data(shards_.begin() + static_cast<std::ptrdiff_t>(begin),
                             shards_.begin() + static_cast<std::ptrdiff_t>(end));
  std::vector<std::span<std::uint8_t>> areas;
  areas.reserve(m);
  for (std::size_t j = 0; j < m; ++j) {
    write_rs_header(parity[j], RsParityHeader{.first_seq = first,
                                              .k = static_cast<std::uint8_t>(k),
                                              .m = static_cast<std::uint8_t>(m),
                                              .index = static_cast<std::uint8_t>(j),
                                              .shard_len = static_cast<std::uint16_t>(shard_len)});
    // The spans point into the parity buffers, which therefore must not be resized before encode
    // has run.
    areas.emplace_back(parity[j].data() + kRsFrameHeaderBytes, shard_len);
  }
  // Frames are handed over only after encoding succeeds, so a chunk yields all m of them or none.
  if (!coder->encode(data, areas)) return;
  for (auto& p : parity) out.push_back(std::move(p));
}

}  // namespace kestrune::core::service::media
