#pragma once
// The relay's STUN responder: RFC 5389 Binding Requests on the relay port
// answered with the source's XOR-MAPPED-ADDRESS, or as the script bends it.

#include <optional>

#include "common/bytes.hpp"
#include "platform/udp.hpp"
#include "tools/relay_standin/script.hpp"

namespace kestrune::tools::relay_standin {

// Type 0x0001, the magic cookie and at least the 20-byte header.
bool is_binding_request(ByteView datagram);

// The answer to a Binding Request; none when the script keeps silent.
std::optional<Bytes> binding_answer(ByteView request, const platform::IpEndpoint& from, const StunScript& script);

}  // namespace kestrune::tools::relay_standin
