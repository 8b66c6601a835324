#pragma once
// The small HTTP endpoint on 127.0.0.1 that the browser comes back to after
// a single sign-on: one reader task per connection collects the request
// head, the sign-on run parses it and writes the one answer every
// connection gets. Written straight over TCP; keep-alive is never offered.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/result.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account::sso {

using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr std::size_t kReadChunk = 1024;
inline constexpr std::size_t kHeadLimit = 8192;
inline constexpr auto kReadLimit = 5s;
inline constexpr auto kWriteLimit = 5s;
inline constexpr std::size_t kRequestRoom = 8;
inline constexpr std::size_t kErrorTextScalars = 300;
inline constexpr std::string_view kCallbackPath = "/sso";

inline constexpr std::string_view kStatusOk = "200 OK";
inline constexpr std::string_view kStatusBadRequest = "400 Bad Request";
inline constexpr std::string_view kStatusNotFound = "404 Not Found";
inline constexpr std::string_view kNotFoundBody = "Not found";
inline constexpr std::string_view kWrongSignInText = "This sign-in is not the sign-in that Kestrune started.";
inline constexpr std::string_view kNoCodeText = "The sign-in gave no code.";
inline constexpr std::string_view kSuccessTitle = "You are signed in to Kestrune";
inline constexpr std::string_view kSuccessMessage = "You are signed in to Kestrune. You can close this window.";
inline constexpr std::string_view kFailureTitle = "The sign-in did not work";
inline constexpr std::string_view kFailureTail = " Go back to Kestrune and try again.";

// One accepted connection with its request head (none when it was missing).
struct Callback {
  tcp::socket socket;
  std::optional<std::string> head;
};
using CallbackSender = core::runtime::Sender<Callback>;
using CallbackReceiver = core::runtime::Receiver<Callback>;

// Bound to 127.0.0.1 and a port the system chooses, never another address.
Result<tcp::acceptor, std::error_code> open_listener(const core::runtime::Executor& ex);

// True once the buffer holds CR LF CR LF; false at the end of the stream, on
// a read error, or past kHeadLimit bytes without it.
core::runtime::Task<bool> read_head(tcp::socket& socket, std::string& buffer);

// One connection's reader task: the head within kReadLimit of its start,
// handed on with the connection, waiting for room; dropped when the run has gone.
core::runtime::Task<> read_request(tcp::socket socket, CallbackSender to_run, core::runtime::Clock& clock);

struct RequestLine {
  std::string method;
  std::string target;
  friend bool operator==(const RequestLine&, const RequestLine&) = default;
};
// The first line's method and target; none when it is not exactly three parts
// split at single spaces, a target starting with "/" and an "HTTP/" version.
std::optional<RequestLine> parse_request_line(std::string_view head);

struct NotOurs {
  friend bool operator==(const NotOurs&, const NotOurs&) = default;
};
struct WrongState {
  friend bool operator==(const WrongState&, const WrongState&) = default;
};
struct Failed {
  std::string text;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Code {
  std::string code;
  friend bool operator==(const Code&, const Code&) = default;
};
using CallbackOutcome = std::variant<NotOurs, WrongState, Failed, Code>;

CallbackOutcome parse_callback(std::string_view method, std::string_view target, std::string_view expected_state);

// The failure page for a text, the success page for none.
std::string result_page(std::optional<std::string_view> error);

// The answers the run picks from.
struct HttpAnswer {
  std::string_view status;
  std::string body;
};
HttpAnswer not_found_answer();
HttpAnswer wrong_sign_in_answer();
HttpAnswer failed_answer(std::string_view text);
HttpAnswer signed_in_answer();

// The header block of an answer (ending in the empty line).
std::string answer_head(std::string_view status, std::size_t body_bytes);

// Writes one answer within kWriteLimit, shuts the sending side and closes;
// never fails to its caller and logs nothing.
core::runtime::Task<> answer_http(tcp::socket socket, std::string_view status, std::string body,
                                  core::runtime::Clock& clock);

}  // namespace kestrune::app::account::sso
