#include "kestrune-desktop-helper/reply_table.hpp"

#include <array>

namespace kestrune::desktop_helper {
namespace {

using M = ConnectionMode;
using A = Answer;

// One row per request variant, one column per state (fresh, capture, input).
using Row = std::array<ReplyRule, 3>;

constexpr Row kEnds = {{{A::End, M::Fresh}, {A::End, M::Capture}, {A::End, M::Input}}};
constexpr Row kStart = {{{A::StartOutcome, M::Capture}, {A::End, M::Capture}, {A::End, M::Input}}};
constexpr Row kControl = {{{A::End, M::Fresh}, {A::Ok, M::Capture}, {A::End, M::Input}}};
constexpr Row kState = {{{A::StateOrOk, M::Fresh}, {A::StateOrOk, M::Capture}, {A::StateOrOk, M::Input}}};
constexpr Row kInput = {{{A::None, M::Input}, {A::End, M::Capture}, {A::None, M::Input}}};

constexpr std::array<Row, std::variant_size_v<Request::Variant>> kReplyTable = {
    kStart,    // capture_start
    kControl,  // set_bitrate
    kControl,  // switch_output
    kControl,  // request_idr
    kState,    // state
    kInput,    // set_monitor
    kInput,    // pointer
    kInput,    // pointer_relative
    kInput,    // button
    kInput,    // scroll
    kInput,    // key
    kInput,    // char
    kInput,    // flush_held
    kEnds,     // machine_info
    kEnds,     // machine_lease
    kEnds,     // machine_enroll
    kEnds,     // machine_host
    kEnds,     // tunnel_targets
    kEnds,     // machine_unenroll
    kEnds,     // privacy_lock
    kEnds,     // agent_hello
    kEnds,     // capture_stop
};

}  // namespace

ReplyRule reply_rule(ConnectionMode mode, const Request& request) {
  return kReplyTable[request.value.index()][static_cast<std::size_t>(mode)];
}

}  // namespace kestrune::desktop_helper
