#pragma once
// Which reply answers which request, by the state of the worker connection:
// fresh until the first capture start or input request, then a capture or an
// input connection for the rest of its life. The table is data; the worker
// and the application's test client both follow it.

#include <cstdint>

#include "kestrune-desktop-helper/request.hpp"

namespace kestrune::desktop_helper {

enum class ConnectionMode : std::uint8_t { Fresh, Capture, Input };

enum class Answer : std::uint8_t {
  StartOutcome,  // Ok when the capture started, Err with the failure's text when not
  Ok,
  StateOrOk,     // State when this connection's capture start succeeded, else Ok
  None,          // carried out without a reply
  End,           // the connection ends without a reply
};

struct ReplyRule {
  Answer answer = Answer::End;
  ConnectionMode next = ConnectionMode::Fresh;  // the state afterwards
  friend bool operator==(const ReplyRule&, const ReplyRule&) = default;
};

// For a request that has passed Request::is_valid; one that has not ends the
// connection like any unreadable frame.
ReplyRule reply_rule(ConnectionMode mode, const Request& request);

// Whether a reply frame follows.
constexpr bool is_answered(Answer a) { return a == Answer::StartOutcome || a == Answer::Ok || a == Answer::StateOrOk; }

}  // namespace kestrune::desktop_helper
