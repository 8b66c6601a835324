/*
 * Reads STUN messages into attributes that are views into the received bytes, checks their
 * HMAC-SHA1 and CRC-32, and builds messages in a growing buffer. Checking and writing share two
 * helpers that digest a copy with an adjusted length field, so both sides agree on the input. A
 * parsed message borrows the caller's bytes, which must outlive it. When writing, ordinary
 * attributes go first, then the integrity, then the fingerprint, because each digest covers what
 * stands before it.
 */
#include "kestrune-rtc/stun.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstring>

namespace kestrune::rtc::stun {

namespace {

std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t rd32(const std::uint8_t* p) {
  // Widened before shifting: a first byte of 0x80 or more, shifted as an int, would reach the sign
  // bit.
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void wr16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void wr32(std::uint8_t* p, std::uint32_t v) {
  wr16(p, static_cast<std::uint16_t>(v >> 16));
  wr16(p + 2, static_cast<std::uint16_t>(v));
}

// HMAC-SHA1 over the message up to `end` with the length field as if the
// message ended after `end + extra`.
std::array<std::uint8_t, 20> hmac_upto(std::span<const std::uint8_t> bytes, std::size_t end, std::size_t extra,
                                       std::string_view key) {
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
  // With an attribute at offset 40 and extra 24, the field becomes 40 + 24 - 20 = 44, the body
  // length of a message ending at byte 64. Needs end + extra to be at least 20.
  wr16(copy.data() + 2, static_cast<std::uint16_t>(end + extra - 20));
  std::array<std::uint8_t, 20> mac{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), copy.data(), copy.size(), mac.data(), &len);
  return mac;
}

std::uint32_t crc_upto(std::span<const std::uint8_t> bytes, std::size_t end, std::size_t extra) {
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
  wr16(copy.data() + 2, static_cast<std::uint16_t>(end + extra - 20));
  return static_cast<std::uint32_t>(crc32(0, copy.data(), static_cast<uInt>(copy.size()))) ^ 0x5354554E;
}

}  // namespace

// The first match wins when a type is repeated. The pointer is into `attributes` and dies with it.
const Attribute* Message::find(std::uint16_t t) const {
  for (auto& a : attributes)
    if (a.type == t) return &a;
  return nullptr;
}

bool looks_like_stun(std::span<const std::uint8_t> bytes) { return !bytes.empty() && bytes[0] <= 3; }

std::optional<Message> parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 20 || bytes.size() > kMaxMessageBytes) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  if ((p[0] & 0xC0) != 0) return std::nullopt;
  std::size_t length = rd16(p + 2);
  // The length excludes the 20-byte header and must match exactly, so trailing bytes are refused
  // as well as truncation.
  if (length % 4 != 0 || length + 20 != bytes.size()) return std::nullopt;
  if (rd32(p + 4) != kMagicCookie) return std::nullopt;
  Message m;
  m.type = rd16(p);
  std::memcpy(m.transaction.data(), p + 8, 12);
  m.bytes = bytes;
  std::size_t off = 20;
  while (off < bytes.size()) {
    if (bytes.size() - off < 4) return std::nullopt;
    std::uint16_t type = rd16(p + off);
    std::size_t len = rd16(p + off + 2);
    // Rounds up to four: a 5-byte value occupies 8 bytes, a 4-byte one stays at 4.
    std::size_t padded = (len + 3) & ~std::size_t{3};
    // Cannot wrap, since at least four bytes are known to remain.
    if (bytes.size() - off - 4 < padded) return std::nullopt;
    // The view has the stated length without padding, while the offset is that of the header,
    // where both digests stop.
    m.attributes.push_back(Attribute{type, off, bytes.subspan(off + 4, len)});
    off += 4 + padded;
  }
  return m;
}

bool check_integrity(const Message& m, std::string_view key) {
  const Attribute* mi = m.find(kMessageIntegrity);
  if (!mi || mi->value.size() != 20) return false;
  // 24 is the attribute itself, 4 bytes of header and 20 of MAC; a fingerprint behind it is not
  // covered.
  auto mac = hmac_upto(m.bytes, mi->offset, 24, key);
  return CRYPTO_memcmp(mac.data(), mi->value.data(), 20) == 0;
}

bool check_fingerprint(const Message& m) {
  if (m.attributes.empty()) return false;
  const Attribute& fp = m.attributes.back();
  if (fp.type != kFingerprint || fp.value.size() != 4) return false;
  return crc_upto(m.bytes, fp.offset, 8) == rd32(fp.value.data());
}

std::uint32_t fingerprint_of(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size()))) ^ 0x5354554E;
}

Writer::Writer(std::uint16_t type, const std::array<std::uint8_t, 12>& transaction) : b_(20) {
  wr16(b_.data(), type);
  wr32(b_.data() + 4, kMagicCookie);
  std::memcpy(b_.data() + 8, transaction.data(), 12);
}

void Writer::set_length(std::size_t body) { wr16(b_.data() + 2, static_cast<std::uint16_t>(body)); }

void Writer::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  std::size_t off = b_.size();
  std::size_t padded = (value.size() + 3) & ~std::size_t{3};
  b_.resize(off + 4 + padded, 0);
  wr16(b_.data() + off, type);
  wr16(b_.data() + off + 2, static_cast<std::uint16_t>(value.size()));
  // An empty span may hold a null pointer, which memcpy must not get.
  if (!value.empty()) std::memcpy(b_.data() + off + 4, value.data(), value.size());
  set_length(b_.size() - 20);
}

void Writer::add_text(std::uint16_t type, std::string_view value) {
  add(type, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

void Writer::add_u32(std::uint16_t type, std::uint32_t value) {
  std::uint8_t v[4];
  wr32(v, value);
  add(type, v);
}

void Writer::add_u64(std::uint16_t type, std::uint64_t value) {
  std::uint8_t v[8];
  wr32(v, static_cast<std::uint32_t>(value >> 32));
  wr32(v + 4, static_cast<std::uint32_t>(value));
  add(type, v);
}

void Writer::add_xor_mapped(const Endpoint& e) {
  std::uint8_t v[8] = {0, 0x01};
  // Port 5000 is 0x1388, and 0x1388 ^ 0x2112 gives 0x329A.
  wr16(v + 2, static_cast<std::uint16_t>(e.port ^ (kMagicCookie >> 16)));
  wr32(v + 4, e.ip ^ kMagicCookie);
  add(kXorMappedAddress, v);
}

void Writer::add_error(int code, std::string_view reason) {
  std::vector<std::uint8_t> v(4 + reason.size());
  // Code 487 is written as 4 and 87.
  v[2] = static_cast<std::uint8_t>(code / 100);
  v[3] = static_cast<std::uint8_t>(code % 100);
  std::memcpy(v.data() + 4, reason.data(), reason.size());
  add(kErrorCode, v);
}

void Writer::add_integrity(std::string_view key) {
  std::size_t end = b_.size();
  // Computed before the attribute is appended, with the length it will have afterwards.
  auto mac = hmac_upto(b_, end, 24, key);
  add(kMessageIntegrity, mac);
}

std::vector<std::uint8_t> Writer::finish_with_fingerprint() {
  std::size_t end = b_.size();
  add_u32(kFingerprint, crc_upto(b_, end, 8));
  // Gives the buffer away, so the writer is spent after this call.
  return std::move(b_);
}

}  // namespace kestrune::rtc::stun
