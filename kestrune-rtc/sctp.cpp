/*
 * Carries data channel messages over SCTP with usrsctp, exchanging packets in memory. One
 * process-wide Stack under one mutex serves all associations, each known to usrsctp by a number,
 * its token. Incoming packets go through input, which checks the CRC and drains the socket into
 * notifications and messages; these change channels_ and queue events_. Outgoing packets reach
 * on_output inside our own calls and wait in the association's outbox for take_packets. Timers
 * move only when tick is called, and poll collects what they brought about.
 */
#include "kestrune-rtc/sctp.hpp"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace kestrune::rtc {

using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kPpidDcep = 50, kPpidString = 51, kPpidBinary = 53, kPpidEmptyString = 56, kPpidEmptyBinary = 57;
constexpr std::uint16_t kStreams = 1024;
// Room for the DTLS record's header, nonce and tag inside the engine's 1200-byte datagrams.
constexpr std::uint32_t kSctpMtu = 1140;
// Bounds what waits in each direction. Once the send side has no room, a send fails with "the
// channel is full" instead of blocking.
constexpr int kSocketBuffer = 1 << 20;
// Buffers kept for the next packets: a burst's worth, not the send buffer's.
constexpr std::size_t kSpareBuffers = 64;
constexpr const char* kClosed = "the browser closed the data connection";

// CRC32C, running value (start ~0, finish ~): usrsctp's own is byte at a time.
std::uint32_t crc32c_portable(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  // Built once, on first use. 0u - (c & 1) is all ones when the low bit is set and zero otherwise,
  // so the XOR is applied without a branch.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
      t[i] = c;
    }
    return t;
  }();
  while (n--) crc = table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  std::uint64_t c = crc;
  // Eight bytes a step, the rest singly below. The memcpy allows a pointer of any alignment.
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  auto c32 = static_cast<std::uint32_t>(c);
  for (; n; --n) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}
// Initialised among the constructors: the CPU's features are read here first.
const bool kHaveSse42 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") != 0;
}();
#endif

std::uint32_t crc32c_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
#if defined(__x86_64__)
  if (kHaveSse42) return crc32c_sse42(crc, p, n);
#endif
  return crc32c_portable(crc, p, n);
}

// The packet's checksum as it should read, its own field taken as zero.
std::uint32_t packet_checksum(const std::uint8_t* p, std::size_t n) {
  // Needs n of at least 12, or n - 12 wraps; both callers check that first. Four zeros stand in
  // for bytes 8 to 11 in the running CRC, so the packet need not be copied or altered.
  static constexpr std::uint8_t kZero[4] = {};
  std::uint32_t c = crc32c_update(0xFFFFFFFFu, p, 8);
  c = crc32c_update(c, kZero, 4);
  return ~crc32c_update(c, p + 12, n - 12);
}

// SCTP puts the CRC's low byte first.
void put_checksum(std::uint8_t* p, std::uint32_t c) {
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(c >> (8 * i));
}
std::uint32_t read_checksum(const std::uint8_t* p) {
  return std::uint32_t{p[8]} | std::uint32_t{p[9]} << 8 | std::uint32_t{p[10]} << 16 | std::uint32_t{p[11]} << 24;
}

constexpr std::size_t kSctpCommonHeader = 12;

// The one stack: its mutex, the live associations' outboxes by token, and the tick's last instant.
struct Stack {
  // Guards this struct, the usrsctp calls and the association state they change. Each outbox has a
  // lock of its own, taken after this one, so an owner can drain packets without waiting for the
  // stack.
  std::mutex mutex;
  bool started = false;
  // Counts up and is not reused, so a late callback for a destroyed association finds no outbox
  // instead of another's.
  std::uintptr_t next_token = 1;
  std::unordered_map<std::uintptr_t, std::shared_ptr<SctpOutbox>> outboxes;
  std::optional<platform::MonoTime> last_tick;
};

