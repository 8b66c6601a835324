/*
 * Holds the state that the server's thread and the callers' threads share, all of it behind one
 * mutex. A request is answered by the core, matched with a scripted fault, logged and followed by
 * a save within a single hold of the lock, so no other thread sees a half-done step. Open links
 * and tunnels are listed by connection number, which is how pushes find their sockets. Changes
 * that waiters may care about end in changed(), which feeds the wait functions. The private
 * helpers expect the lock to be held already.
 */
#include "tools/account_standin/hub.hpp"

#include <algorithm>
#include <iostream>

#include "common/bytes.hpp"
#include "kestrune-core/fs/atomic_write.hpp"
#include "kestrune-core/json/value.hpp"
#include "platform/files.hpp"

namespace kestrune::tools::account_standin {
namespace {

// A stand-in left running for a long demo keeps the newest records only.
constexpr std::size_t kMaxRecords = 100'000;
constexpr std::size_t kMaxStateBytes = 64u << 20;

template <class T>
void keep_newest(std::vector<T>& records) {
  // Drops a tenth at a time, so that shifting the vector is not paid for on every record: at
  // 100,001 records the oldest 10,000 go, 90,001 stay, and the next trim comes 10,000 records
  // later.
  if (records.size() > kMaxRecords) records.erase(records.begin(), records.begin() + kMaxRecords / 10);
}

}  // namespace

Hub::Hub(platform::Clock& clock, platform::RandomSource& random, const core::crypto::X25519Key& server_secret,
         std::string base_url, Script script)
    : core_(clock, random, server_secret, std::move(base_url), std::move(script)) {}

Result<void, std::string> Hub::open_log_file(const std::filesystem::path& file) {
  std::scoped_lock lock(mu_);
  // Append mode keeps the lines of earlier runs.
  log_file_.open(file, std::ios::binary | std::ios::app);
  if (!log_file_) return err("cannot write the log " + file.string());
  return {};
}

// A missing file means a first run. state_file_ is set only after a successful restore, so a file
// that cannot be parsed or restored is reported and never overwritten.
Result<void, std::string> Hub::keep_state_in(const std::filesystem::path& file) {
  std::scoped_lock lock(mu_);
  auto text = platform::read_small_regular_file(file, kMaxStateBytes, /*own_only=*/true);
  if (text) {
    auto parsed = core::json::Value::parse(*text);
    if (!parsed.ok()) return err(file.string() + ": " + parsed.error().to_string());
    KR_TRY_VOID(core_.restore_state(parsed.value()));
    // Remembering the text as read lets the save below skip the write when the restored state
    // serialises to the same bytes.
    saved_text_ = std::move(*text);
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    return err("cannot read " + file.string() + ": " + text.error().message());
  }
  state_file_ = file;
  save_state_locked();
  return {};
}

void Hub::save_state() {
  std::scoped_lock lock(mu_);
  save_state_locked();
}

// Compares the whole serialised state with what was last written, so callers may call it freely
// after anything that might have changed something. Without a state file it does nothing.
void Hub::save_state_locked() {
  if (state_file_.empty()) return;
  std::string text = core_.saved_state().to_text(core::json::Style::Pretty);
  if (text == saved_text_) return;
  core::fs::WriteOptions options;
  options.secret = true;
  if (auto w = core::fs::write_file_atomic(state_file_, as_bytes(text), options); !w) {
    std::cerr << "kestrune-account-standin: cannot save " << state_file_.string() << ": " << w.error().message()
              << std::endl;
    // saved_text_ keeps its old value, so the next call finds a difference and tries again. The
    // failure does not stop the request being answered.
    return;
  }
  saved_text_ = std::move(text);
}

// Call with the lock held. The counter lets wait_until() notice events that happened while it was
// not waiting; all waiters are woken because each has its own condition.
void Hub::changed() {
  ++events_;
  cv_.notify_all();
}

std::uint64_t Hub::open_connection() {
  std::scoped_lock lock(mu_);
  ++core_.counters().connections;
  changed();
  return next_conn_++;
}

void Hub::count_handshake(bool ok) {
  std::scoped_lock lock(mu_);
  ++(ok ? core_.counters().tls_handshakes : core_.counters().handshake_failures);
  changed();
}

TlsMode Hub::tls_mode() const {
  std::scoped_lock lock(mu_);
  return core_.tls_mode();
}

// Sequence numbers go on rising after a trim or clear_log(), so seq is not an index into
// requests_. The line is written before the record is moved away, and flushed so that the file can
// be followed live.
void Hub::append_request(RequestRecord request) {
  request.seq = next_request_++;
  if (log_file_.is_open()) log_file_ << log_line(request) << '\n' << std::flush;
  requests_.push_back(std::move(request));
  keep_newest(requests_);
  changed();
}

RequestDecision Hub::decide(RequestRecord& request) {
  std::scoped_lock lock(mu_);
  RequestDecision d;
  // The core handles the request before a fault is looked up, so what the request changed stands
  // even when its answer is then withheld.
  d.answer = core_.handle(request);
  d.fault = core_.take_fault(request.method, request.path());
  request.proof = d.answer.proof;
  // An answer of 200 is logged as 0 under a Close fault and as 200 under any other fault or none.
  request.status = d.fault && d.fault->mode == DeliveryMode::Close ? 0 : d.answer.status;
  append_request(request);
  save_state_locked();
  return d;
}

// These requests do not reach the core's handle(), so the counters are raised here: a 413 adds one
// to both requests and refused.
void Hub::log_request(RequestRecord request) {
  std::scoped_lock lock(mu_);
  ++core_.counters().requests;
  if (request.status >= 400) ++core_.counters().refused;
  append_request(std::move(request));
}

LinkDecision Hub::admit_link(RequestRecord& request) {
  std::scoped_lock lock(mu_);
  LinkDecision d;
  d.admission = core_.admit_link(request);
  // Taken only for an admitted link, so a refused attempt does not use up a scripted fault.
  if (!d.admission.refusal) d.fault = core_.take_link_fault();
  if (d.admission.refusal) {
    request.status = d.admission.refusal->status;
  } else if (!d.fault) {
    request.status = 101;
  } else {
    switch (d.fault->mode) {
      case LinkFaultMode::NoAnswer:
        request.status = 0;
        break;
      case LinkFaultMode::Status:
        request.status = d.fault->status;
        break;
      // Other faults leave the upgrade itself logged as successful.
      default:
        request.status = 101;
        break;
    }
  }
  append_request(request);
  return d;
}

std::string Hub::link_opened(std::uint64_t conn, const LinkOwner& owner, const std::string& device_id) {
  std::scoped_lock lock(mu_);
  core_.link_opened(owner, device_id);
  links_.push_back(OpenLink{conn, owner, device_id});
  changed();
  // Made under the same lock as the registration, so no other thread's change comes between the
  // two.
  return core_.welcome(owner, device_id);
}

void Hub::link_closed(std::uint64_t conn, const LinkOwner& owner, const std::string& device_id) {
  std::scoped_lock lock(mu_);
  core_.link_closed(owner, device_id);
  std::erase_if(links_, [&](const OpenLink& l) { return l.conn == conn; });
  changed();
}

void Hub::tunnel_opened(std::uint64_t conn, const LinkOwner& owner, const std::string& device_id) {
  std::scoped_lock lock(mu_);
  tunnels_.push_back(OpenLink{conn, owner, device_id});
  core_.tunnel_socket_changed(device_id, true);
  changed();
}

void Hub::tunnel_closed(std::uint64_t conn) {
  std::scoped_lock lock(mu_);
  // The device id is known only from the list entry, so the core is told before the entry is
  // erased.
  for (const auto& l : tunnels_)
    if (l.conn == conn) core_.tunnel_socket_changed(l.device_id, false);
  std::erase_if(tunnels_, [&](const OpenLink& l) { return l.conn == conn; });
  changed();
}

std::vector<std::uint64_t> Hub::tunnel_conns() const {
  std::scoped_lock lock(mu_);
  std::vector<std::uint64_t> out;
  for (const auto& l : tunnels_) out.push_back(l.conn);
  return out;
}

void Hub::record_frame(FrameRecord frame) {
  std::scoped_lock lock(mu_);
  frame.seq = next_frame_++;
  ++core_.counters().frames_received;
  if (frame.kind == FrameKind::Text && !frame.tunnel && !frame.sent) {
    for (const auto& l : links_)
      if (l.conn == frame.conn && !l.device_id.empty()) core_.take_link_text(l.device_id, frame.data);
  }
  if (log_file_.is_open()) log_file_ << log_line(frame) << '\n' << std::flush;
  frames_.push_back(std::move(frame));
  keep_newest(frames_);
  changed();
}

void Hub::count_pushed(std::size_t frames) {
  std::scoped_lock lock(mu_);
  core_.counters().frames_pushed += frames;
  changed();
}

std::vector<std::uint64_t> Hub::link_conns(const LinkOwner& owner) const {
  std::scoped_lock lock(mu_);
  std::vector<std::uint64_t> out;
  for (const auto& l : links_)
    if (l.owner == owner) out.push_back(l.conn);
  return out;
}

std::vector<std::uint64_t> Hub::device_link_conns(const std::string& device_id) const {
  std::scoped_lock lock(mu_);
  std::vector<std::uint64_t> out;
  for (const auto& l : links_)
    if (!device_id.empty() && l.device_id == device_id) out.push_back(l.conn);
  return out;
}

std::vector<RequestRecord> Hub::requests() const {
  std::scoped_lock lock(mu_);
  return requests_;
}

std::vector<FrameRecord> Hub::frames() const {
  std::scoped_lock lock(mu_);
  return frames_;
}

// Clears the records in memory only: counters, sequence numbers and the log file stay as they are.
void Hub::clear_log() {
  std::scoped_lock lock(mu_);
  requests_.clear();
  frames_.clear();
}

Counters Hub::counters() const {
  std::scoped_lock lock(mu_);
  return core_.counters();
}

// Searches from the oldest record each time it wakes, so a record logged before the call satisfies
// it at once. The match is copied out, since the vector may be trimmed once the lock is released.
std::optional<RequestRecord> Hub::wait_request(const std::function<bool(const RequestRecord&)>& match,
                                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<RequestRecord> found;
  cv_.wait_for(lock, timeout, [&] {
    const auto it = std::find_if(requests_.begin(), requests_.end(), match);
    if (it != requests_.end()) found = *it;
    return found.has_value();
  });
  return found;
}

std::optional<FrameRecord> Hub::wait_frame(const std::function<bool(const FrameRecord&)>& match,
                                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<FrameRecord> found;
  cv_.wait_for(lock, timeout, [&] {
    const auto it = std::find_if(frames_.begin(), frames_.end(), match);
    if (it != frames_.end()) found = *it;
    return found.has_value();
  });
  return found;
}

// The deadline is fixed once, so a stream of events cannot stretch the wait. `done` is tried at
// least once, even with a timeout of zero.
bool Hub::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  while (true) {
    // Read before the lock is released for `done`. If events_ is 7 here and a frame arrives while
    // `done` runs, it becomes 8, the wait below ends at once and `done` is tried again; otherwise
    // that wake-up would be lost.
    const std::uint64_t seen = events_;
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (!cv_.wait_until(lock, deadline, [&] { return events_ != seen; })) return false;
  }
}

}  // namespace kestrune::tools::account_standin
