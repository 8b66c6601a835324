/*
 * Writes and reads a short header with a message behind it, carried inside a larger message. build
 * fills a new buffer, while read returns a view into the carrier, whose bytes must therefore
 * outlive the result.
 */
#include "kestrune-proto/v6_extension.hpp"

#include <algorithm>
#include <cstring>

namespace kestrune::proto::v6_extension {

namespace {
constexpr std::size_t kBlobOffset = 95;
constexpr std::size_t kHelloOffset = 76;
}  // namespace

Bytes build(std::uint8_t pattern, ByteView noise_message) {
  Bytes out(kHeaderSize + noise_message.size());
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  out[3] = kVersion;
  out[4] = pattern;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!noise_message.empty()) std::memcpy(out.data() + kHeaderSize, noise_message.data(), noise_message.size());
  return out;
}

std::optional<Extension> read(ByteView carrier, Carrier where) {
  const std::size_t offset = where == Carrier::PeerBlob ? kBlobOffset : kHelloOffset;
  const std::size_t min = offset + kHeaderSize;
  const std::size_t max = min + kMaxMessage;
  // Comes first because the reads below index without checks of their own.
  if (carrier.size() < min || carrier.size() > max) return std::nullopt;
  const ByteView ext = carrier.subspan(offset);
  if (!std::equal(kMagic.begin(), kMagic.end(), ext.begin())) return std::nullopt;
  // Higher versions pass and are reported as found.
  if (ext[3] < kVersion) return std::nullopt;
  return Extension{.version = ext[3], .pattern = ext[4], .message = ext.subspan(kHeaderSize)};
}

}  // namespace kestrune::proto::v6_extension
