/*
 * Opens a node's UDP sockets, ties them to the send queue and the receive loops, and sends single
 * datagrams through them. Node::bind opens the sockets first and builds a NodeCore once the
 * primary one is bound; Node's public calls reach that state through core_of and largely pass on
 * to free functions. A single send takes the IPv6 socket for real IPv6 destinations and the
 * primary one otherwise, and on a full buffer waits for room and tries again. Sockets are shared
 * pointers because a loop or a wait can outlast the node; the closed signal follows the last of
 * them.
 */
#include "kestrune-core/connection/node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kestrune-core/connection/connect.hpp"
#include "kestrune-core/connection/heartbeat.hpp"
#include "kestrune-core/connection/local_addresses.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/node_sockets.hpp"
#include "kestrune-core/connection/send_queue.hpp"
#include "kestrune-core/connection/qos.hpp"
#include "kestrune-core/connection/receive.hpp"
#include "kestrune-core/connection/relay_register.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "platform/datagram_batch.hpp"

namespace kestrune::core::connection {

namespace {

// Restored after a send with a temporary hop limit when the socket's own value can't be read.
constexpr int kDefaultHopLimit = 64;

// Compares the whole value: for "0", a variable set to "00" or "false" does not match, and an
// unset one doesn't either.
bool env_is(const char* name, std::string_view value) {
  const auto v = core::fs::process_env(name);
  return v && *v == value;
}

// Best effort: the system may refuse or cap these sizes, and the socket works with what it gets.
// bind() reads the receive size back and logs it.
void set_buffers(udp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ignored);
  s.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ignored);
  // A peer's segmented runs arrive as one receive; the loops part them.
  (void)platform::enable_receive_coalescing(s.native_handle());
}

std::error_code to_std(const boost::system::error_code& ec) { return ec; }

// Shared by the deleters of one node's sockets: raises the node's signal
// once the last of them has closed, whoever held it last (a receive loop
// ending on its strand, a punch in flight).
struct ClosedMark {
  // Kept apart from the mark itself, so whoever waits can hold the signal without keeping the mark
  // alive and so holding the notification back.
  std::shared_ptr<runtime::Notify> signal = std::make_shared<runtime::Notify>();
  ~ClosedMark() { signal->notify_all(); }
};

struct CloseAndMark {
  // The deleter lives in the shared_ptr's control block, which weak_ptrs keep as well, so the
  // signal comes after the close but can wait for the last weak_ptr to go.
  std::shared_ptr<ClosedMark> mark;
  void operator()(udp::socket* s) const { delete s; }  // closes it; then the mark goes
};

std::shared_ptr<udp::socket> new_socket(const asio::any_io_executor& ex, const std::shared_ptr<ClosedMark>& mark) {
  return std::shared_ptr<udp::socket>(new udp::socket(ex), CloseAndMark{mark});
}

// One attempt at the IPv6 socket; any failure closes it again.
Result<std::shared_ptr<udp::socket>, std::error_code> make_socket6(const asio::any_io_executor& ex,
                                                                  std::uint16_t port,
                                                                  const std::shared_ptr<ClosedMark>& mark) {
  auto s = new_socket(ex, mark);
  boost::system::error_code ec;
  s->open(udp::v6(), ec);
  if (ec) return err(to_std(ec));
  // Closes at once and takes the step's error by reference; the close has its own code so it can't
  // overwrite the one being returned.
  auto fail = [&](const boost::system::error_code& e) {
    boost::system::error_code ignored;
    s->close(ignored);
    return err(to_std(e));
  };
  // Must come before the bind. Without it [::]:port would claim the IPv4 side too and clash with
  // the primary socket on the same port.
  s->set_option(asio::ip::v6_only(true), ec);
  if (ec) return fail(ec);
  set_buffers(*s);
  // Makes a synchronous send_to answer would_block when the buffer is full, where it would
  // otherwise hold up the thread. The send loops below depend on that answer.
  s->non_blocking(true, ec);
  if (ec) return fail(ec);
  s->bind(udp::endpoint(asio::ip::address_v6::any(), port), ec);
  if (ec) return fail(ec);
  return s;
}

}  // namespace

// ---- addresses --------------------------------------------------------------------

