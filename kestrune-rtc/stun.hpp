#pragma once
// STUN messages as ICE uses them: reading, checking and writing.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune-rtc/types.hpp"

namespace kestrune::rtc::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kMaxMessageBytes = 548;

enum : std::uint16_t {
  kBindingRequest = 0x0001,
  kBindingSuccess = 0x0101,
  kBindingError = 0x0111,
};
enum : std::uint16_t {
  kMappedAddress = 0x0001,
  kUsername = 0x0006,
  kMessageIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kXorMappedAddress = 0x0020,
  kPriority = 0x0024,
  kUseCandidate = 0x0025,
  kFingerprint = 0x8028,
  kIceControlled = 0x8029,
  kIceControlling = 0x802A,
};

struct Attribute {
  std::uint16_t type = 0;
  std::size_t offset = 0;  // of the attribute's header within the message
  std::span<const std::uint8_t> value;
};

struct Message {
  std::uint16_t type = 0;
  std::array<std::uint8_t, 12> transaction{};
  std::vector<Attribute> attributes;
  std::span<const std::uint8_t> bytes;  // the whole message
  const Attribute* find(std::uint16_t t) const;
};

// The first byte of a STUN message on a multiplexed port is 0 to 3.
bool looks_like_stun(std::span<const std::uint8_t> bytes);

// Parses the header and attributes; none when the framing is broken.
std::optional<Message> parse(std::span<const std::uint8_t> bytes);

// MESSAGE-INTEGRITY checked with the key; false when missing or wrong.
bool check_integrity(const Message& m, std::string_view key);
// FINGERPRINT present, last, and right.
bool check_fingerprint(const Message& m);

std::uint32_t fingerprint_of(std::span<const std::uint8_t> bytes);

class Writer {
 public:
  Writer(std::uint16_t type, const std::array<std::uint8_t, 12>& transaction);
  void add(std::uint16_t type, std::span<const std::uint8_t> value);
  void add_text(std::uint16_t type, std::string_view value);
  void add_u32(std::uint16_t type, std::uint32_t value);
  void add_u64(std::uint16_t type, std::uint64_t value);
  void add_xor_mapped(const Endpoint& e);
  void add_error(int code, std::string_view reason);
  void add_integrity(std::string_view key);
  std::vector<std::uint8_t> finish_with_fingerprint();

 private:
  void set_length(std::size_t body);
  std::vector<std::uint8_t> b_;
};

}  // namespace kestrune::rtc::stun
