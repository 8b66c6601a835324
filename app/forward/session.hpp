#pragma once
// One running forward's task: it owns the local listener on 127.0.0.1,
// accepts the local connections and hands each to the current host link,
// opening a new link when the last one has ended. It keeps the forward's
// status and ends only when aborted.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/forward/link.hpp"
#include "app/forward/table.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::forward {

inline constexpr std::chrono::milliseconds kAcceptRetry{200};
inline constexpr std::string_view kSessionEndedLog = "forward: the session ended; the next connection opens a new one";
inline constexpr std::string_view kNoSessionLog = "forward: no session";

// A listener on 127.0.0.1 and nowhere else; port 0 lets the system choose.
Result<boost::asio::ip::tcp::acceptor, std::error_code> listen_on_loopback(std::uint16_t port);

core::runtime::Task<> session_task(boost::asio::ip::tcp::acceptor listener, shell::AppHandle app, std::string target,
                                   std::string service, std::shared_ptr<ForwardStatus> status,
                                   std::shared_ptr<ConnectionCounter> connections, std::optional<ForwardLink> link);

}  // namespace kestrune::app::forward