udp::endpoint to_endpoint(const SocketAddress& addr) {
  // A plain IPv4 address uses the first four bytes of ip. An IPv4-mapped one counts as IPv6 here
  // and gives an IPv6 endpoint.
  if (!addr.is_v6()) {
    return udp::endpoint(asio::ip::address_v4({addr.ip[0], addr.ip[1], addr.ip[2], addr.ip[3]}), addr.port);
  }
  udp::endpoint ep(asio::ip::address_v6(addr.ip, addr.scope_id), addr.port);
  // Asio's address type carries the scope but has no place for the flow information, so it is
  // written into the raw sockaddr, in network byte order. from_endpoint reads it back the same
  // way, so a round trip keeps it.
  if (addr.flowinfo != 0) {
    auto* sa = reinterpret_cast<asio::detail::sockaddr_in6_type*>(ep.data());
    sa->sin6_flowinfo = asio::detail::socket_ops::host_to_network_long(addr.flowinfo);
  }
  return ep;
}

SocketAddress from_endpoint(const udp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return SocketAddress::v4(a.to_v4().to_bytes(), ep.port());
  const auto a6 = a.to_v6();
  const auto* sa = reinterpret_cast<const asio::detail::sockaddr_in6_type*>(ep.data());
  return SocketAddress::v6(a6.to_bytes(), ep.port(), asio::detail::socket_ops::network_to_host_long(sa->sin6_flowinfo),
                           static_cast<std::uint32_t>(a6.scope_id()));
}

// The exchange lets the first call alone post a cancel; later calls return at once. The cancel
// runs on the strand, not in the caller's thread, because an asio socket must not be used from two
// threads at once. The handler holds the socket weakly: if it is already gone there is nothing to
// cancel, and a pending post doesn't delay its closing.
void LoopStop::raise() {
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(strand_, [weak = socket_] {
    if (auto s = weak.lock()) {
      boost::system::error_code ignored;
      s->cancel(ignored);
    }
  });
}

// ---- environment ----------------------------------------------------------------------

std::uint8_t protocol_version_from_env() { return env_is(kV6Env, "0") ? 5 : 6; }

bool ipv6_enabled_from_env() { return !env_is(kIpv6Env, "0"); }

// ---- creation -------------------------------------------------------------------------

Node::Node(std::string name, const SocketAddress& relay_addr, const crypto::X25519Key& public_key, NetworkMode mode,
           std::uint8_t version, runtime::Runtime& runtime, runtime::Clock& clock)
    : name_(std::move(name)),
      relay_addr_(relay_addr),
      public_key_(public_key),
      network_mode_(mode),
      version_(version),
      runtime_(&runtime),
      clock_(&clock),
      relay_id_changed_(std::make_shared<runtime::Notify>()),
      version_error_(std::make_shared<runtime::Notify>()) {}

Node::~Node() = default;

std::shared_ptr<runtime::Notify> Node::sockets_closed() const { return core_of(*this).closed_signal; }

namespace {

// The identity is laid out as bytes 0 to 31 secret, 32 to 63 public; this copies the second half.
crypto::X25519Key public_half(const NodeIdentity& identity) {
  crypto::X25519Key key{};
  std::memcpy(key.data(), identity.data() + 32, 32);
  return key;
}

}  // namespace

// The Node base is built first, which is why `incoming` can already take its clock() here. Null
// fields in the context are replaced by the process-wide runtime, clock and flow service, none of
// which the node owns.
NodeCore::NodeCore(std::string name, RelayCredentials credentials, const SocketAddress& relay_addr,
                   const NodeIdentity& identity, NetworkMode mode, std::uint8_t version, const NodeContext& context)
    : Node(std::move(name), relay_addr, public_half(identity), mode, version,
           context.runtime ? *context.runtime : runtime::process_runtime(),
           context.clock ? *context.clock : runtime::system_clock()),
      sockets(std::make_unique<SocketSet>()),
      flows(context.flows ? context.flows : &platform::qos::datagram_flows()),
      incoming(clock()),
      creds(std::move(credentials)) {
  std::memcpy(secret_key.data(), identity.data(), 32);
  // Made in the body because it needs `flows`, which by now points at a real service.
  qos = std::make_unique<qos::QosState>(qos::enabled_from_env(), *flows);
}

