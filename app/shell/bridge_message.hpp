#pragma once
// Reading one page message ({"kind":"invoke",...} or {"kind":"emit",...}) on
// the thread that received it, before the main loop acts on it. Page text is
// outside text: a lone UTF-16 surrogate (half of an emoji cut by the page)
// reads as U+FFFD. A message that is too large or cannot be read keeps what
// could be read of its start, so that a call whose id is known still gets
// its one answer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::app::shell {

// The most one message may hold: a 50 MiB file sent from a page as Base64
// is about 70 MB.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{96} << 20;
inline constexpr std::string_view kMessageTooLarge = "the message is larger than the 96 MiB one call may carry";
// Enough of a message's start for its kind, id, key and command.
inline constexpr std::size_t kMessageHeadBytes = 4096;

struct Call {
  std::string label;  // the calling window
  std::string command;
  core::json::Value args;
  // `args` written as JSON text off the main loop (application commands
  // read their arguments from text); empty when not written.
  std::string args_text;
};

// What was read of a message's start.
struct MessageHead {
  std::optional<std::string> kind;
  std::optional<std::uint64_t> id;
  std::optional<std::string> key;
  std::optional<std::string> cmd;
};

struct InvokeMessage {
  std::uint64_t id = 0;
  Call call;  // without its label
};

struct EmitMessage {
  std::string event;
  core::json::Value payload;
  std::optional<std::string> target;
};

struct ReadMessage {
  std::optional<std::string> key;
  std::variant<InvokeMessage, EmitMessage> body;
};

// A message that cannot be acted on.
struct UnreadMessage {
  MessageHead head;
  std::string reason;  // for the log
  std::string error;   // the answer's error text, for a call whose id was read
  // Answered when the id was read and nothing says it is not a call.
  bool answerable() const { return head.id && (!head.kind || *head.kind == "invoke"); }
};

using MessageRead = Result<ReadMessage, UnreadMessage>;

MessageRead read_page_message(std::string_view text);

// A message of more than kMaxMessageBytes, of which `start` is the beginning.
UnreadMessage oversized_message(std::string_view start);

}  // namespace kestrune::app::shell
