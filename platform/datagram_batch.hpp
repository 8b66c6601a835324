#pragma once
// Several datagrams from one non-blocking socket in one system call, each
// into a slot of its own with its sender's address: a busy receiver pays
// the call once per batch instead of once per datagram. And the send of one
// datagram, straight to the system call.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "platform/address.hpp"

namespace kestrune::platform {

// The would-block error of the calls below.
inline bool would_block(const std::error_code& ec) {
  return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block;
}

struct DatagramSlot {
  std::span<std::uint8_t> buffer;  // where the datagram goes; set by the caller
  std::size_t size = 0;            // the bytes written
  SocketAddress from;
  bool truncated = false;  // longer than the buffer: only its start was written
  // Datagrams of one sender that the system joined into one receive (a
  // socket with coalescing on): the buffer then holds datagrams of this many
  // bytes each, the last possibly shorter. 0: the slot holds one datagram.
  std::size_t segment = 0;
};

// Lets the system join datagrams of one flow into one receive (each slot
// then says where they part). The sender's segmented runs then cross the
// stack once instead of once per datagram. False where the system has no
// such option; the socket then works as before.
bool enable_receive_coalescing(int fd);

// The datagrams a slot holds: one, or the parts of a coalesced receive.
inline std::size_t datagram_count(const DatagramSlot& slot) {
  if (slot.segment == 0 || slot.segment >= slot.size) return 1;
  return (slot.size + slot.segment - 1) / slot.segment;
}
// The slot's datagram number `i` (below datagram_count).
inline std::span<const std::uint8_t> datagram_at(const DatagramSlot& slot, std::size_t i) {
  if (slot.segment == 0 || slot.segment >= slot.size) return {slot.buffer.data(), slot.size};
  const std::size_t at = i * slot.segment;
  return {slot.buffer.data() + at, std::min(slot.segment, slot.size - at)};
}

// Fills slots from the front without waiting. Answers how many got a
// datagram (at least one), or the call's error: would-block (try_again) when
// none is queued, or an error the socket reported (a refused earlier send...).
// An error met after some datagrams is answered by the next call.
Result<std::size_t, std::error_code> receive_batch(int fd, std::span<DatagramSlot> slots);

// Sends datagrams from the front, all to one address, without waiting,
// several in one system call. Answers how many the socket took (at least
// one), or the error of the first one it did not: would-block (try_again)
// when its send buffer is full, else the send's own error.
Result<std::size_t, std::error_code> send_batch(int fd, const SocketAddress& to, std::span<const ByteView> datagrams);

// One datagram to `to` without waiting (an IPv4 address as IPv4, an IPv6
// one with its flow information and scope). A full socket answers
// would-block (try_again).
Result<std::size_t, std::error_code> send_datagram(int fd, const SocketAddress& to,
                                                   std::span<const std::uint8_t> bytes);

}  // namespace kestrune::platform