NodeCore::~NodeCore() {
  // What tasks sent just before letting the node go still leaves (the
  // sockets stand until the members go).
  if (send_queue) {
    // By the time the destructor runs, weak references to the node have expired, so the queue's
    // usual callback could only answer operation_canceled. This one goes through `this` instead,
    // which holds because the members are still intact. It has to come before the loops are
    // stopped and the sockets let go.
    send_queue->close_sending([this](const SocketAddress& to, std::span<const ByteView> datagrams) {
      const BatchNow now = send_batch_now(*sockets, *qos, to, datagrams);
      return SendQueue::Sent{.sent = now.sent, .full = now.full, .error = now.error};
    });
  }
  // The loops may hold the sockets themselves, so dropping the node's references would not end
  // their pending receives; raising the stops cancels them. The pointers are null if bind() did
  // not get as far as setting them.
  if (sockets->stop_primary) sockets->stop_primary->raise();
  if (sockets->stop_v6) sockets->stop_v6->raise();
  relay_id_changed()->notify_one();
  version_error()->notify_one();
  crypto::wipe(secret_key);
}

namespace {
void start_send_queue(NodeCore& node, const runtime::Executor& ex);
}  // namespace

Result<std::shared_ptr<Node>, std::error_code> Node::bind(std::string name, RelayCredentials credentials,
                                                          const SocketAddress& bind_addr,
                                                          const SocketAddress& relay_addr,
                                                          const NodeIdentity& identity, NetworkMode mode,
                                                          const NodeContext& context) {
  runtime::Runtime& rt = context.runtime ? *context.runtime : runtime::process_runtime();
  const auto ex = runtime::executor(rt);
  const udp::endpoint local = to_endpoint(bind_addr);

  auto mark = std::make_shared<ClosedMark>();
  // Taken before the mark is given up, since the node needs the signal after that.
  const std::shared_ptr<runtime::Notify> closed = mark->signal;
  auto primary = new_socket(ex, mark);
  boost::system::error_code ec;
  primary->open(local.protocol(), ec);
  if (ec) return err(to_std(ec));
  auto fail = [&](const boost::system::error_code& e) {
    boost::system::error_code ignored;
    primary->close(ignored);
    return err(to_std(e));
  };
  set_buffers(*primary);
  primary->non_blocking(true, ec);
  if (ec) return fail(ec);
  primary->bind(local, ec);
  if (ec) return fail(ec);
  // Read back because a bind to port 0 gets its real port only now. This is the address that
  // local_addr() reports and whose port the IPv6 socket tries first.
  const udp::endpoint bound = primary->local_endpoint(ec);
  if (ec) return fail(ec);
  // Once per node: a bind that failed (a port still taken) made no node.
  asio::socket_base::receive_buffer_size achieved;
  boost::system::error_code size_ec;
  primary->get_option(achieved, size_ec);
  if (!size_ec) {
    log::info(kNodeLogTarget, kRecvBufferLog, {{"requested", kSocketBufferBytes}, {"achieved", achieved.value()}});
  }

  std::shared_ptr<udp::socket> v6;
  // The IPv6 socket is optional: its failure is logged and the bind still succeeds. With the
  // primary on 50123 it tries [::]:50123 first, and if that fails, any free port. A primary bound
  // to an IPv6 address gets no second socket.
  if (!bind_addr.is_v6() && ipv6_enabled_from_env()) {
    auto first = make_socket6(ex, bound.port(), mark);
    if (first) {
      v6 = std::move(first.value());
    } else {
      auto second = make_socket6(ex, 0, mark);
      if (second) {
        v6 = std::move(second.value());
      } else {
        log::info(kNodeLogTarget, kNoIpv6SocketLog, {{"error", second.error().message()}});
      }
    }
  }

  auto node = std::make_shared<NodeCore>(std::move(name), std::move(credentials), relay_addr, identity, mode,
                                         protocol_version_from_env(), context);
  // A reference left here would not harm once bind() returns, but one kept in the node would hold
  // the signal back until the node itself was gone.
  mark.reset();  // only the sockets hold it from here
  node->closed_signal = closed;
  SocketSet& s = *node->sockets;
  s.primary = std::move(primary);
  s.local = bound;
  // `fd` is a bare copy of the handle and owns nothing, so it is good only while s.primary stays
  // open.
  s.primary_qos = platform::qos::Socket{
      .fd = s.primary->native_handle(),
      .family = bound.address().is_v6() ? platform::qos::Family::V6 : platform::qos::Family::V4};
  s.stop_primary = std::make_shared<LoopStop>(asio::make_strand(ex), s.primary);
  if (v6) {
    s.v6 = std::move(v6);
    // If the address can't be read, the socket is still used for sending and receiving, but
    // local_addr6 answers none and no IPv6 candidate is offered.
    s.local6 = s.v6->local_endpoint(ec);
    if (ec) s.local6.reset();
    s.stop_v6 = std::make_shared<LoopStop>(asio::make_strand(ex), s.v6);
  }
  // A node bound to loopback is reached on loopback alone: its blobs must not
  // name the machine's other addresses for a peer to punch.
  if (!bind_addr.is_v6() && bind_addr.ip[0] == 127) {
    set_probe_targets(*node, {.v4 = SocketAddress::loopback_v4(80), .v6 = SocketAddress::loopback_v6(53)});
  }
  // Needs the finished shared_ptr: weak_from_this() would give an empty pointer inside the
  // constructor, and each queued send would then be canceled.
  start_send_queue(*node, ex);
  start_receive_loops(*node);
  // The control block made by make_shared<NodeCore> moves along, so the object is destroyed as a
  // NodeCore although Node's destructor is protected and not virtual.
  return std::shared_ptr<Node>(std::move(node));
}

