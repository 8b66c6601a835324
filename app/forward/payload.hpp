#pragma once
// Reading the session payloads a viewer-side link receives: the data message
// it carries, or whether it is the host's goodbye.

#include <optional>

#include "common/bytes.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"

namespace kestrune::app::forward {

// The data message of a Data payload; none for any other message and for
// bytes that do not decode.
std::optional<core::service::wire::DataMsg> payload_data(ByteView payload);
// A payload that does not decode is no goodbye.
bool payload_is_bye(ByteView payload);

}  // namespace kestrune::app::forward