Stack& stack() {
  static Stack* s = new Stack();  // never destroyed: usrsctp outlives static destruction order
  return *s;
}

// Called by usrsctp inside a call of ours, so the process mutex is held.
int on_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  // Must not lock the stack's mutex here: the calling thread holds it already and it is not
  // recursive. The address is only a token to look up, not a pointer to follow.
  auto& s = stack();
  auto it = s.outboxes.find(reinterpret_cast<std::uintptr_t>(addr));
  if (it == s.outboxes.end()) return 0;  // its engine is gone
  auto* bytes = static_cast<const std::uint8_t*>(buffer);
  if (length < kSctpCommonHeader) return 0;
  auto& box = *it->second;
  std::lock_guard<std::mutex> g(box.lock);
  std::vector<std::uint8_t> packet;
  if (!box.spare.empty()) {
    packet = std::move(box.spare.back());
    box.spare.pop_back();
  }
  packet.assign(bytes, bytes + length);
  // The checksum is left to us (offloaded): SSE4.2's is several times quicker than the stack's.
  put_checksum(packet.data(), packet_checksum(packet.data(), packet.size()));
  box.packets.push_back(std::move(packet));
  return 0;
}

void start_stack_locked() {
  auto& s = stack();
  if (s.started) return;
  s.started = true;
  // With no threads of its own the stack runs only inside our calls, which is why on_output can
  // rely on the mutex and why timers wait for tick. Port 0 means no UDP encapsulation.
  usrsctp_init_nothreads(0, on_output, nullptr);
  // Every packet in and out passes through us: we write the checksum on output and check it before input.
  usrsctp_enable_crc32c_offload();
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  // Partial reliability is what lets send_locked limit retransmissions or lifetime, and stream
  // reconfiguration is what reset_stream closes a channel with.
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  usrsctp_sysctl_set_sctp_blackhole(2);
}

sockaddr_conn conn_address(std::uintptr_t token, std::uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = reinterpret_cast<void*>(token);
  return a;
}

}  // namespace

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) {
  return ~crc32c_update(0xFFFFFFFFu, bytes.data(), bytes.size());
}

std::uint32_t crc32c_bytewise(std::span<const std::uint8_t> bytes) {
  return ~crc32c_portable(0xFFFFFFFFu, bytes.data(), bytes.size());
}

