#pragma once
// A flow service in memory: records every call, hands out flow ids like the
// real one, and fails on demand so callers' error paths can be driven.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/qos.hpp"

namespace kestrune::platform::sim {

class RecordingFlows final : public qos::FlowService {
 public:
  enum class Op { Load, CreateHandle, CloseHandle, AddSocketToFlow, RemoveSocketFromFlow };

  struct Call {
    Op op = Op::Load;
    qos::Handle handle = 0;
    qos::Socket socket;
    qos::Address dest;
    std::uint32_t traffic_type = 0;
    std::uint32_t flags = 0;
    std::uint32_t flow_id = 0;
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
  };

  // Set up before first use.
  void make_missing(qos::Error load_error);  // the service cannot be loaded
  void make_incomplete();                     // loads, but an entry point is missing
  void fail_create_handle(qos::Error error);
  void fail_add(qos::Error error);  // every add fails
  void fail_add_for(const qos::Address& dest, qos::Error error);
  void fail_remove(qos::Error error);

  std::vector<Call> calls() const;
  std::size_t count(Op op) const;
  std::size_t loads() const;  // times the service was really loaded (0 or 1)
  std::size_t open_handles() const;
  std::size_t live_flows() const;

  qos::Availability ensure_loaded() override;
  Result<qos::Handle, qos::Error> create_handle(std::uint16_t major, std::uint16_t minor) override;
  void close_handle(qos::Handle handle) override;
  Result<std::uint32_t, qos::Error> add_socket_to_flow(qos::Handle handle, qos::Socket socket,
                                                       const qos::Address& dest, std::uint32_t traffic_type,
                                                       std::uint32_t flags) override;
  Result<void, qos::Error> remove_socket_from_flow(qos::Handle handle, qos::Socket socket, std::uint32_t flow_id,
                                                   std::uint32_t flags) override;

 private:
  struct Flow {
    qos::Handle handle = 0;
    qos::Socket socket;
  };

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  bool loaded_ = false;
  bool missing_ = false;
  bool incomplete_ = false;
  qos::Error load_error_;
  std::optional<qos::Error> create_error_;
  std::optional<qos::Error> add_error_;
  std::map<qos::Address, qos::Error> add_errors_for_;
  std::optional<qos::Error> remove_error_;
  qos::Handle next_handle_ = 1;
  std::uint32_t next_flow_ = 1;
  std::set<qos::Handle> handles_;
  std::map<std::uint32_t, Flow> flows_;
};

}  // namespace kestrune::platform::sim
