#pragma once
// One session message out: encoded, then sealed and sent by the session.

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::core::connection {
class Session;
}

namespace kestrune::core::service {

boost::asio::awaitable<Result<void, connection::ConnectError>> send_message(connection::Session& session,
                                                                            wire::Message msg);

}  // namespace kestrune::core::service
