// One drain of a capture client's queue into the encoder's input.

#include <algorithm>
#include <array>

#include "kestrune-core/audio/loopback.hpp"

namespace kestrune::core::audio::loopback {

namespace {

// Silent packets go out as zeros, a block at a time.
Result<void, std::error_code> write_zeros(const platform::OwnedFd& writer, std::size_t bytes) {
  // One static block serves every call, so a long silent packet needs no buffer of its own size.
  static constexpr std::array<std::uint8_t, kZeroBlockBytes> kZeros{};
  while (bytes > 0) {
    // The last block is cut to what is left: with 4096-byte blocks, 10000 bytes go out as 4096,
    // 4096 and 1808.
    const std::size_t n = std::min(bytes, kZeros.size());
    KR_TRY_VOID(platform::write_all(writer, ByteView(kZeros.data(), n)));
    bytes -= n;
  }
  return {};
}

}  // namespace

Result<Drained, DrainError> drain_packets(platform::audio::CaptureClient& capture, const platform::OwnedFd& writer,
                                          std::uint32_t block_align) {
  Drained out;
  while (true) {
    auto size = capture.next_packet_size();
    if (!size) return err(DrainError{kNextPacketSizeLabel, std::move(size).error()});
    // An empty queue is the normal end. If no packet came before it, wrote is still false, and the
    // capture loop then sends a chunk of its own silence.
    if (size.value() == 0) return out;
    auto packet = capture.get_buffer();
    if (!packet) return err(DrainError{kGetBufferLabel, std::move(packet).error()});
    const auto& p = packet.value();
    // Widened before the multiplication so the product is not cut to 32 bits: 480 frames of 8
    // bytes are 3840 bytes.
    const std::size_t bytes = std::size_t{p.frames} * block_align;
    // A packet without data counts as silent too; zeros of the same length keep the stream's
    // timing.
    const bool silent = (p.flags & platform::audio::kBufferFlagSilent) || p.data == nullptr;
    auto written = silent ? write_zeros(writer, bytes) : platform::write_all(writer, ByteView(p.data, bytes));
    (void)capture.release_buffer(p.frames);
    // Tested only after the release, so a failed write does not leave the packet held. It is
    // reported as a closed writer and not as an error, because the capture ends as stopped then,
    // without a retry.
    if (!written) {
      out.writer_closed = true;
      return out;
    }
    out.wrote = true;
  }
}

}  // namespace kestrune::core::audio::loopback
