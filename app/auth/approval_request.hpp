#pragma once
// One approval request for as long as the flow that made it runs: its entry
// in PendingApprovals and its window. However the flow ends (an answer, a
// time-out, the peer leaving, or its task dropped when the node stops or the
// user signs out), the entry leaves the table, the window is asked to close
// and the count of open approval windows goes down once.

#include <cstdint>
#include <optional>

#include "app/auth/approval.hpp"
#include "app/shell/app_handle.hpp"

namespace kestrune::app::auth {

class ApprovalRequest {
 public:
  explicit ApprovalRequest(shell::AppHandle app) : app_(std::move(app)) {}
  ~ApprovalRequest() { end(); }
  ApprovalRequest(const ApprovalRequest&) = delete;
  ApprovalRequest& operator=(const ApprovalRequest&) = delete;

  // The request's id in PendingApprovals (and of its window's label).
  void set_id(std::uint64_t id) { id_ = id; }
  // The window that opened for it.
  void set_window(ApprovalWindow window) { window_ = std::move(window); }

  // Takes the entry out of the table; a waiter sees its channel closed and a
  // later respond_request finds nothing. The table's lock is released on return.
  void drop_entry();
  // Asks the window "approve-<id>" to close and, when one had opened, lowers
  // the count; once.
  void close_window();
  // Both, in that order.
  void end() {
    drop_entry();
    close_window();
  }

 private:
  shell::AppHandle app_;
  std::optional<std::uint64_t> id_;
  bool entry_dropped_ = false;
  std::optional<ApprovalWindow> window_;
  bool window_closed_ = false;
};

}  // namespace kestrune::app::auth
