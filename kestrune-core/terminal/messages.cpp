/*
 * Turns what a reliable stream wants sent into the matching session message, stamped with the
 * terminal's id.
 */
#include "kestrune-core/terminal/messages.hpp"

#include <utility>
#include <variant>

#include "common/overloaded.hpp"

namespace kestrune::core::terminal {

namespace wire = service::wire;

wire::DataMsg to_term_message(std::uint32_t id, forward::StreamOutput out) {
  // The visit has no catch-all, so a new kind of output fails to compile until it is mapped here.
  // Payloads are moved out of the by-value argument.
  return std::visit(overloaded{
                        [&](forward::output::Data& d) -> wire::DataMsg {
                          return wire::TermData{id, d.seq, std::move(d.data)};
                        },
                        [&](forward::output::Ack& a) -> wire::DataMsg {
                          return wire::TermAck{id, a.ack, std::move(a.sack), a.wnd};
                        },
                        [&](forward::output::Close& c) -> wire::DataMsg {
                          return wire::TermClose{id, c.seq, std::move(c.reason)};
                        },
                    },
                    out);
}

}  // namespace kestrune::core::terminal
