/*
 * Puts a UDP socket, locking and an optional receive thread around a RelayCore. Each datagram read
 * by poll_once goes through handle_one into the core under mu_, and the frames it returns leave
 * through send_all with mu_ released. Members such as demand_auth and reissue take the same way
 * out: ask the core under the lock, then send without it. mu_ guards core_ and sent_, thread_mu_
 * guards thread_, and changed_ wakes wait_until.
 */
#include "tools/relay_standin/relay_standin.hpp"

#include <array>

#include "kestrune-proto/encode.hpp"
#include "platform/thread.hpp"
#include "tools/relay_standin/addresses.hpp"

namespace kestrune::tools::relay_standin {
namespace {

constexpr std::string_view kThreadName = "kestrune-relay";
// Larger than any datagram a node sends.
constexpr std::size_t kReceiveBuffer = 65'536;
constexpr std::size_t kMaxSentRecords = 4096;

}  // namespace

Result<std::unique_ptr<RelayStandin>, std::string> RelayStandin::create(Options options) {
  if (!is_permitted(options.listen.address)) return err(std::string(kNotLoopback));
  auto opened = platform::open_udp(options.listen.address.family);
  if (!opened) return err(opened.error().to_string());
  auto socket = std::move(opened).value();
  if (auto bound = socket->bind(options.listen); !bound) return err(bound.error().to_string());
  // Read back after bind, since a listen port of 0 is replaced by the one the system picked.
  auto local = socket->local_endpoint();
  if (!local) return err(local.error().to_string());
  const auto endpoint = *local;
  return std::unique_ptr<RelayStandin>(new RelayStandin(std::move(options), std::move(socket), endpoint));
}

// Members initialise in the order of declaration, so options_ is filled first, and clock_ and
// core_ must read options_, not the parameter it was moved from.
RelayStandin::RelayStandin(Options options, std::unique_ptr<platform::UdpSocket> socket,
                           platform::IpEndpoint endpoint)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : platform::system_clock()),
      socket_(std::move(socket)),
      endpoint_(endpoint),
      core_(clock_, options_.random ? *options_.random : platform::os_random(), options_.script) {}

RelayStandin::~RelayStandin() { stop(); }

