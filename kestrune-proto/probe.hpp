#pragma once
// Fixed peer packets: punches (16 bytes), signed punches (32) and hellos (76),
// written into stack arrays with the same bytes the compact encoding gives.
// No allocation; the size is checked on every call.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "common/bytes.hpp"
#include "common/fatal.hpp"
#include "kestrune-proto/codec.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::proto::probe {

inline constexpr std::string_view kFixedSerializeFailed = "fixed peer packet is always serializable";
inline constexpr std::string_view kFixedSizeChanged = "fixed peer wire size changed";

template <class M>
inline constexpr std::size_t kFixedSize = 0;
template <>
inline constexpr std::size_t kFixedSize<Punch> = 16;
template <>
inline constexpr std::size_t kFixedSize<PunchAck> = 16;
template <>
inline constexpr std::size_t kFixedSize<PunchSigned> = 32;
template <>
inline constexpr std::size_t kFixedSize<PunchAckSigned> = 32;
template <>
inline constexpr std::size_t kFixedSize<Hello> = 76;
template <>
inline constexpr std::size_t kFixedSize<HelloAck> = 76;

template <class M>
concept FixedPacket = kFixedSize<M> != 0;

// The peer message `msg` (as a variant of BorrowedPeerMsg) in exactly N bytes.
template <FixedPacket M>
ByteArray<kFixedSize<M>> encode(M msg) {
  ByteArray<kFixedSize<M>> out{};
  Writer w(out.data(), out.size());
  wire_write(w, AsVariant<BorrowedPeerMsg, M, M>{msg});
  if (!w.ok()) fatal(kFixedSerializeFailed);
  if (w.written() != out.size()) fatal(kFixedSizeChanged);
  return out;
}

}  // namespace kestrune::proto::probe

namespace kestrune::proto {

ByteArray<16> encode_punch(std::uint64_t session, std::uint32_t seq);
ByteArray<16> encode_punch_ack(std::uint64_t session, std::uint32_t seq);
ByteArray<32> encode_punch_signed(std::uint64_t session, std::uint32_t seq, const PunchTag& tag);
ByteArray<32> encode_punch_ack_signed(std::uint64_t session, std::uint32_t seq, const PunchTag& tag);
ByteArray<76> encode_hello(std::uint64_t session, const PublicKey& pubkey, const Salt& salt);
ByteArray<76> encode_hello_ack(std::uint64_t session, const PublicKey& pubkey, const Salt& salt);

}  // namespace kestrune::proto
