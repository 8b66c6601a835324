#pragma once
// Asking the host's user about a peer that a link with "ask" admitted: the
// request stands in the approval table, its window is open, for at most 60 s
// (the peer's messages do not extend it). Any answer spends the link; no
// answer releases it. The guard makes the same true when the task is dropped.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/auth/approval.hpp"
#include "app/auth/approval_request.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/pending_approvals.hpp"
#include "kestrune-core/runtime/clock.hpp"

namespace kestrune::core::connection {
class Session;
}

namespace kestrune::app::session_links {

inline constexpr std::string_view kLinkDetail = "link";
inline constexpr std::string_view kLinkWindowMode = "link";

// The claim of one link during one admission. Released (not spent) when it
// goes out of scope still armed: its request leaves the approval table first,
// then the link is free again.
class LinkClaimGuard {
 public:
  LinkClaimGuard(shell::AppHandle app, std::string link_id) : app_(app), id_(std::move(link_id)) {}
  ~LinkClaimGuard();
  LinkClaimGuard(const LinkClaimGuard&) = delete;
  LinkClaimGuard& operator=(const LinkClaimGuard&) = delete;

  void set_request(std::uint64_t request) { request_.set_id(request); }
  void set_window(auth::ApprovalWindow window) { request_.set_window(std::move(window)); }
  // Takes the request out of the approval table (its waiter sees it closed).
  void drop_request() { request_.drop_entry(); }
  // Closes the window when one opened.
  void close_window() { request_.close_window(); }
  // Spends or releases the link once; the guard does nothing after.
  void finish(bool spent);
  // Another guard took the claim over; this one does nothing more.
  void disarm() { finished_ = true; }

 private:
  shell::AppHandle app_;
  std::string id_;
  auth::ApprovalRequest request_{app_};
  bool finished_ = false;
};

// None: the wait ended without an answer (time, the peer, the answer slot gone).
boost::asio::awaitable<std::optional<state::ApprovalAnswer>> await_link_approval(const shell::AppHandle& app,
                                                                                 core::connection::Session& session,
                                                                                 std::string peer_label,
                                                                                 std::string link_id,
                                                                                 core::runtime::Clock& clock);

}  // namespace kestrune::app::session_links
