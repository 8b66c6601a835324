// Frames on a pipe: the length, then the payload, within one deadline.

#include <algorithm>

#include "common/byte_order.hpp"
#include "kestrune-desktop-helper/pipe/pipe.hpp"

namespace kestrune::desktop_helper::pipe {
namespace {

constexpr std::size_t kKeptWriterBytes = 4 * kMaxFrameBytes;

Result<void> write_all(platform::PipeHandle& pipe, ByteView bytes) {
  while (!bytes.empty()) {
    auto n = pipe.write(bytes);
    if (!n) {
      if (n.error().kind == platform::OsErrorKind::Interrupted) continue;
      return fail_os(n.error());
    }
    if (n.value() == 0) return fail(ErrorKind::Other, kFailedToWrite);
    bytes = bytes.subspan(n.value());
  }
  return {};
}

}  // namespace

Result<void> write_payload(platform::PipeHandle& pipe, std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxFrameBytes) return fail(ErrorKind::InvalidData, kInvalidFrameSize);
  // The length and the payload leave in one write: the same bytes on the
  // stream, one system call fewer.
  std::array<std::uint8_t, kLengthBytes + kMaxFrameBytes> frame;
  const auto n = static_cast<std::uint32_t>(payload.size());
  store_le(frame.data(), n);
  std::copy(payload.begin(), payload.end(), frame.begin() + kLengthBytes);
  return write_all(pipe, ByteView(frame.data(), kLengthBytes + payload.size()));
}

namespace {

// The message's own text (what encode() gives) without a string of its own:
// one writer per thread keeps its buffer from one frame to the next.
template <class Message>
Result<void> write_message(platform::PipeHandle& pipe, const Message& message) {
  thread_local json::Writer writer;
  writer.clear();
  json::write(writer, message.value);
  auto written = write_payload(pipe, writer.str());
  // A refused giant leaves no giant buffer behind.
  if (writer.capacity() > kKeptWriterBytes) writer = json::Writer();
  return written;
}

}  // namespace

Result<void> write_frame(platform::PipeHandle& pipe, const Request& message) { return write_message(pipe, message); }

Result<void> write_frame(platform::PipeHandle& pipe, const Reply& message) { return write_message(pipe, message); }

Result<void> read_exact_until(platform::PipeHandle& pipe, std::span<std::uint8_t> buffer, platform::MonoTime deadline,
                              const StopFlag* stop, const platform::Clock& clock) {
  std::size_t done = 0;
  bool announced = false;  // the last wait said bytes were there
  while (done < buffer.size()) {
    if (stop != nullptr && stop->load(std::memory_order_acquire)) return fail(ErrorKind::Interrupted, kWorkerStopped);
    // What is there already is taken at once, without asking first.
    auto n = pipe.read_available(buffer.subspan(done));
    if (!n) return fail_os(n.error());
    if (n.value() > 0) {
      done += n.value();
      announced = false;
      continue;
    }
    if (announced) return fail(ErrorKind::UnexpectedEof, kFailedToFill);
    const platform::MonoTime now = clock.now();
    const auto wait = now >= deadline ? std::chrono::nanoseconds::zero()
                                      : std::min<std::chrono::nanoseconds>(kReadPoll, deadline - now);
    auto available = pipe.wait_readable(wait);
    if (!available) return fail_os(available.error());
    if (available.value() > 0) {
      announced = true;
    } else if (clock.now() >= deadline) {
      return fail(ErrorKind::TimedOut, kResponseTimedOut);
    }
  }
  return {};
}

Result<std::string_view> read_payload(platform::PipeHandle& pipe, FrameBuffer& buffer,
                                      std::chrono::nanoseconds timeout, const StopFlag* stop,
                                      const platform::Clock& clock) {
  const platform::MonoTime deadline = clock.now() + timeout;
  std::array<std::uint8_t, kLengthBytes> length{};
  KR_TRY_VOID(read_exact_until(pipe, length, deadline, stop, clock));
  const auto n = load_le<std::uint32_t>(length.data());
  if (n == 0 || n > kMaxFrameBytes) return fail(ErrorKind::InvalidData, kInvalidFrameSize);
  KR_TRY_VOID(read_exact_until(pipe, std::span<std::uint8_t>(buffer.data(), n), deadline, stop, clock));
  return std::string_view(reinterpret_cast<const char*>(buffer.data()), n);
}

}  // namespace kestrune::desktop_helper::pipe