// ---- sending ------------------------------------------------------------------------------

namespace {

// The node is held weakly: a queued datagram never keeps a dropped node alive.
void start_send_queue(NodeCore& node, const runtime::Executor& ex) {
  std::weak_ptr<Node> weak = node.weak_from_this();
  node.send_queue = SendQueue::make(
      ex,
      [weak](const SocketAddress& to, std::span<const ByteView> datagrams) -> SendQueue::Sent {
        // The strong reference lasts for this one batch, so the node can't be destroyed in the
        // middle of it.
        auto held = weak.lock();
        if (!held) return {.sent = 0, .full = false, .error = std::make_error_code(std::errc::operation_canceled)};
        NodeCore& n = core_of(*held);
        const BatchNow now = send_batch_now(*n.sockets, *n.qos, to, datagrams);
        return {.sent = now.sent, .full = now.full, .error = now.error};
      },
      [weak](const SocketAddress& to) -> asio::awaitable<std::error_code> {
        std::shared_ptr<udp::socket> socket;
        // The node's reference ends with this block, before the wait. Only the socket is held
        // while suspended, so waiting for room doesn't keep a dropped node alive.
        if (auto held = weak.lock()) {
          SocketSet& s = *core_of(*held).sockets;
          // The same choice as in send_now; waiting on the other socket would say nothing about
          // the buffer that was full.
          socket = to.is_v6() && !to.is_v4_mapped() && s.v6 ? s.v6 : s.primary;
        }
        if (!socket) co_return std::make_error_code(std::errc::operation_canceled);
        auto [ec] = co_await socket->async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        co_return to_std(ec);
      });
}

bool buffer_full(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// On the IPv6 socket, with the temporary hop limit when one is asked for.
std::size_t send_on_v6(SocketSet& sockets, std::optional<std::uint8_t> hop_limit, const udp::endpoint& dest,
                       ByteView bytes, boost::system::error_code& ec) {
  auto& socket = *sockets.v6;
  // The hop limit belongs to the whole socket, not to one datagram, so plain sends take the lock
  // too. Otherwise one could leave with another's short limit, or a second caller could read the
  // temporary value as the one to restore.
  std::scoped_lock lock(sockets.send6_mu);
  if (!hop_limit) return socket.send_to(asio::buffer(bytes.data(), bytes.size()), dest, 0, ec);
  asio::ip::unicast::hops before(kDefaultHopLimit);
  boost::system::error_code get_ec;
  socket.get_option(before, get_ec);
  if (get_ec) before = asio::ip::unicast::hops(kDefaultHopLimit);
  boost::system::error_code ignored;
  // Asked for 3 on a socket at 64, this reads 64, sets 3, sends, and sets 64 again. The restore
  // runs whether or not the send worked, and `ec` keeps the send's own result because the option
  // calls use other codes.
  socket.set_option(asio::ip::unicast::hops(*hop_limit), ignored);
  const std::size_t n = socket.send_to(asio::buffer(bytes.data(), bytes.size()), dest, 0, ec);
  socket.set_option(before, ignored);
  return n;
}

}  // namespace

// None means the buffer was full and nothing was sent, so the caller should wait and retry. A
// value means the attempt is over, with either the byte count or a lasting error. An IPv6
// destination goes to the primary socket when there is no IPv6 socket.
std::optional<Node::SendResult> send_now(SocketSet& sockets, qos::QosState& qos, const SocketAddress& to,
                                         ByteView bytes) {
  if (to.is_v6() && !to.is_v4_mapped() && sockets.v6) {
    boost::system::error_code ec;
    const std::size_t n = send_on_v6(sockets, std::nullopt, to_endpoint(to), bytes, ec);
    if (!ec) return Node::SendResult(n);
    if (buffer_full(ec)) return std::nullopt;
    return Node::SendResult(err(to_std(ec)));
  }
  Result<std::size_t, std::error_code> sent = std::size_t{0};
  // Only the primary path is tagged. With a DSCP value the datagram goes out through send_marked,
  // without one as a plain send.
  if (const std::optional<std::uint8_t> dscp = qos::tag_flow(qos, sockets.primary_qos, to)) {
    auto marked = platform::qos::send_marked(sockets.primary_qos, to, bytes.data(), bytes.size(), *dscp);
    // The platform's error is a bare system number, so it gets the system category to become an
    // ordinary error_code that can be compared below.
    sent = marked ? Result<std::size_t, std::error_code>(marked.value())
                  : err(std::error_code(marked.error().code, std::system_category()));
  } else {
    sent = platform::send_datagram(sockets.primary_qos.fd, to, bytes);
  }
  if (sent) return Node::SendResult(sent.value());
  const std::error_code ec = sent.error();
  if (platform::would_block(ec)) return std::nullopt;
  return Node::SendResult(err(ec));
}

// Being a coroutine, it keeps `this` and `to` by reference until it ends, so the caller must keep
// the node and the address alive as well as the bytes.
asio::awaitable<Node::SendResult> Node::send_to(const SocketAddress& to, ByteView bytes) {
  NodeCore& node = core_of(*this);
  // Straight from this thread: the sockets are non-blocking, so only a full
  // send buffer makes us wait (and hop) for room.
  for (;;) {
    if (auto done = send_now(*node.sockets, *node.qos, to, bytes)) co_return std::move(*done);
    const bool v6 = to.is_v6() && !to.is_v4_mapped() && node.sockets->v6;
    const auto& socket = v6 ? node.sockets->v6 : node.sockets->primary;
    // Writable is only a hint: another sender may take the room first, so the loop tries the send
    // again and may wait more than once. A failed wait, such as one canceled, ends the send with
    // that error.
    auto [wait_ec] = co_await socket->async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return err(to_std(wait_ec));
  }
}

// Unlike send_now it never falls back to the primary socket: without an IPv6 socket it fails with
// address_not_available. The hop limit is set and restored inside each attempt, and send6_mu is
// released before any wait, so a suspended send doesn't block others.
asio::awaitable<Node::SendResult> send_v6(NodeCore& node, std::optional<std::uint8_t> hop_limit,
                                          const SocketAddress& to, ByteView bytes) {
  auto socket = node.sockets->v6;
  if (!socket) co_return err(std::make_error_code(std::errc::address_not_available));
  const udp::endpoint dest = to_endpoint(to);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = send_on_v6(*node.sockets, hop_limit, dest, bytes, ec);
    if (buffer_full(ec)) {
      auto [wait_ec] = co_await socket->async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (wait_ec) co_return err(to_std(wait_ec));
      continue;
    }
    if (ec) co_return err(to_std(ec));
    co_return n;
  }
}

