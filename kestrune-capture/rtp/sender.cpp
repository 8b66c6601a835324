/*
 * Sets up a connected UDP socket and feeds access units to packetize, either on the caller's
 * thread or through a queue to a thread of its own. The environment picks the mode once, in spawn.
 * Inline, the state lives in Impl behind a mutex; threaded, it moves into the thread's closure and
 * only the queue is shared. Destroying Impl stops the queue and joins the thread.
 */
#include "kestrune-capture/rtp/sender.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>


namespace kestrune::capture::rtp {
namespace {

constexpr const char* kEnvInline = "KESTRUNE_RTP_INLINE";
constexpr const char* kEnvPace = "KESTRUNE_RTP_PACE";
constexpr const char* kEnvQueueCapacity = "KESTRUNE_RTP_QCAP";

}  // namespace

// Text that is absent, empty, zero, not all digits or too large gives the default: "+8" is 8,
// while "0" and "4x" are both 3.
std::size_t parse_queue_capacity(std::optional<std::string_view> text) {
  if (!text) return kDefaultQueueCapacity;
  std::string_view s = *text;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return kDefaultQueueCapacity;
  std::size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultQueueCapacity;
    const auto d = static_cast<std::size_t>(c - '0');
    // Tests for overflow before multiplying, since v * 10 + d would wrap silently.
    if (v > (SIZE_MAX - d) / 10) return kDefaultQueueCapacity;
    v = v * 10 + d;
  }
  return v == 0 ? kDefaultQueueCapacity : v;
}

SenderOptions read_sender_options(const EnvLookup& env) {
  SenderOptions o;
  auto inl = env(kEnvInline);
  // The match is exact, so "ON" or "yes" does not select inline mode.
  if (inl && (*inl == "1" || *inl == "on" || *inl == "true")) {
    o.inline_mode = true;
    o.pacing = false;
    return o;
  }
  auto pace = env(kEnvPace);
  // Pacing stays on unless the value is exactly "0".
  o.pacing = !(pace && *pace == "0");
  auto qcap = env(kEnvQueueCapacity);
  o.queue_capacity = parse_queue_capacity(qcap ? std::optional<std::string_view>(*qcap) : std::nullopt);
  return o;
}

struct RtpSender::Impl {
  // Inline mode.
  std::mutex state_mu;
  // Holds a value in inline mode only, which is how send() and is_inline() tell the modes apart.
  std::optional<SenderState> state;
  // Threaded mode.
  std::shared_ptr<SendQueue> queue;
  std::thread thread;

  ~Impl() {
    if (queue) {
      queue->stop();
      // The stop must come first or the join would wait forever. The thread is not joinable if
      // starting it failed after the queue was made.
      if (thread.joinable()) thread.join();
    }
  }
};

RtpSender::RtpSender(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RtpSender::RtpSender(RtpSender&&) noexcept = default;
// Assigning over a live threaded sender destroys its Impl, so the call blocks until the old queue
// is drained.
RtpSender& RtpSender::operator=(RtpSender&&) noexcept = default;
RtpSender::~RtpSender() = default;

bool RtpSender::is_inline() const { return impl_->state.has_value(); }

Result<SenderState, platform::NetError> RtpSender::bind(const platform::IpEndpoint& destination, VideoCodec codec,
                                                        const SenderDeps& deps) {
  const bool v6 = destination.address.is_v6();
  const platform::IpFamily family = v6 ? platform::IpFamily::V6 : platform::IpFamily::V4;
  auto opened = deps.open ? deps.open(family) : platform::open_udp(family);
  if (!opened) return err(std::move(opened).error());
  SenderState state;
  state.socket = std::move(opened).value();
  // Port 0 lets the system choose the local port; the wildcard address must be of the socket's
  // family.
  const platform::IpEndpoint any{v6 ? platform::IpAddress::any_v6() : platform::IpAddress::any_v4(), 0};
  KR_TRY_VOID(state.socket->bind(any));
  KR_TRY_VOID(state.socket->connect(destination));
  (void)state.socket->set_send_buffer(kSendBufferBytes);
  do {
    // Takes the low 32 bits and draws again on zero, so the stream's ssrc is nonzero.
    state.ssrc = static_cast<std::uint32_t>(deps.random->next_u64());
  } while (state.ssrc == 0);
  state.sequence = static_cast<std::uint16_t>(deps.random->next_u64());
  state.codec = codec;
  state.clock = deps.clock;
  return state;
}

Result<RtpSender, platform::NetError> RtpSender::spawn(const platform::IpEndpoint& destination, VideoCodec codec,
                                                       std::uint32_t fps, std::shared_ptr<BitrateCell> bitrate,
                                                       const SenderDeps& deps) {
  KR_TRY(SenderState state, bind(destination, codec, deps));
  (void)state.socket->set_send_timeout(kSendTimeout);
  const SenderOptions options = read_sender_options(deps.env);

  auto impl = std::make_unique<Impl>();
  if (options.inline_mode) {
    impl->state.emplace(std::move(state));
    return RtpSender(std::move(impl));
  }
  if (options.pacing) {
    // begin() sets the pacer's start, which is what turns pacing on; without this call packets go
    // out unpaced.
    state.pacer.begin(deps.clock->now(), fps, std::move(bitrate));
    state.timer = deps.timer;
  }
  impl->queue = std::make_shared<SendQueue>(options.queue_capacity);
  // std::thread throws when the system cannot start a thread; the caller gets that as an error
  // result instead.
  try {
    impl->thread = std::thread([queue = impl->queue, st = std::move(state)]() mutable {
      platform::set_current_thread_name(kSendThreadName);
      (void)platform::set_current_thread_priority(platform::ThreadPriority::Highest);
      // Ends when the queue is stopped and empty. A failed unit is ignored and the loop goes on
      // with the next.
      while (auto unit = queue->pop_wait()) {
        (void)packetize(st, unit->data, unit->rtp_timestamp);
      }
    });
  } catch (const std::system_error& e) {
    return err(platform::NetError{platform::NetErrorKind::Other, e.code().value(), e.what()});
  }
  return RtpSender(std::move(impl));
}

void RtpSender::send(ByteView access_unit, std::uint32_t rtp_timestamp) {
  if (impl_->state) {
    // Concurrent callers would otherwise mix their packets in the shared buffer and sequence.
    std::scoped_lock lock(impl_->state_mu);
    (void)packetize(*impl_->state, access_unit, rtp_timestamp);
    return;
  }
  // The bytes are copied because the view may end with this call, before the thread reads it.
  impl_->queue->push(QueuedUnit{Bytes(access_unit.begin(), access_unit.end()), rtp_timestamp});
}

}  // namespace kestrune::capture::rtp
