#pragma once
// The RTP receive thread: binds the stream's port, reorders datagrams and
// runs them through the assembler into the access-unit queue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune-core/fs/paths.hpp"
#include "kestrune-render/stream/access_unit_queue.hpp"
#include "kestrune-render/stream/diagnostics.hpp"
#include "kestrune-render/stream/video_codec.hpp"
#include "platform/clock.hpp"
#include "platform/udp.hpp"

namespace kestrune::render::stream {

inline constexpr std::string_view kBindBusy = "rtp bind {}:{} EADDRINUSE (attempt {}), retrying…";
inline constexpr std::string_view kBindFailed = "rtp bind {}:{} failed: {}";
inline constexpr std::string_view kBindStillBusy = "rtp bind {}:{} still busy after retries: {}";
inline constexpr std::string_view kRecvError = "rtp recv error: {}";

constexpr int kBindAttempts = 8;
constexpr auto kBindPause = std::chrono::milliseconds(100);
constexpr int kRecvBufferBytes = 4 * 1024 * 1024;
constexpr auto kReadTimeout = std::chrono::milliseconds(20);
constexpr std::size_t kReadBufferBytes = 65536;
constexpr auto kDefaultMaxDelay = std::chrono::microseconds(100'000);

// Written by the viewer's "maxdelay" command; 0 means not set.
std::atomic<std::uint64_t>& max_delay_override();

using core::fs::EnvLookup;
using core::fs::process_env;

// KESTRUNE_MAXDELAY (microseconds) when it is a whole unsigned number, else
// the override when set, else 100 ms. Read afresh on every call.
std::chrono::microseconds max_reorder_delay(const EnvLookup& env = process_env);

// Whether a datagram from `from` is taken: only from the named senders when
// there are any; without them only on a loopback bind, where every sender is
// this machine.
bool accepts_source(const platform::IpAddress& bound, const std::vector<platform::IpAddress>& sources,
                    const platform::IpAddress& from);

struct ReceiverDeps {
  // The application relays the media to us on loopback; a wider bind comes
  // with the senders it may come from.
  platform::IpAddress bind_address = platform::IpAddress::loopback_v4();
  std::vector<platform::IpAddress> sources;
  DiagnosticSink diag = stderr_sink();
  const platform::Clock* clock = &platform::system_clock();
  EnvLookup env = process_env;
  std::function<void(std::chrono::milliseconds)> sleep;  // between bind tries; real sleep when empty
  std::function<Result<std::unique_ptr<platform::UdpSocket>, platform::NetError>(platform::IpFamily)> open;
  std::function<void(const platform::IpEndpoint& local)> on_bound;  // told once the socket is bound
  // Told why no unit comes, with the lines that say so (PlayWatch).
  std::function<void(std::string_view reason)> on_stall_reason;
};

// The thread body; returns when stopped, on a bind failure or a read error.
void run_receiver(std::uint16_t port, VideoCodec codec, std::shared_ptr<AccessUnitQueue> queue,
                  std::shared_ptr<std::atomic<bool>> stop, const ReceiverDeps& deps = {});

}  // namespace kestrune::render::stream
