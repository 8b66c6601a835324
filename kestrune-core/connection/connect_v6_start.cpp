// The initiator's start of a v6 handshake for our connects.

#include "kestrune-core/connection/connect.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::core::connection {

// Starts the initiator's side of a v6 handshake, returning the extension bytes that go out with
// the hello and the state with which on_answer later reads the answer. It returns nothing when the
// node is not v6 or the start fails.
std::optional<noise::V6Start> begin_v6_handshake(NodeCore& node, const std::optional<proto::PublicKey>& pinned,
                                                 const noise::PrologueContext& ctx, const proto::Salt& our_salt) {
  if (!node.is_v6()) return std::nullopt;
  const noise::V6Identity self{.secret_key = node.secret_key, .public_key = node.public_key()};
  auto start = noise::start_v6_initiator(self, pinned, ctx, our_salt);
  if (!start) {
    log::warn(kNodeLogTarget, noise::kStartFailedWarning,
              {{"error", static_cast<int>(static_cast<std::uint8_t>(start.error()))}});
    // Does not end the connect: the caller goes on with a hello that has no extension.
    return std::nullopt;
  }
  return std::move(start.value());
}

}  // namespace kestrune::core::connection