Result<std::unique_ptr<Sctp>, std::string> Sctp::create(bool dtls_client, std::uint16_t local_port,
                                                        std::uint16_t remote_port) {
  // Declared before the lock guard on purpose: on an error return the guard goes first, and the
  // destructor can then take the same mutex. The other way round it would deadlock.
  std::unique_ptr<Sctp> p(new Sctp());
  p->dtls_client_ = dtls_client;
  p->remote_port_ = remote_port;
  p->next_own_ = dtls_client ? 0 : 1;
  p->outbox_ = std::make_shared<SctpOutbox>();
  auto& s = stack();
  std::lock_guard<std::mutex> g(s.mutex);
  start_stack_locked();
  p->token_ = s.next_token++;
  // Entered before connecting, because usrsctp_connect already sends the first packet through
  // on_output, which drops packets of an unknown token.
  s.outboxes[p->token_] = p->outbox_;
  usrsctp_register_address(reinterpret_cast<void*>(p->token_));
  p->sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!p->sock_) return err("cannot make the SCTP socket (errno " + std::to_string(errno) + ")");
  usrsctp_set_non_blocking(p->sock_, 1);
  auto opt = [&](int level, int name, const void* v, socklen_t n, const char* what) -> Result<void, std::string> {
    if (usrsctp_setsockopt(p->sock_, level, name, v, n) != 0)
      return err(std::string("cannot set the SCTP socket's ") + what + " (errno " + std::to_string(errno) + ")");
    return {};
  };
  // Lingering for zero time makes usrsctp_close abort the association at once instead of shutting
  // it down in the background.
  linger no_linger{1, 0};
  KR_TRY_VOID(opt(SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger, "linger"));
  int buf = kSocketBuffer;
  KR_TRY_VOID(opt(SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf, "send buffer"));
  KR_TRY_VOID(opt(SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf, "receive buffer"));
  int on = 1;
  KR_TRY_VOID(opt(IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on, "no-delay"));
  // receive_all takes the stream and payload identifier from this information and skips messages
  // that come without it.
  KR_TRY_VOID(opt(IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on, "receive info"));
  sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  KR_TRY_VOID(opt(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset, "stream reset"));
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  KR_TRY_VOID(opt(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init, "stream counts"));
  // up_ turns true only on an association change, and a channel closed by the browser shows only
  // as a stream reset, so both depend on these subscriptions.
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT}) {
    sctp_event e{};
    e.se_assoc_id = SCTP_ALL_ASSOC;
    e.se_type = type;
    e.se_on = 1;
    KR_TRY_VOID(opt(IPPROTO_SCTP, SCTP_EVENT, &e, sizeof e, "events"));
  }
  auto local = conn_address(p->token_, local_port);
  if (usrsctp_bind(p->sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return err("cannot bind the SCTP socket (errno " + std::to_string(errno) + ")");
  // Both ends connect: a simultaneous open is the normal case.
  auto remote = conn_address(p->token_, remote_port);
  // The socket does not block, so EINPROGRESS is the ordinary answer. up_ stays false until
  // receive_all reads the notification that the association is up.
  if (usrsctp_connect(p->sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)
    return err("cannot start the SCTP association (errno " + std::to_string(errno) + ")");
  // Path MTU discovery is turned off and the size fixed, so packets do not grow past what one of
  // the engine's datagrams can hold.
  sctp_paddrparams mtu{};
  std::memcpy(&mtu.spp_address, &remote, sizeof remote);
  mtu.spp_flags = SPP_PMTUD_DISABLE;
  mtu.spp_pathmtu = kSctpMtu;
  usrsctp_setsockopt(p->sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &mtu, sizeof mtu);
  return p;
}

Sctp::~Sctp() {
  auto& s = stack();
  std::lock_guard<std::mutex> g(s.mutex);
  // The token goes first: whatever the close emits is dropped, nothing of ours goes out afterwards.
  s.outboxes.erase(token_);
  if (sock_) usrsctp_close(sock_);
  usrsctp_deregister_address(reinterpret_cast<void*>(token_));
}

// Unlike the destructor, this leaves the token in place, so the ABORT that the close emits reaches
// the outbox and can still be taken and sent. Afterwards input is ignored, and send and open fail.
void Sctp::abort() {
  auto& s = stack();
  std::lock_guard<std::mutex> g(s.mutex);
  if (sock_) usrsctp_close(sock_);
  sock_ = nullptr;
  up_ = false;
  if (!failure_) failure_ = "the data connection was ended here";
}

void Sctp::poll() {
  auto& s = stack();
  std::lock_guard<std::mutex> g(s.mutex);
  receive_all();
}

// Asks for an orderly end. The socket stays, so the closing exchange can finish through further
// input and take_packets calls.
void Sctp::shutdown() {
  auto& s = stack();
  std::lock_guard<std::mutex> g(s.mutex);
  if (sock_) usrsctp_shutdown(sock_, SHUT_RDWR);
}

// The stack has one clock, so whichever engine calls moves the timers of all associations and may
// fill other engines' outboxes. The first call, or an instant before the last one, only sets the
// starting point.
void Sctp::tick(platform::MonoTime now) {
  auto& s = stack();
  std::lock_guard<std::mutex> g(s.mutex);
  if (!s.started) return;
  if (!s.last_tick || now < *s.last_tick) {
    s.last_tick = now;
    return;
  }
  // Only whole milliseconds are passed on, and the remainder stays behind in last_tick: after 1.7
  // ms the timers get 1 and 0.7 waits for the next call.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.last_tick);
  if (elapsed.count() <= 0) return;
  *s.last_tick += elapsed;
  // A clock that jumps (another owner's instants) counts as one second at most.
  usrsctp_handle_timers(static_cast<std::uint32_t>(std::min<std::int64_t>(elapsed.count(), 1000)));
}

// The deque should come in empty, since the swap leaves whatever it held in the outbox.
void Sctp::take_packets(std::deque<std::vector<std::uint8_t>>& into) {
  std::lock_guard<std::mutex> g(outbox_->lock);
  // Swapped, not exchanged: the owner's empty deque keeps its storage for the next turn.
  if (!outbox_->packets.empty()) into.swap(outbox_->packets);
}

void Sctp::recycle(std::deque<std::vector<std::uint8_t>>& sent) {
  std::lock_guard<std::mutex> g(outbox_->lock);
  for (auto& p : sent)
    if (outbox_->spare.size() < kSpareBuffers) outbox_->spare.push_back(std::move(p));
  sent.clear();
}

void Sctp::input(std::span<const std::uint8_t> packet) {
  auto& s = stack();
  std::lock_guard<std::mutex> g(s.mutex);
  if (!sock_) return;
  // The stack trusts the checksum (offloaded): a packet whose checksum is wrong goes no further.
  if (packet.size() < kSctpCommonHeader || packet_checksum(packet.data(), packet.size()) != read_checksum(packet.data()))
    return;
  usrsctp_conninput(reinterpret_cast<void*>(token_), packet.data(), packet.size(), 0);
  receive_all();
}

void Sctp::receive_all() {
  // A message longer than this buffer arrives in pieces, with MSG_EOR on the last. The spans
  // passed on point into it and hold only until the next read, so the handlers copy what they
  // keep.
  static thread_local std::vector<std::uint8_t> buf(1 << 16);
  while (sock_) {
    sctp_rcvinfo info{};
    socklen_t info_len = sizeof info;
    unsigned int info_type = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t from_len = sizeof from;
    ssize_t n = usrsctp_recvv(sock_, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from), &from_len, &info,
                              &info_len, &info_type, &flags);
    if (n < 0) {
      // An empty queue, or an association still being set up, just ends this drain. The first
      // reason stored in failure_ is kept, so a later error does not hide it.
      if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EINPROGRESS && errno != ENOTCONN && !failure_) {
        failure_ = kClosed;
        up_ = false;
      }
      return;
    }
    if (n == 0) {  // the peer shut the association down
      if (!failure_) failure_ = kClosed;
      up_ = false;
      return;
    }
    std::span<const std::uint8_t> got(buf.data(), static_cast<std::size_t>(n));
    if (flags & MSG_NOTIFICATION) {
      on_notification(got);
      continue;
    }
    if (info_type != SCTP_RECVV_RCVINFO) continue;
    on_message(info.rcv_sid, ntohl(info.rcv_ppid), got, (flags & MSG_EOR) != 0);
  }
}

