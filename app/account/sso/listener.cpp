/*
 * Serves the browser's return from a single sign-on over a loopback socket. A reader task runs
 * read_head under a time limit and sends the connection with its head through a channel; the
 * receiver passes the head to parse_request_line and parse_callback, picks an HttpAnswer and hands
 * the socket to answer_http, which closes it. Socket ownership moves along that path, so a
 * connection has one owner at a time.
 */
#include "app/account/sso/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <utility>

#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/text/text.hpp"
#include "kestrune-core/text/url.hpp"

namespace kestrune::app::account::sso {

namespace asio = boost::asio;
namespace runtime = core::runtime;

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

// Works character by character in one pass, so the "&" of an entity it has just written is not
// escaped again: "a<b" becomes "a&lt;b".
std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Inserts both arguments as they are. message_html must already be HTML, so text from outside goes
// through html_escaped first, as result_page does.
std::string page(std::string_view title, std::string_view message_html) {
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width\">\n<title>";
  out += title;
  out += "</title>\n</head>\n";
  out += "<body style=\"font-family:system-ui,sans-serif;margin:15vh auto;max-width:32em;padding:0 1em\">\n";
  out += "<h1 style=\"font-size:1.3em\">";
  out += title;
  out += "</h1>\n<p>";
  out += message_html;
  out += "</p>\n</body>\n</html>\n";
  return out;
}

// Writes the answer and shuts the sending side; the caller bounds the time.
runtime::Task<> write_answer(tcp::socket& socket, const std::string& head, const std::string& body) {
  // The buffers only point into head and body, so both strings must outlive the write; answer_http
  // keeps them in its own frame.
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(socket, pieces, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// Port 0 lets the system pick a free port, which the caller reads back from the acceptor's local
// endpoint.
Result<tcp::acceptor, std::error_code> open_listener(const runtime::Executor& ex) {
  tcp::acceptor acceptor(ex);
  const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  boost::system::error_code ec;
  if (acceptor.open(at.protocol(), ec); ec) return kestrune::err(std::error_code(ec));
  if (acceptor.bind(at, ec); ec) return kestrune::err(std::error_code(ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return kestrune::err(std::error_code(ec));
  return acceptor;
}

// The limit is tested after the search, so a head completed by the chunk that crosses kHeadLimit
// still counts, and the buffer can reach 8192 + 1024 bytes. Bytes that arrive after the blank line
// stay in the buffer too.
runtime::Task<bool> read_head(tcp::socket& socket, std::string& buffer) {
  std::array<char, kReadChunk> chunk{};
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return false;
    // Only the new bytes and the three before them can complete the blank line.
    const std::size_t from = buffer.size() < 3 ? 0 : buffer.size() - 3;
    buffer.append(chunk.data(), n);
    if (buffer.find(kBlankLine, from) != std::string::npos) co_return true;
    if (buffer.size() > kHeadLimit) co_return false;
  }
}

// A timeout, a failed read and a head that is not valid UTF-8 all end as a callback without a
// head. It is still sent, so the receiver can answer that connection as well.
runtime::Task<> read_request(tcp::socket socket, CallbackSender to_run, runtime::Clock& clock) {
  std::string buffer;
  buffer.reserve(kReadChunk);
  auto reading = read_head(socket, buffer);
  std::optional<bool> complete = co_await runtime::with_timeout(clock, kReadLimit, std::move(reading));
  std::optional<std::string> head;
  if (complete && *complete && core::text::is_valid_utf8(buffer)) head = std::move(buffer);
  Callback entry{std::move(socket), std::move(head)};
  // A closed channel drops the entry and with it the connection.
  (void)co_await to_run.send(std::move(entry));
}

// "GET /sso?code=a HTTP/1.1" gives three parts. A doubled space yields an empty part and so a
// fourth, which the count test at the top of the loop refuses before it could write past the
// array.
std::optional<RequestLine> parse_request_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  while (true) {
    const std::size_t space = line.find(' ');
    if (count == parts.size()) return {};
    parts[count++] = line.substr(0, space);
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  if (count != 3) return {};
  const auto [method, target, version] = parts;
  if (method.empty() || target.empty() || target.front() != '/') return {};
  if (version.size() < 5 || !version.starts_with("HTTP/")) return {};
  return RequestLine{std::string(method), std::string(target)};
}

// The checks run from the outside in: method and path, then the state, then the error or code. An
// error without the expected state is therefore WrongState, not Failed, and its text is not shown.
CallbackOutcome parse_callback(std::string_view method, std::string_view target, std::string_view expected_state) {
  if (method != "GET") return NotOurs{};
  // The request target is only a path with a query, so a fixed origin is put in front to make it a
  // full address for parse_url.
  auto url = core::text::parse_url("http://127.0.0.1" + std::string(target));
  if (!url || url->path != kCallbackPath) return NotOurs{};
  std::optional<std::string> code, state, error, description;
  // When a key is repeated, its last value wins.
  for (auto& [key, value] : core::text::form_decode(url->query.value_or(""))) {
    if (key == "code") code = std::move(value);
    else if (key == "state") state = std::move(value);
    else if (key == "error") error = std::move(value);
    else if (key == "error_description") description = std::move(value);
  }
  if (!state || *state != expected_state) return WrongState{};
  if (error) {
    // A description that is missing or blank gives way to the short error value.
    const std::string& text = description && !core::text::trim(*description).empty() ? *description : *error;
    return Failed{std::string(core::text::cut_scalars(text, kErrorTextScalars))};
  }
  // An empty code counts as no code and ends in Failed.
  if (code && !code->empty()) return Code{std::move(*code)};
  return Failed{std::string(kNoCodeText)};
}

std::string result_page(std::optional<std::string_view> error) {
  if (!error) return page(kSuccessTitle, kSuccessMessage);
  // Only the error text needs escaping; the tail is a constant of this program.
  return page(kFailureTitle, html_escaped(*error) + std::string(kFailureTail));
}

HttpAnswer not_found_answer() { return {kStatusNotFound, std::string(kNotFoundBody)}; }
HttpAnswer wrong_sign_in_answer() { return {kStatusBadRequest, result_page(kWrongSignInText)}; }
// Sent with status 200 although the sign-in failed: the page itself carries the failure.
HttpAnswer failed_answer(std::string_view text) { return {kStatusOk, result_page(text)}; }
HttpAnswer signed_in_answer() { return {kStatusOk, result_page(std::nullopt)}; }

// body_bytes is the size in bytes, not in characters, as Content-Length requires.
std::string answer_head(std::string_view status, std::size_t body_bytes) {
  std::string head = "HTTP/1.1 ";
  head += status;
  head += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  head += std::to_string(body_bytes);
  head += "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
  return head;
}

// The head and body live in this frame until the write has ended or timed out. The outcome is
// ignored and the socket is closed in either case.
runtime::Task<> answer_http(tcp::socket socket, std::string_view status, std::string body, runtime::Clock& clock) {
  const std::string head = answer_head(status, body.size());
  auto writing = write_answer(socket, head, body);
  (void)co_await runtime::with_timeout(clock, kWriteLimit, std::move(writing));
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace kestrune::app::account::sso
