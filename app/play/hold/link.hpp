#pragma once
// The session as the hold task uses it: the service client's sends and its
// stream of incoming payloads. The play start hands in the service client
// (service_link); a test stands a host of its own behind the same face.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/service/client.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::app::play::hold {

class HostLink {
 public:
  virtual ~HostLink() = default;
  // The error carries its text.
  using SendResult = Result<void, std::string>;

  // Input and QueryWindows.
  virtual boost::asio::awaitable<SendResult> send_message(core::service::wire::Message msg) = 0;
  virtual boost::asio::awaitable<SendResult> send_data(const core::service::wire::DataMsg& msg) = 0;
  virtual boost::asio::awaitable<SendResult> ping() = 0;
  virtual boost::asio::awaitable<SendResult> request_stream(const core::service::wire::StreamReq& req) = 0;
  virtual boost::asio::awaitable<SendResult> bye() = 0;

  // The next payload, media and control alike; none once the session closed.
  // Cancelling the wait consumes nothing.
  virtual boost::asio::awaitable<std::optional<Bytes>> recv() = 0;
  // A payload that has already arrived, without waiting.
  virtual std::optional<Bytes> try_recv() = 0;
};

std::unique_ptr<HostLink> service_link(core::service::ServiceClient client);

}  // namespace kestrune::app::play::hold