void Sctp::on_notification(std::span<const std::uint8_t> bytes) {
  const auto* n = reinterpret_cast<const sctp_notification*>(bytes.data());
  if (bytes.size() < sizeof n->sn_header) return;
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (bytes.size() < sizeof(sctp_assoc_change)) return;
      auto state = n->sn_assoc_change.sac_state;
      if (state == SCTP_COMM_UP) up_ = true;
      else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC) {
        up_ = false;
        if (!failure_) failure_ = kClosed;
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      up_ = false;
      if (!failure_) failure_ = kClosed;
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& e = n->sn_strreset_event;
      if (bytes.size() < sizeof e) return;
      if (e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
      if (!(e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
      std::size_t count = (std::min<std::size_t>(e.strreset_length, bytes.size()) - sizeof e) / sizeof(std::uint16_t);
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t id = e.strreset_stream_list[i];
        // The browser closed its side: we close ours, once.
        if (channels_.erase(id)) {
          events_.emplace_back(ChannelClose{id});
          reset_stream(id);
        }
      }
      break;
    }
    default: break;
  }
}

// The struct ends in an open array, so the buffer adds room for one stream id. Only our outgoing
// half is reset; the browser resets its own. The caller holds the mutex and has a live socket.
void Sctp::reset_stream(std::uint16_t stream) {
  std::vector<std::uint8_t> raw(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
  auto* r = reinterpret_cast<sctp_reset_streams*>(raw.data());
  r->srs_assoc_id = SCTP_ALL_ASSOC;
  r->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  r->srs_number_streams = 1;
  r->srs_stream_list[0] = stream;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, raw.data(), static_cast<socklen_t>(raw.size()));
}

