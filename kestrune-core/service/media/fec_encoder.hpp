#pragma once
// Groups the RTP packets of each video frame and makes their Reed-Solomon
// parity (type 4 frames). A gap, a reordering or a packet out of bounds ends
// the group without parity; those packets are still forwarded, only
// unprotected.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.hpp"

namespace kestrune::core::service::media {

inline constexpr std::size_t kMinRtpPacketBytes = 12;
inline constexpr std::size_t kMaxGroupedPacketBytes = 1500;
// Data shards per parity chunk; more in one frame make several chunks.
inline constexpr std::size_t kChunkShards = 200;
// Group storage shrinks back to kChunkShards once it grew beyond this.
inline constexpr std::size_t kGroupStorageShrinkAbove = 400;

// The host's parity share in thousandths (200: one parity shard per five
// data shards), written by the stream's steering and read by the forwarder.
using ParityShareSetting = std::atomic<std::uint16_t>;

// m for a chunk of k shards: ceil(ratio x k) in single precision, at least 1,
// at most 255 - k.
std::size_t parity_shards_for(float ratio, std::size_t k);

class FecEncoder {
 public:
  explicit FecEncoder(std::shared_ptr<const ParityShareSetting> setting);

  // Offers one RTP packet; answers the parity frames to send after it.
  std::vector<Bytes> push(std::uint16_t seq, ByteView packet);
  // Closes the current group, appending its parity frames.
  void flush(std::vector<Bytes>& out);

  // Takes a changed setting into `ratio` (setting / 1000, never below 0).
  void follow_setting();
  float ratio() const { return ratio_; }
  std::size_t group_size() const { return count_; }
  std::size_t group_storage() const { return shards_.size(); }

 private:
  void discard_group() { count_ = 0; }
  void parity_for_chunk(std::size_t begin, std::size_t end, std::uint16_t first, std::vector<Bytes>& out);

  // The data shards of the current group: the first count_ are in use, the
  // buffers behind them are kept for the next groups.
  std::vector<Bytes> shards_;
  std::size_t count_ = 0;
  std::optional<std::uint32_t> last_timestamp_;
  std::optional<std::uint16_t> next_seq_;
  float ratio_ = 0.0f;
  std::uint16_t first_seq_ = 0;
  std::shared_ptr<const ParityShareSetting> setting_;
  std::optional<std::uint16_t> applied_;
};

}  // namespace kestrune::core::service::media
