/*
 * Imitates a flow service with tables of open handles and live flows, and keeps a log of the calls
 * made to it. The order is that of the real service: load, create a handle, add sockets to flows,
 * then remove them or close the handle. Each service call is logged before it is checked, so a
 * test also sees the attempts that were refused. One mutex guards the log, the tables and the
 * ordered failures.
 */
#include "platform/sim/qos.hpp"

#include <algorithm>

namespace kestrune::platform::sim {

namespace {
// Error numbers as the real service would answer them.
constexpr int kInvalid = 22;
constexpr int kNotFound = 2;
}  // namespace

void RecordingFlows::make_missing(qos::Error load_error) {
  std::scoped_lock lock(mu_);
  missing_ = true;
  load_error_ = std::move(load_error);
}

void RecordingFlows::make_incomplete() {
  std::scoped_lock lock(mu_);
  incomplete_ = true;
}

void RecordingFlows::fail_create_handle(qos::Error error) {
  std::scoped_lock lock(mu_);
  create_error_ = std::move(error);
}

void RecordingFlows::fail_add(qos::Error error) {
  std::scoped_lock lock(mu_);
  add_error_ = std::move(error);
}

void RecordingFlows::fail_add_for(const qos::Address& dest, qos::Error error) {
  std::scoped_lock lock(mu_);
  add_errors_for_[dest] = std::move(error);
}

void RecordingFlows::fail_remove(qos::Error error) {
  std::scoped_lock lock(mu_);
  remove_error_ = std::move(error);
}

std::vector<RecordingFlows::Call> RecordingFlows::calls() const {
  std::scoped_lock lock(mu_);
  return calls_;
}

std::size_t RecordingFlows::count(Op op) const {
  std::scoped_lock lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; }));
}

std::size_t RecordingFlows::loads() const {
  std::scoped_lock lock(mu_);
  return loaded_ ? 1 : 0;
}

std::size_t RecordingFlows::open_handles() const {
  std::scoped_lock lock(mu_);
  return handles_.size();
}

std::size_t RecordingFlows::live_flows() const {
  std::scoped_lock lock(mu_);
  return flows_.size();
}

qos::Availability RecordingFlows::ensure_loaded() {
  std::scoped_lock lock(mu_);
  calls_.push_back(Call{Op::Load});
  // True on the first call alone; later calls are logged but report that nothing was loaded by
  // them.
  const bool now = !loaded_;
  loaded_ = true;
  // Missing outranks incomplete, and only this case carries the load error.
  if (missing_) return qos::Availability{false, now, load_error_};
  return qos::Availability{!incomplete_, now, std::nullopt};
}

Result<qos::Handle, qos::Error> RecordingFlows::create_handle(std::uint16_t major, std::uint16_t minor) {
  std::scoped_lock lock(mu_);
  Call call{Op::CreateHandle};
  call.major = major;
  call.minor = minor;
  calls_.push_back(call);
  // Checked ahead of the ordered error: a caller that skipped ensure_loaded() gets kInvalid
  // whatever create_error_ holds.
  if (!loaded_ || missing_ || incomplete_) return err(qos::Error{kInvalid, "service not loaded"});
  if (create_error_) return err(*create_error_);
  // Only version 1.0 is accepted; 1.1, for instance, is an invalid argument.
  if (major != 1 || minor != 0) return err(qos::Error{kInvalid, "Invalid argument"});
  qos::Handle h = next_handle_++;
  handles_.insert(h);
  // Still the entry pushed above, as the lock has been held throughout. Refused calls keep handle
  // 0, which is never handed out early because numbering starts at 1.
  calls_.back().handle = h;
  return h;
}

void RecordingFlows::close_handle(qos::Handle handle) {
  std::scoped_lock lock(mu_);
  Call call{Op::CloseHandle};
  call.handle = handle;
  calls_.push_back(call);
  // An unknown or already closed handle changes nothing beyond the log.
  if (handles_.erase(handle) == 0) return;
  // Closing a handle also ends the flows added through it, so they need no removal of their own.
  std::erase_if(flows_, [handle](const auto& kv) { return kv.second.handle == handle; });
}

Result<std::uint32_t, qos::Error> RecordingFlows::add_socket_to_flow(qos::Handle handle, qos::Socket socket,
                                                                     const qos::Address& dest,
                                                                     std::uint32_t traffic_type,
                                                                     std::uint32_t flags) {
  std::scoped_lock lock(mu_);
  // Filled by position, so this depends on the order of the members in Call.
  Call call{Op::AddSocketToFlow, handle, socket, dest, traffic_type, flags};
  calls_.push_back(call);
  if (!handles_.contains(handle)) return err(qos::Error{kInvalid, "Invalid argument"});
  // An error for this destination wins over the general one, and both come after the handle check.
  if (auto it = add_errors_for_.find(dest); it != add_errors_for_.end()) return err(it->second);
  if (add_error_) return err(*add_error_);
  // Each successful add gets a fresh id, even for the same socket and destination.
  std::uint32_t id = next_flow_++;
  flows_[id] = Flow{handle, socket};
  calls_.back().flow_id = id;
  return id;
}

Result<void, qos::Error> RecordingFlows::remove_socket_from_flow(qos::Handle handle, qos::Socket socket,
                                                                 std::uint32_t flow_id, std::uint32_t flags) {
  std::scoped_lock lock(mu_);
  Call call{Op::RemoveSocketFromFlow, handle, socket};
  call.flow_id = flow_id;
  call.flags = flags;
  calls_.push_back(call);
  // An ordered failure leaves the flow live, so live_flows() still counts it.
  if (remove_error_) return err(*remove_error_);
  auto it = flows_.find(flow_id);
  // The id alone is not enough: handle and socket must match those of the add. Removing a flow
  // twice, or after its handle was closed, ends here too.
  if (it == flows_.end() || it->second.handle != handle || !(it->second.socket == socket)) {
    return err(qos::Error{kNotFound, "No such file or directory"});
  }
  flows_.erase(it);
  return {};
}

}  // namespace kestrune::platform::sim