void Sctp::on_message(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> bytes, bool end) {
  if (ppid == kPpidDcep) {
    // Establishment messages are small: anything split is not one of them.
    auto& piece = dcep_pieces_[stream];
    if (piece.size() + bytes.size() <= 4096) piece.insert(piece.end(), bytes.begin(), bytes.end());
    if (!end) return;
    std::vector<std::uint8_t> whole = std::move(piece);
    dcep_pieces_.erase(stream);
    on_dcep(stream, whole);
    return;
  }
  if (ppid != kPpidString && ppid != kPpidBinary && ppid != kPpidEmptyString && ppid != kPpidEmptyBinary) {
    // Counted on the last piece, so a message split over several reads counts once.
    if (end) ++counters_.unknown_ppid;
    return;
  }
  auto it = channels_.find(stream);
  if (it == channels_.end()) {
    if (end) ++counters_.no_channel;
    return;
  }
  Channel& c = it->second;
  if (!c.discarding) {
    if (c.partial.size() + bytes.size() > kMaxChannelMessage) {
      // The memory goes back at once, but the rest of the message is still read and skipped up to
      // its end, so its tail is not taken for a new message.
      c.discarding = true;
      c.partial.clear();
      c.partial.shrink_to_fit();
    } else {
      c.partial.insert(c.partial.end(), bytes.begin(), bytes.end());
    }
  }
  if (!end) return;
  if (c.discarding) {
    // Too large: dropped, and the channel closed.
    ++counters_.oversized;
    channels_.erase(it);
    events_.emplace_back(ChannelClose{stream});
    reset_stream(stream);
    return;
  }
  ChannelData d;
  d.id = stream;
  d.binary = ppid == kPpidBinary || ppid == kPpidEmptyBinary;
  // The empty kinds carry a filler byte, which is left out, so the event has no bytes.
  if (ppid == kPpidString || ppid == kPpidBinary) d.bytes = std::move(c.partial);
  c.partial = {};
  events_.emplace_back(std::move(d));
}

void Sctp::on_dcep(std::uint16_t stream, std::span<const std::uint8_t> m) {
  if (m.empty()) {
    ++counters_.malformed_opens;
    return;
  }
  if (m[0] == dcep::kAck) return;  // our OPEN's answer: the channel was usable already
  auto open = dcep::parse_open(m);
  if (!open) {
    ++counters_.malformed_opens;
    return;
  }
  if (channels_.count(stream)) {
    ++counters_.repeated_opens;
    return;
  }
  // The peer opens on its own parity only.
  bool ours = (stream % 2 == 0) == dtls_client_;
  if (ours || stream >= kStreams) {
    ++counters_.malformed_opens;
    return;
  }
  if (channels_.size() >= kMaxChannels) {
    ++counters_.refused_opens;
    reset_stream(stream);
    return;
  }
  Channel c;
  c.ordered = open->ordered;
  c.reliability = open->reliability;
  c.reliability_value = open->reliability_value;
  channels_.emplace(stream, std::move(c));
  const std::uint8_t ack[] = {dcep::kAck};
  // The ACK goes ordered and reliable, ahead of any data on the stream.
  (void)send_locked(stream, kPpidDcep, ack, nullptr);
  events_.emplace_back(ChannelOpen{stream, open->label, open->protocol});
}

