#pragma once
// The RTP sender of one encoder: binds a socket towards the destination and
// sends each access unit, by default from its own high-priority thread
// "kestrune-rtp-send" that paces the packets.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-capture/rtp/send_queue.hpp"
#include "kestrune-capture/rtp/sender_state.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "platform/random.hpp"

namespace kestrune::capture::rtp {

// The encoder reports a failed spawn with this text around the error.
inline constexpr std::string_view kBindErrorFormat = "rtp bind: {}";
inline constexpr std::string_view kSendThreadName = "kestrune-rtp-send";

constexpr int kSendBufferBytes = 4 * 1024 * 1024;
constexpr auto kSendTimeout = std::chrono::milliseconds(250);
constexpr std::size_t kDefaultQueueCapacity = 3;

struct SenderOptions {
  bool inline_mode = false;
  bool pacing = true;
  std::size_t queue_capacity = kDefaultQueueCapacity;
};

using core::fs::EnvLookup;
using core::fs::process_env;

// KESTRUNE_RTP_INLINE, KESTRUNE_RTP_PACE, KESTRUNE_RTP_QCAP (the last two
// only read when not inline).
SenderOptions read_sender_options(const EnvLookup& env);
std::size_t parse_queue_capacity(std::optional<std::string_view> text);

// What the sender takes from the system; tests swap any of it.
struct SenderDeps {
  const platform::Clock* clock = &platform::system_clock();
  platform::Sleeper* timer = &platform::system_sleeper();
  platform::RandomSource* random = &platform::os_random();
  std::function<Result<std::unique_ptr<platform::UdpSocket>, platform::NetError>(platform::IpFamily)> open;
  EnvLookup env = process_env;
};

class RtpSender {
 public:
  static Result<SenderState, platform::NetError> bind(const platform::IpEndpoint& destination, VideoCodec codec,
                                                      const SenderDeps& deps = {});
  static Result<RtpSender, platform::NetError> spawn(const platform::IpEndpoint& destination, VideoCodec codec,
                                                     std::uint32_t fps, std::shared_ptr<BitrateCell> bitrate,
                                                     const SenderDeps& deps = {});

  RtpSender(RtpSender&&) noexcept;
  RtpSender& operator=(RtpSender&&) noexcept;
  ~RtpSender();  // a threaded sender drains its queue, then its thread ends

  // Never fails towards the caller: a send error only drops that access unit.
  void send(ByteView access_unit, std::uint32_t rtp_timestamp);

  bool is_inline() const;

 private:
  struct Impl;
  explicit RtpSender(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::capture::rtp