// ---- the face's operations and the shared steps ------------------------------------------

asio::awaitable<StateGuard> lock_state(NodeCore& node) {
  auto guard = co_await node.handshake_lock.acquire();
  co_return StateGuard(std::move(guard), node.state);
}

asio::awaitable<Node::RegisterOutcome> Node::register_with_relay() {
  // The namespace is spelled out because the member of the same name hides the free function; the
  // plain name would call itself. start_heartbeat and connect_direct need it for the same reason.
  return connection::register_with_relay(core_of(*this));
}

void Node::start_heartbeat() { connection::start_heartbeat(core_of(*this)); }

asio::awaitable<std::optional<std::uint32_t>> Node::watch_relay_id() {
  co_return with_registration(core_of(*this), [](const Registration& reg) { return reg.relay_id; });
}

asio::awaitable<Result<RelaySession, NodeError>> Node::connect(std::uint32_t target,
                                                               std::optional<proto::PublicKey> pinned,
                                                               bool known_v6) {
  return connect_relay(core_of(*this), target, std::move(pinned), known_v6);
}

asio::awaitable<Result<Session, NodeError>> Node::connect_direct(SocketAddress target,
                                                                 std::optional<proto::PublicKey> pinned,
                                                                 bool known_v6) {
  return connection::connect_direct(core_of(*this), target, std::move(pinned), known_v6);
}

