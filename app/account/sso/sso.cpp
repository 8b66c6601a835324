/*
 * Runs a single sign-on through the system browser. run opens a loopback listener, builds the
 * start address with a hashed verifier and a random state, opens the browser and waits in
 * wait_for_browser until a callback, a cancel or the deadline settles it; a code is exchanged for
 * the session answer, which finish_sign_in stores. One process-wide slot holds the cancel sender
 * of the latest run, so starting a new sign-on cancels the one before. discover asks the server
 * beforehand whether an address uses single sign-on, and the command handlers at the end wrap
 * these functions.
 */
#include "app/account/sso/sso.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <mutex>
#include <random>
#include <utility>
#include <variant>

#include "app/account/account.hpp"
#include "app/account/api/call.hpp"
#include "app/account/request.hpp"
#include "app/account/server.hpp"
#include "app/account/sign_in.hpp"
#include "app/account/sso/listener.hpp"
#include "common/base64.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/oneshot.hpp"
#include "kestrune-core/runtime/select.hpp"
#include "kestrune-core/text/text.hpp"
#include "kestrune-core/text/url.hpp"
#include "platform/open_address.hpp"
#include "platform/random.hpp"

namespace kestrune::app::account::sso {

namespace asio = boost::asio;
namespace json = core::json;
namespace log = core::log;
namespace rows = commands::rows;
namespace runtime = core::runtime;
using commands::Answer;
using commands::Reply;
using SignOnResult = Result<json::Value, AccountError>;

namespace {

struct CancelSignal {};

// The pending sign-on: its number and the sending half of its cancel.
struct PendingSlot {
  // Guards held; the slot is reached from run, cancel_pending and release_cancel.
  std::mutex mu;
  std::optional<std::pair<std::uint64_t, runtime::OneshotSender<CancelSignal>>> held;
};
PendingSlot& pending_sso() {
  static PendingSlot* slot = new PendingSlot();  // never destroyed: a late task may still reach it
  return *slot;
}
// Numbers tell one run's slot entry from the next, see release_cancel.
std::atomic<std::uint64_t> next_sso_id{1};

// The length counts random bytes, not characters: 32 bytes give 43 characters once the padding is
// gone. The raw bytes are overwritten before the buffer is freed.
std::string random_text(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  platform::os_random().fill(raw);
  std::string out = base64url(raw);
  std::fill(raw.begin(), raw.end(), 0);
  return out;
}

AccountError message_error(std::string text) { return AccountError::from_message(std::move(text)); }

// The events of the waiting loop.
struct Cancelled {};
struct DeadlinePassed {};
// The socket is meaningful only when ec is clear, so ec is tested first.
struct Accepted {
  boost::system::error_code ec;
  std::shared_ptr<tcp::socket> socket;
};
struct Received {
  std::optional<Callback> callback;
};
using WaitEvent = std::variant<Cancelled, DeadlinePassed, Accepted, Received>;

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Steps 9 to 11: the answer of the token exchange, or the error that ended the wait.
runtime::Task<SignOnResult> wait_for_browser(shell::AppHandle app, const std::string& base, tcp::acceptor& listener,
                                             runtime::OneshotReceiver<CancelSignal>& cancel, runtime::Clock& clock,
                                             const std::string& verifier, const std::string& state) {
  // Holds up to kRequestRoom (8) finished requests; further readers wait in send until the loop
  // takes one.
  auto [to_run, requests] = runtime::make_channel<Callback>(kRequestRoom);
  // Fixed once before the loop, so stray requests do not extend the wait.
  const runtime::MonoTime deadline = clock.now() + kSignOnLimit;
  std::random_device rd;
  // Setting the lowest bit keeps the number handed to Select from being zero. The sources added
  // below capture locals by reference, so sel is declared after the channel and the deadline and
  // is destroyed before them.
  runtime::Select<WaitEvent> sel(rd() | 1u);
  sel.add({.poll = {}, .wait = [&]() -> asio::awaitable<WaitEvent> {
             (void)co_await cancel.receive();
             co_return Cancelled{};
           }});
  sel.add({.poll = {}, .wait = [&]() -> asio::awaitable<WaitEvent> {
             co_await clock.sleep_until(deadline);
             co_return DeadlinePassed{};
           }});
  sel.add({.poll = {}, .wait = [&]() -> asio::awaitable<WaitEvent> {
             auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
             co_return Accepted{ec, std::make_shared<tcp::socket>(std::move(socket))};
           }});
  sel.add({.poll = {}, .wait = [&]() -> asio::awaitable<WaitEvent> {
             auto got = co_await requests.receive();
             co_return Received{std::move(got)};
           }});
  const auto ex = co_await asio::this_coro::executor;
  std::optional<SignOnResult> result;
  // Only a cancel, the deadline, a failed sign-in or a finished code exchange sets the result.
  // Accepted connections, unrelated requests and wrong states leave it empty, and the wait goes
  // on.
  while (!result) {
    auto [source, event] = co_await sel.next();
    (void)source;
    if (std::holds_alternative<Cancelled>(event)) {
      result = kestrune::err(cancelled_error());
    } else if (std::holds_alternative<DeadlinePassed>(event)) {
      result = kestrune::err(message_error(std::string(kTooLongText)));
    } else if (auto* accepted = std::get_if<Accepted>(&event)) {
      if (accepted->ec) continue;
      // Each connection is read in its own task, so a browser that connects and sends nothing does
      // not hold up the others. The task gets its own sender, and its request comes back as a
      // Received event.
      runtime::spawn(ex, read_request(std::move(*accepted->socket), to_run, clock), "sso callback reader");
    } else if (auto* received = std::get_if<Received>(&event)) {
      if (!received->callback) continue;
      Callback& cb = *received->callback;
      std::optional<RequestLine> line;
      if (cb.head) line = parse_request_line(*cb.head);
      // A missing head or a malformed first line is treated like a request for another path and
      // gets the 404 page.
      CallbackOutcome outcome = line ? parse_callback(line->method, line->target, state) : CallbackOutcome{NotOurs{}};
      if (std::holds_alternative<NotOurs>(outcome)) {
        HttpAnswer a = not_found_answer();
        co_await answer_http(std::move(cb.socket), a.status, std::move(a.body), clock);
      } else if (std::holds_alternative<WrongState>(outcome)) {
        // A callback with another state does not end the run; the right one can still arrive
        // before the deadline.
        HttpAnswer a = wrong_sign_in_answer();
        co_await answer_http(std::move(cb.socket), a.status, std::move(a.body), clock);
      } else if (auto* failed = std::get_if<Failed>(&outcome)) {
        HttpAnswer a = failed_answer(failed->text);
        co_await answer_http(std::move(cb.socket), a.status, std::move(a.body), clock);
        // The window comes forward here because run does so itself only on success.
        focus_main_window(app);
        result = kestrune::err(message_error(std::string(kDidNotWorkPrefix) + failed->text));
      } else {
        // Once a code is here the sign-on runs to its end: no cancel, no deadline.
        json::Value body = json::Value::object();
        // The server gets the verifier here for the first time; the start address carried only its
        // hash, which lets the server match this exchange with the sign-on that began it.
        body.set("code", std::move(std::get<Code>(outcome).code));
        body.set("code_verifier", verifier);
        std::optional<std::string> no_token;
        std::optional<json::Value> sent(std::move(body));
        // The browser's connection stays open in cb during the exchange, so the page it finally
        // gets tells the real outcome rather than just that a code arrived.
        auto answer = co_await api::call(client_slot(app), "POST", base, std::string(kTokenPath),
                                         std::move(no_token), std::move(sent));
        if (answer) {
          HttpAnswer a = signed_in_answer();
          co_await answer_http(std::move(cb.socket), a.status, std::move(a.body), clock);
          result = std::move(answer).value();
        } else {
          HttpAnswer a = failed_answer(api::error_text(answer.error()));
          co_await answer_http(std::move(cb.socket), a.status, std::move(a.body), clock);
          result = kestrune::err(account_error_from_response(answer.error()));
        }
      }
    }
  }
  // Queued connections go unanswered; readers still reading find the channel closed.
  requests.close();
  // Each callback taken out is destroyed at once, which closes its socket.
  while (requests.try_receive()) {
  }
  // The loop ends only with a result, so the optional is engaged here.
  co_return std::move(*result);
}

}  // namespace

// Turns standard base64 into the URL form without padding: the bytes FB FF encode as "+/8=" and
// come out as "-_8".
std::string base64url(std::span<const std::uint8_t> bytes) {
  std::string text = to_base64(ByteView(bytes.data(), bytes.size()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

std::string new_verifier() { return random_text(kVerifierBytes); }
std::string new_state() { return random_text(kStateBytes); }

// Hashes the verifier's text as it is later sent, not the random bytes behind it. The 32-byte
// digest becomes 43 characters.
std::string challenge_of(std::string_view verifier) {
  const auto digest =
      core::crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size()));
  return base64url(digest);
}

// Gives none when the base does not parse as an address. Trailing slashes are dropped before
// kStartPath is appended.
std::optional<std::string> start_address(std::string_view base, std::string_view email, std::string_view redirect,
                                         std::string_view challenge, std::string_view state) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  auto url = core::text::parse_url(std::string(base) + std::string(kStartPath));
  if (!url) return {};
  core::text::append_query_pairs(*url, {{"client", "app"},
                                        {"email", std::string(email)},
                                        {"redirect_uri", std::string(redirect)},
                                        {"code_challenge", std::string(challenge)},
                                        {"state", std::string(state)}});
  return url->serialize();
}

// Asks the server how an email signs in and returns its JSON unchanged. No token is sent, since
// this runs before any session exists.
runtime::Task<Result<json::Value, AccountError>> discover(shell::AppHandle app, std::string server,
                                                          std::string email) {
  const std::string base = server_base(server, state(app).env());
  json::Value body = json::Value::object();
  body.set("email", std::string(core::text::trim(email)));
  std::optional<std::string> no_token;
  std::optional<json::Value> sent(std::move(body));
  auto answer = co_await api::call(client_slot(app), "POST", base, std::string(kDiscoverPath), std::move(no_token),
                                   std::move(sent));
  if (answer) co_return std::move(answer).value();
  // A 404 is turned into an ordinary answer that says single sign-on is neither offered nor
  // required, so the caller need not treat it as a failure. Other errors are passed on.
  if (const auto* s = std::get_if<api::Status>(&answer.error()); s && s->status == 404) {
    json::Value none = json::Value::object();
    none.set("sso", false);
    none.set("required", false);
    none.set("org", json::Value());
    co_return none;
  }
  co_return kestrune::err(account_error_from_response(answer.error()));
}

// Carries one sign-on from start to stored session. Until the slot is claimed, an error return
// leaves an earlier pending sign-on untouched; after that, each way out releases the slot under
// this run's number.
runtime::Task<Result<AccountStatus, AccountError>> run(shell::AppHandle app, std::string server, std::string email,
                                                       RunOptions options) {
  // A null clock in the options means the system clock; the same clock drives the deadline and the
  // read and write limits.
  runtime::Clock& clock = options.clock ? *options.clock : runtime::system_clock();
  // 1.
  const std::string base = server_base(server, state(app).env());
  const std::string trimmed_email(core::text::trim(email));
  // 2.
  const auto ex = co_await asio::this_coro::executor;
  // Opened first because the port is part of the redirect address. It is already listening when
  // the browser starts, so an early callback waits in the backlog until the loop accepts it.
  auto opened = open_listener(ex);
  if (!opened) co_return kestrune::err(message_error(std::string(kCannotStartPrefix) + opened.error().message() + ")."));
  tcp::acceptor listener = std::move(opened).value();
  boost::system::error_code ec;
  const auto local = listener.local_endpoint(ec);
  if (ec) co_return kestrune::err(message_error(std::string(kCannotStartPrefix) + ec.message() + ")."));
  const std::uint16_t port = local.port();
  // 3.
  const std::string verifier = new_verifier();
  // Fresh for each run: parse_callback accepts only a callback that brings this value back, so a
  // page left over from an earlier sign-on gets the wrong-state answer.
  const std::string state_value = new_state();
  // 4.
  const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + std::string(kCallbackPath);
  auto address = start_address(base, trimmed_email, redirect, challenge_of(verifier), state_value);
  if (!address) co_return kestrune::err(message_error(std::string(kBadServerText)));
  // 5.
  const std::uint64_t number = next_sso_id.fetch_add(1);
  auto [cancel_tx, cancel_rx] = runtime::make_oneshot<CancelSignal>();
  {
    PendingSlot& slot = pending_sso();
    std::scoped_lock lock(slot.mu);
    // Cancels the earlier run and replaces its entry under one lock, so no cancel_pending call can
    // fall in between and find the wrong sender.
    if (slot.held) slot.held->second.send(CancelSignal{});
    slot.held.emplace(number, std::move(cancel_tx));
  }
  // 6.
  if (auto shown = open_browser(*address); !shown) {
    // No browser will come back, so the slot and the port are given up before the error is
    // returned.
    release_cancel(number);
    listener.close(ec);
    co_return kestrune::err(message_error(std::string(kCannotOpenPrefix) + shown.error() + ")."));
  }
  // 7.
  log::info(kTarget, kWaitsLog, {{"port", port}});
  // 8 to 11.
  SignOnResult result = co_await wait_for_browser(app, base, listener, cancel_rx, clock, verifier, state_value);
  // 12.
  listener.close(ec);
  release_cancel(number);
  // 13.
  if (!result) {
    log::info(kTarget, kDidNotFinishLog, {{"error", result.error().detail}});
    co_return kestrune::err(std::move(result).error());
  }
  // 14.
  focus_main_window(app);
  // Passes on the same base the code was exchanged with, so the session is stored for the server
  // that issued it.
  co_return co_await finish_sign_in(app, base, std::move(result).value());
}

#pragma GCC diagnostic pop

// Does nothing when no sign-on is pending. A run that has already received its code no longer
// looks at the signal and finishes normally.
void cancel_pending() {
  PendingSlot& slot = pending_sso();
  std::scoped_lock lock(slot.mu);
  if (!slot.held) return;
  slot.held->second.send(CancelSignal{});
  slot.held.reset();
}

// Clears the slot only if it still belongs to this run. Say run 1 waits and run 2 starts: run 2
// cancels run 1 and stores number 2; when run 1 wakes and releases number 1, the numbers differ
// and run 2 stays cancellable.
void release_cancel(std::uint64_t number) {
  PendingSlot& slot = pending_sso();
  std::scoped_lock lock(slot.mu);
  if (slot.held && slot.held->first == number) slot.held.reset();
}

// Reads the counter without taking a number, so another run may claim it right after.
std::uint64_t next_sign_on_number() { return next_sso_id.load(); }

// Sets its own error code beside the text, so a cancel can be told apart from the plain message
// errors.
AccountError cancelled_error() {
  AccountError e = AccountError::from_message(std::string(kCancelledText));
  e.error = std::string(kCancelledCode);
  return e;
}

Result<void, std::string> open_browser(const std::string& address) { return platform::open_address(address); }

// Does nothing without a shell. The closure holds its own copy of the shell pointer and looks the
// window up when it runs, so a window that is gone by then is simply skipped.
void focus_main_window(const shell::AppHandle& app) {
  if (!app.shell) return;
  app.shell->run_on_main([shell = app.shell] {
    auto w = shell->window(std::string(kMainLabel));
    if (!w) return;
    (void)w->unminimize();
    (void)w->show();
    (void)w->set_focus();
  });
}

namespace {

runtime::Task<Answer<rows::account_sso_discover>> discover_answer(shell::AppHandle app, std::string server,
                                                                  std::string email) {
  auto r = co_await discover(std::move(app), std::move(server), std::move(email));
  if (!r) co_return kestrune::err(std::move(r).error());
  // The JSON is passed on as text, so fields this code does not know still reach the caller.
  co_return Reply{r.value().to_text()};
}

runtime::Task<Answer<rows::account_sso_login>> login_answer(shell::AppHandle app, std::string server,
                                                            std::string email) {
  auto r = co_await run(std::move(app), std::move(server), std::move(email));
  if (!r) co_return kestrune::err(std::move(r).error());
  co_return Reply::of(r.value());
}

// Replies null whether or not a sign-on was pending.
runtime::Task<Answer<rows::account_sso_cancel>> cancel_answer() {
  cancel_pending();
  co_return Reply::null();
}

}  // namespace

// The handlers keep their own copy of app. The login command is also handed an AppHandle by the
// registry, but it goes unused in favour of the captured one.
void register_sso_commands(commands::Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::account_sso_discover>([app](std::string server, std::string email) {
    return discover_answer(app, std::move(server), std::move(email));
  });
  registry.set<rows::account_sso_login>([app](commands::AppHandle, std::string server, std::string email) {
    return login_answer(app, std::move(server), std::move(email));
  });
  registry.set<rows::account_sso_cancel>([] { return cancel_answer(); });
}

}  // namespace kestrune::app::account::sso
