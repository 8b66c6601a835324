#pragma once
// What a terminal stream wants sent, as the session's terminal messages for
// one terminal id. Both ends of a terminal use it.

#include <cstdint>

#include "kestrune-core/forward/reliable_stream.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"

namespace kestrune::core::terminal {

service::wire::DataMsg to_term_message(std::uint32_t id, forward::StreamOutput out);

}  // namespace kestrune::core::terminal