asio::awaitable<std::optional<Session>> Node::next_incoming() {
  return core_of(*this).incoming.next(shared_from_this());
}

void Node::close_incoming() { core_of(*this).incoming.close(); }

// Uses the address saved at bind time, so it makes no system call and can't fail.
SocketAddress Node::local_addr() const { return from_endpoint(core_of(*this).sockets->local); }

// Needs both the id and the token; having one alone counts as no route. They are copied under one
// lock, so the pair comes from the same registration state.
std::optional<std::pair<std::uint32_t, proto::RelayToken>> relay_route(const NodeCore& node) {
  std::scoped_lock lock(node.registration_mu);
  if (!node.registration.relay_id || !node.registration.token) return std::nullopt;
  return std::pair{*node.registration.relay_id, *node.registration.token};
}

// A direct session is sent to the peer and names the peer in its route. For a relayed one `peer`
// is unused: the datagram goes to the relay, which is also the peer_addr, with our id and token
// added. While we have no registration a relayed session has no route, and the answer is none.
std::optional<SessionSendRoute> session_send_route(const NodeCore& node, std::uint64_t session,
                                                   const SocketAddress& peer, bool relayed) {
  if (!relayed) return SessionSendRoute{peer, proto::SessionRoute{.session = session, .peer_addr = to_proto(peer)}};
  auto reg = relay_route(node);
  if (!reg) return std::nullopt;
  const SocketAddress relay = node.relay_addr();
  return SessionSendRoute{
      relay, proto::SessionRoute{.session = session,
                                 .peer_addr = to_proto(relay),
                                 .relay = proto::RelayPath{.id = reg->first, .token = reg->second, .relay_addr = to_proto(relay)}}};
}

// A copy, so the caller can use it across a wait without holding creds_mu.
RelayCredentials credentials(const NodeCore& node) {
  std::scoped_lock lock(node.creds_mu);
  return node.creds;
}

std::optional<SocketAddress> local_addr6(const NodeCore& node) {
  if (!node.sockets->local6) return std::nullopt;
  return from_endpoint(*node.sockets->local6);
}

bool has_socket6(const NodeCore& node) { return node.sockets->v6 != nullptr; }

std::optional<int> unicast_hops_v6(const NodeCore& node) {
  if (!node.sockets->v6) return std::nullopt;
  // Taken so that the value read is the socket's lasting one and not a limit that send_on_v6 has
  // set for a single datagram.
  std::scoped_lock lock(node.sockets->send6_mu);
  asio::ip::unicast::hops hops;
  boost::system::error_code ec;
  node.sockets->v6->get_option(hops, ec);
  if (ec) return std::nullopt;
  return hops.value();
}

bool qos_enabled(const NodeCore& node) { return node.qos->enabled; }

// The rate limit runs on the system clock, not on node.clock(), so a clock passed in the
// NodeContext does not affect it.
void warn_limited(NodeCore& node, std::string_view target, std::string_view message, log::Fields fields) {
  log::warn_limited(node.warn_limit, target, message, fields, runtime::system_clock().now());
}

}  // namespace kestrune::core::connection
