#pragma once
// One session message out: encoded, then sealed and sent by the session.

#include <boost/asio/awaitable.hpp>

#include <variant>

#include "common/result.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::core::connection {
class Session;
}

namespace kestrune::core::service {

// A message whose payload the caller keeps: large stream requests and file or
// terminal chunks are encoded straight from it. The bytes are those of the
// owned message.
namespace borrowed {
struct StartStream {
  const wire::StreamReq& req;
};
struct Data {
  const wire::DataMsg& msg;
};
}  // namespace borrowed
using BorrowedMessage = std::variant<borrowed::StartStream, borrowed::Data>;

// The payload bytes of a borrowed message.
Bytes encode_borrowed(const BorrowedMessage& msg);

boost::asio::awaitable<Result<void, connection::ConnectError>> send_message(connection::Session& session,
                                                                            wire::Message msg);
boost::asio::awaitable<Result<void, connection::ConnectError>> send_message(connection::Session& session,
                                                                            const BorrowedMessage& msg);

}  // namespace kestrune::core::service