// The mutex must be held. With no channel given the message goes ordered and reliable, as OPEN and
// ACK do.
Result<void, std::string> Sctp::send_locked(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> bytes,
                                            const Channel* how) {
  if (!sock_ || failure_) return err(std::string("the channel is not open"));
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  if (how) {
    if (!how->ordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    if (how->reliability != dcep::Reliability::reliable) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      // The value is a number of retransmissions under the first policy and a lifetime in
      // milliseconds under the second.
      spa.sendv_prinfo.pr_policy = how->reliability == dcep::Reliability::retransmits ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = how->reliability_value;
    }
  }
  ssize_t n = usrsctp_sendv(sock_, bytes.data(), bytes.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n < 0) {
    // A full send buffer is a passing state, reported apart from other errors so that the caller
    // can try again later.
    if (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS) return err(std::string("the channel is full"));
    return err("the channel could not send (errno " + std::to_string(errno) + ")");
  }
  return {};
}

Result<void, std::string> Sctp::send(std::uint16_t id, bool binary, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxChannelMessage)
    return err("the message of " + std::to_string(bytes.size()) + " bytes is more than a channel carries (262144)");
  auto& s = stack();
  std::lock_guard<std::mutex> g(s.mutex);
  auto it = channels_.find(id);
  if (it == channels_.end() || !up_) return err(std::string("the channel is not open"));
  // SCTP cannot carry a message of no bytes, so one filler byte goes out under an identifier that
  // marks the message as empty.
  static const std::uint8_t kEmpty[] = {0};
  if (bytes.empty())
    return send_locked(id, binary ? kPpidEmptyBinary : kPpidEmptyString, kEmpty, &it->second);
  return send_locked(id, binary ? kPpidBinary : kPpidString, bytes, &it->second);
}

// Erased before the reset, so the browser's reset in answer makes no ChannelClose event for a
// channel the owner closed.
Result<void, std::string> Sctp::close(std::uint16_t id) {
  auto& s = stack();
  std::lock_guard<std::mutex> g(s.mutex);
  if (!channels_.erase(id) || !sock_) return err(std::string("the channel is not open"));
  reset_stream(id);
  return {};
}

// Passes by the channel table and the size limit; only a closed socket or a recorded failure stops
// it before the stack.
Result<void, std::string> Sctp::send_raw(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> bytes) {
  auto& s = stack();
  std::lock_guard<std::mutex> g(s.mutex);
  return send_locked(stream, ppid, bytes, nullptr);
}

Result<std::uint16_t, std::string> Sctp::open(const dcep::Open& how) {
  auto& s = stack();
  std::lock_guard<std::mutex> g(s.mutex);
  if (!up_) return err(std::string("the data connection is not up"));
  if (channels_.size() >= kMaxChannels) return err(std::string("64 channels are open already"));
  // Steps by two to stay on our parity: 0, 2, 4 for the DTLS client, up to 1022. next_own_ only
  // moves forward, so an id we have used is not given out again after its channel closes.
  std::uint16_t id = next_own_;
  while (id < kStreams && channels_.count(id)) id = static_cast<std::uint16_t>(id + 2);
  if (id >= kStreams) return err(std::string("no stream is free for a channel"));
  next_own_ = static_cast<std::uint16_t>(id + 2);
  // The channel is entered only once its OPEN is queued, so a failed send leaves none behind,
  // though the id is spent. It is usable at once, without waiting for the ACK.
  KR_TRY_VOID(send_locked(id, kPpidDcep, dcep::write_open(how), nullptr));
  Channel c;
  c.ordered = how.ordered;
  c.reliability = how.reliability;
  c.reliability_value = how.reliability_value;
  channels_.emplace(id, std::move(c));
  return id;
}

}  // namespace kestrune::rtc
