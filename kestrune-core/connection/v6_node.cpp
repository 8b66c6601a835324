// The initiator's start of a v6 handshake for our connects.

#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::core::connection {

// Builds the initiator's first handshake state from the node's own key pair. An empty result means
// either that the node does not run v6 or that the start failed; only the failure is logged, so
// callers cannot tell them apart.
std::optional<noise::V6Start> Node::begin_v6_handshake(const std::optional<proto::PublicKey>& pinned,
                                                       const noise::PrologueContext& ctx, const proto::Salt& our_salt) {
  if (!is_v6()) return std::nullopt;
  const noise::V6Identity self{.secret_key = secret_key_, .public_key = public_key_};
  auto start = noise::start_v6_initiator(self, pinned, ctx, our_salt);
  if (!start) {
    log::warn(kNodeLogTarget, noise::kStartFailedWarning,
              {{"error", static_cast<int>(static_cast<std::uint8_t>(start.error()))}});
    return std::nullopt;
  }
  return std::move(start.value());
}

}  // namespace kestrune::core::connection