void RelayStandin::start() {
  std::scoped_lock lock(thread_mu_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// Takes the handle out under the lock and joins outside it, so running and start do not block for
// the length of a poll. A second stop finds an empty handle and returns, and start can be called
// again later.
void RelayStandin::stop() {
  std::jthread thread;
  {
    std::scoped_lock lock(thread_mu_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

bool RelayStandin::running() const {
  std::scoped_lock lock(thread_mu_);
  return thread_.joinable();
}

// The stop request is looked at between polls, so with no traffic stop waits up to about
// options_.poll.
void RelayStandin::run(std::stop_token stop) {
  platform::set_current_thread_name(kThreadName);
  while (!stop.stop_requested()) poll_once(options_.poll);
}

bool RelayStandin::poll_once(std::chrono::milliseconds wait) {
  // A zero time-out would mean "no limit" to the socket.
  const auto timeout = std::max<std::chrono::microseconds>(wait, std::chrono::microseconds(1));
  std::array<std::uint8_t, kReceiveBuffer> buffer;
  if (!socket_->set_recv_timeout(timeout)) return false;
  auto got = socket_->recv_from(buffer);
  // A time-out and a failed receive both end here; the idle moment is used to expire
  // registrations.
  if (!got) {
    std::scoped_lock lock(mu_);
    core_.sweep();
    return false;
  }
  handle_one(ByteView(buffer.data(), got->size), got->from);
  return true;
}

void RelayStandin::handle_one(ByteView datagram, const platform::IpEndpoint& from) {
  std::vector<Outgoing> out;
  {
    std::scoped_lock lock(mu_);
    out = core_.handle(datagram, from);
  }
  // Runs after the lock is released because send_all locks mu_ itself and std::mutex is not
  // recursive. Waiters are notified last, so their check sees the send counters of this datagram
  // too.
  send_all(out);
  changed_.notify_all();
}

std::size_t RelayStandin::send_all(const std::vector<Outgoing>& out) {
  std::size_t sent = 0;
  for (const auto& o : out) {
    if (!is_permitted(o.to.address)) {
      std::scoped_lock lock(mu_);
      ++core_.counters().refused_sends;
      continue;
    }
    const bool ok = socket_->send_to(o.bytes, o.to).ok();
    std::scoped_lock lock(mu_);
    if (!ok) {
      ++core_.counters().send_failures;
      continue;
    }
    ++core_.counters().frames_sent;
    ++sent;
    sent_.push_back(SentRecord{clock_.now(), o.to, o.bytes});
    // Keeps the newest 4096: the 4097th push removes the oldest record.
    if (sent_.size() > kMaxSentRecords) sent_.erase(sent_.begin());
  }
  return sent;
}

void RelayStandin::set_script(Script script) {
  std::scoped_lock lock(mu_);
  core_.set_script(std::move(script));
}

// `change` edits a copy while mu_ is held, so no datagram is handled between reading and setting
// the script. It must not call members that lock mu_, which would deadlock; if it throws, the old
// script stays.
void RelayStandin::update_script(const std::function<void(Script&)>& change) {
  std::scoped_lock lock(mu_);
  Script s = core_.script();
  change(s);
  core_.set_script(std::move(s));
}

Script RelayStandin::script() const {
  std::scoped_lock lock(mu_);
  return core_.script();
}

std::vector<DeviceInfo> RelayStandin::devices() const {
  std::scoped_lock lock(mu_);
  return core_.devices();
}

std::optional<DeviceInfo> RelayStandin::device(std::uint32_t id) const {
  std::scoped_lock lock(mu_);
  return core_.device(id);
}

Counters RelayStandin::counters() const {
  std::scoped_lock lock(mu_);
  return core_.counters();
}

std::vector<ReceivedRecord> RelayStandin::received() const {
  std::scoped_lock lock(mu_);
  return {core_.received().begin(), core_.received().end()};
}

std::vector<SentRecord> RelayStandin::sent() const {
  std::scoped_lock lock(mu_);
  return sent_;
}

void RelayStandin::clear_records() {
  std::scoped_lock lock(mu_);
  core_.clear_received();
  sent_.clear();
}

std::vector<std::uint32_t> RelayStandin::expire_now() {
  std::vector<std::uint32_t> gone;
  {
    std::scoped_lock lock(mu_);
    gone = core_.sweep();
  }
  changed_.notify_all();
  return gone;
}

bool RelayStandin::forget(std::uint32_t id) {
  std::scoped_lock lock(mu_);
  return core_.forget(id);
}

bool RelayStandin::demand_auth(std::uint32_t id) {
  std::optional<Outgoing> out;
  {
    std::scoped_lock lock(mu_);
    out = core_.demand_auth(id);
  }
  return out && send_all({*out}) == 1;
}

bool RelayStandin::reissue(std::uint32_t id, std::uint32_t fresh) {
  std::optional<Outgoing> out;
  {
    std::scoped_lock lock(mu_);
    out = core_.reissue(id, fresh);
  }
  return out && send_all({*out}) == 1;
}

bool RelayStandin::send_frame(std::uint32_t id, const proto::BorrowedRelayFrame& frame) {
  std::optional<platform::IpEndpoint> to;
  {
    std::scoped_lock lock(mu_);
    to = core_.device_addr(id);
  }
  return to && send_raw(*to, proto::encode_relay_frame(frame));
}

bool RelayStandin::send_raw(const platform::IpEndpoint& to, ByteView bytes) {
  return send_all({Outgoing{Bytes(bytes.begin(), bytes.end()), to}}) == 1;
}

// `done` runs with mu_ held, so it must not call back into this object's locking members. It is
// tested before the first wait, so a condition that already holds returns at once.
bool RelayStandin::wait_until(const std::function<bool(const Counters&)>& done,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return done(core_.counters()); });
}

}  // namespace kestrune::tools::relay_standin
