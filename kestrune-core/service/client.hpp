#pragma once
// The viewer's handle on an established session: ask for a stream, keep the
// session alive, say goodbye, send data messages, and ask the host for its
// stream capabilities. The session is shared; the client never closes it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::core::connection {
class Session;
}
namespace kestrune::core::runtime {
class Clock;
}

namespace kestrune::core::service {

// The capability query reads at most this many payloads, each within the limit.
inline constexpr int kCapsAttempts = 16;
inline constexpr std::chrono::seconds kCapsAttemptLimit{3};

class ServiceClient {
 public:
  // The clock times the capability query (the process clock when none is given).
  explicit ServiceClient(std::shared_ptr<connection::Session> session, runtime::Clock* clock = nullptr);

  using SendResult = Result<void, connection::ConnectError>;

  // StartStream with the caller's request, encoded from it without a copy.
  boost::asio::awaitable<SendResult> request_stream(const wire::StreamReq& req);
  boost::asio::awaitable<SendResult> ping();
  boost::asio::awaitable<SendResult> bye();
  // Data with the caller's data message, encoded from it without a copy.
  boost::asio::awaitable<SendResult> send_data(const wire::DataMsg& msg);

  // Sends QueryStreamCaps and answers the host's StreamCaps. Empty (every
  // list empty) when the host stays silent for one limit, the session's queue
  // ends, or 16 other payloads come first; those are consumed. Only a failed
  // send is an error.
  boost::asio::awaitable<Result<wire::StreamCaps, connection::ConnectError>> query_caps();

  // The session's next inbound payload; none once its queue has ended.
  boost::asio::awaitable<std::optional<Bytes>> recv();

  const std::shared_ptr<connection::Session>& session() const { return session_; }

 private:
  std::shared_ptr<connection::Session> session_;
  runtime::Clock* clock_;
};

}  // namespace kestrune::core::service
