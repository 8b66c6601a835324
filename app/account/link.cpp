/*
 * Keeps a WebSocket to the account server open, round after round. Each round of run registers the
 * device or pushes the guest consent, connects, and gives the socket to serve, which runs a
 * reader, a writer and two watches around one Conn until the first ending. Frames pass from
 * read_loop to handle_frame, which updates the account, calls a hook or queues a command; the
 * command task holds the sending end of the queue that write_loop empties. The outcome decides
 * whether run leaves or waits and tries again.
 */
#include "app/account/link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <cstdio>
#include <variant>

#include "app/account/account.hpp"
#include "app/account/agent_result.hpp"
#include "app/account/api/call.hpp"
#include "app/account/api/client.hpp"
#include "app/account/device_registration.hpp"
#include "app/account/guest_agent.hpp"
#include "app/account/link_backoff.hpp"
#include "app/account/link_handshake.hpp"
#include "app/account/request.hpp"
#include "app/account/sign_out.hpp"
#include "app/account/user.hpp"
#include "app/host/session_tasks.hpp"
#include "app/netwatch/netwatch.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/interval.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "kestrune-core/runtime/race.hpp"
#include "platform/random.hpp"

// GCC 12 misreads the sized delete of coroutine frames made in lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::app::account::link {

namespace json = core::json;
namespace log = core::log;
namespace asio = boost::asio;
using core::runtime::Task;

namespace {

// What the link takes from outside. The pointers own nothing, so their targets must live as long
// as the link uses them.
struct Parts {
  core::runtime::Clock* clock;
  const platform::Clock* wall;
  platform::RandomSource* random;
  netwatch::Watcher* watcher;
  CommandTask command_task;
};

// Each part falls back on its own: settings that give only a clock still get the system's
// randomness and the process's network watcher.
Parts parts_of(const shell::AppHandle& app) {
  std::shared_ptr<LinkSettings> s;
  if (app.states) s = app.states->try_get<LinkSettings>();
  Parts p{};
  p.clock = s && s->clock ? s->clock : &core::runtime::system_clock();
  // Must follow p.clock, its own fallback: a clock given in the settings then serves for wall time
  // too.
  p.wall = s && s->wall ? s->wall : p.clock;
  p.random = s && s->random ? s->random : &platform::os_random();
  p.watcher = s && s->watcher ? s->watcher : &netwatch::process_watcher();
  if (s && s->command_task) {
    p.command_task = s->command_task;
  } else {
    p.command_task = [](shell::AppHandle a, CommandReceiver rx, TextSender tx) {
      return account_agent::answer_commands_unavailable(std::move(a), std::move(rx), std::move(tx));
    };
  }
  return p;
}

LinkOutcome failed(std::string text) { return LinkOutcome{OutcomeKind::Failed, std::move(text)}; }

// The static null lets a missing key be returned by reference. A member that was found lives only
// as long as its frame.
const json::Value& member_or_null(const json::Value& frame, std::string_view key) {
  static const json::Value null_value;
  const json::Value* v = frame.find(key);
  return v ? *v : null_value;
}

// Works on a copy of the hooks, so the one being called stays alive even if the account's set is
// replaced meanwhile. An unset hook is skipped.
void call_hook(const shell::AppHandle& app, std::function<void(const shell::AppHandle&)> Hooks::*entry) {
  const Hooks hooks = state(app).hooks();
  if (hooks.*entry) (hooks.*entry)(app);
}

void call_frame_hook(const shell::AppHandle& app,
                     std::function<void(const shell::AppHandle&, const json::Value&)> Hooks::*entry,
                     const json::Value& frame) {
  const Hooks hooks = state(app).hooks();
  if (hooks.*entry) (hooks.*entry)(app, frame);
}

}  // namespace

// 1500 ms splits into 1 and 500000000, printed as ".500000000" and cut to ".5", so the text is
// "1.5s". Without the test for zero nanoseconds, 2 s would come out as "2.s".
std::string duration_text(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = (d - whole).count();
  std::string out = std::to_string(whole.count());
  if (nanos != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "s";
}

void handle_frame(const shell::AppHandle& app, std::string_view text, FrameContext context) {
  auto parsed = json::Value::parse(text);
  if (!parsed) {
    log::warn_outside(kTarget, kNotJsonLog);
    return;
  }
  const json::Value& frame = parsed.value();
  const json::Value* type_member = frame.find("type");
  // A missing type, or one that is not a string, becomes empty text and ends in the unknown
  // branch.
  const std::string type = type_member && type_member->is_string() ? *type_member->if_string() : std::string();
  Account& account = state(app);

  if (type == "welcome") {
    // serve reports an ending after this point as Closed, which resets the back-off; before it,
    // the connection counts as Failed.
    context.welcomed = true;
    log::info(kTarget, kOnlineLog);
    set_link_online(app, LinkState::Online);
    const json::Value welcomed = member_or_null(frame, "device");
    account.apply_device_record(app, welcomed);
    // The welcome holds the record as the server had it when the link
    // opened, which can be before a registration sent just then was stored:
    // a record behind this device's relay id is sent again.
    if (!account.is_guest()) {
      const auto known = account.with([](Account::Fields& f) { return f.relay_id; });
      const json::Value* told = welcomed.find("relay_id");
      // With "a" known here, a record that holds "b", no relay id or a non-string one is behind.
      // With nothing known here it never is, and a welcome without a device object sends nothing
      // either.
      const bool behind = known && !(told && told->is_string() && *told->if_string() == *known);
      if (behind && welcomed.is_object()) {
        if (auto h = account.hooks(); h.register_device) h.register_device(app, true);
      }
    }
    if (const json::Value* guest = frame.find("guest")) guest_agent::store_guest_record(app, *guest);
    // The vault sync runs for a guest as well; the two calls after it need an account.
    call_hook(app, &Hooks::vault_sync);
    if (!account.is_guest()) call_hook(app, &Hooks::alerts_fetch_missed);
    if (!account.is_guest()) call_hook(app, &Hooks::tunnels_sync);
  } else if (type == "device") {
    account.apply_device_record(app, member_or_null(frame, "device"));
  } else if (type == "guest") {
    guest_agent::store_guest_record(app, member_or_null(frame, "guest"));
  } else if (type == "alert") {
    call_frame_hook(app, &Hooks::alert_frame, frame);
  } else if (type == "wake") {
    call_frame_hook(app, &Hooks::wake_from_link, frame);
  } else if (type == "tunnels_changed") {
    call_hook(app, &Hooks::tunnels_sync);
  } else if (type == "data_changed") {
    const json::Value& key = member_or_null(frame, "key");
    const std::string* key_text = key.if_string();
    // Only these two keys concern the vault. The event below goes out for any key, these included,
    // with null for a missing key or version.
    if (key_text && (*key_text == "vault_items" || *key_text == "vault_key")) call_hook(app, &Hooks::vault_sync);
    json::Value payload = json::Value::object();
    payload.set("key", key);
    payload.set("version", member_or_null(frame, "version"));
    emit(app, kDataChangedEvent, payload);
  } else if (type == "command") {
    account_agent::AgentCommand command = account_agent::parse_command(frame);
    // Kept before the command is moved into the queue, because a refusal has to name it.
    std::string id = command.id;
    const auto offered = context.commands.try_send(std::move(command));
    if (offered != core::runtime::TrySend::Full) return;  // taken, or the agent task has ended
    // This runs inside the read loop, so it must not wait for room: a slow writer would then hold
    // up the reading of frames.
    const auto replied = context.outgoing.try_send(account_agent::busy_result_text(id));
    // With the outgoing queue full too, the command goes unanswered. The warning is given once per
    // connection, not for each drop.
    if (replied == core::runtime::TrySend::Full && !context.busy_drop_logged) {
      context.busy_drop_logged = true;
      log::warn(kTarget, kBusyDroppedLog, {{"id", id}});
    }
  } else {
    log::debug(kTarget, kUnknownFrameLog, {{"kind", type}});
  }
}

SocketError upgrade_error(std::string_view text) { return SocketError{std::string(text), std::nullopt}; }

Task<Result<std::shared_ptr<api::WebSocket>, SocketError>> open_socket(shell::AppHandle app, std::string base,
                                                                       std::string credential, std::string path) {
  const Parts parts = parts_of(app);
  auto client = client_slot(app).get();
  if (!client)
    co_return kestrune::err(SocketError{api::error_text(api::Transport{client.error()}), std::nullopt});
  auto url = api::request_url(base, path);
  if (!url) co_return kestrune::err(SocketError{std::move(url).error(), std::nullopt});
  api::UpgradeRequest request;
  request.url = std::move(url).value();
  request.authorization = "Bearer " + credential;
  request.key = websocket_key(*parts.random);
  // The check gets its own copy of the key, since the request is moved into the client before the
  // answer comes. The reply's accept value has to match the key sent in this very request.
  request.accept_ok = [key = request.key](const std::optional<std::string_view>& accept) {
    return accept_matches(accept, key);
  };
  auto opened = co_await client.value()->open_websocket(std::move(request));
  if (opened) co_return std::shared_ptr<api::WebSocket>(std::move(opened).value());
  const api::UpgradeFailure& f = opened.error();
  using Kind = api::UpgradeFailure::Kind;
  switch (f.kind) {
    case Kind::TimedOut:
      co_return kestrune::err(SocketError{"the request of " + path + " timed out", std::nullopt});
    // The one case that passes a status on; connect needs it to tell a refused credential from
    // other failures.
    case Kind::Status:
      co_return kestrune::err(SocketError{
          "the server answered " + std::to_string(f.status) + " to the request of " + path, f.status});
    case Kind::BadAccept:
      co_return kestrune::err(SocketError{std::string(kBadAcceptText), std::nullopt});
    case Kind::TakeOver:
      co_return kestrune::err(upgrade_error(f.text));
    case Kind::Transport:
      break;
  }
  co_return kestrune::err(SocketError{f.text, std::nullopt});
}

Task<Connected> connect(shell::AppHandle app, std::string base, std::string credential) {
  auto opened = co_await open_socket(std::move(app), std::move(base), std::move(credential), std::string(kLinkPath));
  // run looks at the socket first and uses the failure only when there is none. A refusal carries
  // no text, because run logs it with a line of its own.
  Connected c;
  if (opened) {
    c.socket = std::move(opened).value();
  } else if (opened.error().status == kUnauthorized) {
    c.failure = LinkOutcome{OutcomeKind::Refused, {}};
  } else {
    c.failure = failed(std::move(opened.error().text));
  }
  co_return c;
}

namespace {

// One open connection, shared by its reader, writer, silence watch and
// network watch, all on the socket's strand.
struct Conn {
  Conn(shell::AppHandle a, std::shared_ptr<api::WebSocket> s, core::runtime::Clock& c) : app(std::move(a)), ws(std::move(s)), clock(c) {}
  shell::AppHandle app;
  std::shared_ptr<api::WebSocket> ws;
  core::runtime::Clock& clock;
  // When the server was last heard from. The reader and the control handler move it forward, and
  // the silence watch measures from it.
  core::runtime::MonoTime last{};
  // Holds why the connection ended, and doubles as the stop flag that the reader, the writer and
  // the silence watch test after a wait.
  std::optional<std::string> end;
  core::runtime::Notify ended;
  CommandSender commands;
  TextSender outgoing;
  bool welcomed = false;
  bool busy_drop_logged = false;

  // The first ending wins; the socket closes so a pending read ends too.
  void finish(std::string text) {
    if (end) return;
    end = std::move(text);
    // Comes after end is set: the read that this close breaks off then finds the flag and leaves
    // without reporting an ending of its own.
    ws->close();
    ended.notify_one();
  }
};

Task<void> read_loop(std::shared_ptr<Conn> c) {
  for (;;) {
    api::WebSocket::ReadResult r = co_await c->ws->read();
    if (c->end) co_return;
    switch (r.kind) {
      case api::WebSocket::ReadKind::Text: {
        c->last = c->clock.now();
        handle_frame(c->app, r.data, FrameContext{c->commands, c->outgoing, c->welcomed, c->busy_drop_logged});
        break;
      }
      // The content is ignored, but the frame still shows that the server is there.
      case api::WebSocket::ReadKind::Binary:
        c->last = c->clock.now();
        break;
      case api::WebSocket::ReadKind::Closed:
        c->finish(std::string(kServerClosedText));
        co_return;
      case api::WebSocket::ReadKind::Error:
        c->finish(std::move(r.data));
        co_return;
    }
  }
}

// The read's deadline moves with every frame, a ping or pong included.
Task<void> silence_watch(std::shared_ptr<Conn> c) {
  for (;;) {
    // Were the limit 30 s and the last frame at 100, the sleep would run to 130. A frame at 120
    // makes the check 130 >= 150 fail, and the next sleep runs to 150. So the timer need not be
    // touched for each frame.
    const auto deadline = c->last + kSilenceLimit;
    co_await c->clock.sleep_until(deadline);
    if (c->end) co_return;
    if (c->clock.now() >= c->last + kSilenceLimit) {
      c->finish("no frame from the server for " + std::to_string(kSilenceLimit.count()) + " s");
      co_return;
    }
  }
}

Task<void> write_loop(std::shared_ptr<Conn> c, core::runtime::Receiver<std::string> queue) {
  core::runtime::Interval ping(c->clock, kPingPeriod);
  co_await ping.tick();  // the immediate first tick: the first ping goes 10 s after the opening
  for (;;) {
    // Both waits are made anew in each round, as the race takes them over. Texts and pings leave
    // from this one loop, so each is finished before the next begins.
    auto receiving = queue.receive();
    auto ticking = ping.tick();
    std::variant<std::optional<std::string>, std::monostate> next =
        co_await core::runtime::race(std::move(receiving), std::move(ticking));
    if (c->end) co_return;
    std::optional<std::string> error;
    if (next.index() == 0) {
      std::optional<std::string> text = std::move(std::get<0>(next));
      // No text means that the queue has ended, which is no fault of the connection, so finish is
      // not called.
      if (!text) co_return;
      error = co_await c->ws->write_text(std::move(*text));
    } else {
      error = co_await c->ws->ping();
    }
    if (c->end) co_return;
    if (error) {
      c->finish(std::move(*error));
      co_return;
    }
  }
}

Task<void> network_watch(std::shared_ptr<Conn> c, netwatch::Subscription sub) {
  // One change is enough. The socket may belong to a network that is gone, and otherwise only a
  // failed write or read or the silence limit would show it.
  co_await sub.next_change();
  c->finish(std::string(kNetworkChangedText));
}

}  // namespace

Task<LinkOutcome> serve(shell::AppHandle app, std::shared_ptr<api::WebSocket> socket) {
  const Parts parts = parts_of(app);
  const auto ex = socket->executor();
  auto [out_tx, out_rx] = core::runtime::make_channel<std::string>(kOutgoingCapacity);
  auto [cmd_tx, cmd_rx] = core::runtime::make_channel<account_agent::AgentCommand>(kCommandCapacity);
  auto c = std::make_shared<Conn>(app, socket, *parts.clock);
  c->commands = cmd_tx;
  c->outgoing = out_tx;

  // Every way out, the link task's abort included, stops the connection's tasks.
  host::TaskHandle commands = host::TaskHandle::spawn(ex, parts.command_task(app, std::move(cmd_rx), out_tx), "agent commands");
  netwatch::Subscription sub = parts.watcher->subscribe();
  // Set before the silence watch starts, which would otherwise measure from the default time and
  // could end the connection at once.
  c->last = parts.clock->now();
  // The Conn holds the socket and the socket holds this handler; a strong pointer here would close
  // the ring and keep both alive.
  c->ws->on_control([weak = std::weak_ptr<Conn>(c)] {
    if (auto conn = weak.lock()) conn->last = conn->clock.now();
  });
  host::TaskHandle writer = host::TaskHandle::spawn(ex, write_loop(c, std::move(out_rx)), "account link writer");
  host::TaskHandle silence = host::TaskHandle::spawn(ex, silence_watch(c), "account link silence");
  host::TaskHandle network = host::TaskHandle::spawn(ex, network_watch(c, std::move(sub)), "account link network");
  // Has no handle, because it is not aborted: closing the socket ends its pending read, and its
  // own pointer keeps the Conn alive until then.
  asio::co_spawn(ex, read_loop(c), asio::detached);

  struct Stop {
    std::shared_ptr<Conn> c;
    std::vector<host::TaskHandle> tasks;
    // A destructor cannot await, so it aborts the tasks and posts the rest. It also runs when
    // serve is dropped while still waiting for the ending.
    ~Stop() {
      for (auto& t : tasks) t.abort();
      // Keeps the Conn and its socket alive until the posted work has run, by which time this
      // object is gone.
      auto conn = c;
      // The socket and the queues go on the socket's strand.
      asio::post(conn->ws->executor(), [conn] {
        // True when serve was dropped before an ending, so the socket is still to be closed. After
        // an ordinary ending only the queues are left.
        if (!conn->end) conn->finish("the link stopped");
        conn->commands.close();
        conn->outgoing.close();
      });
    }
  };
  Stop stop{c, {commands, writer, silence, network}};
  co_await c->ended.notified();
  // The connection's pings, silence watch and network watch end before its
  // outcome is told, so none of their timers outlives it into the back-off.
  const std::array<const host::TaskHandle*, 3> own{&writer, &silence, &network};
  // The command task is not waited for here; Stop aborts it on the way out.
  for (const host::TaskHandle* t : own) {
    t->abort();
    co_await t->join();
  }
  if (c->welcomed) {
    log::info(kTarget, kClosedLog);
    co_return LinkOutcome{OutcomeKind::Closed, {}};
  }
  co_return failed(c->end.value_or(std::string(kServerClosedText)));
}

Task<void> run(shell::AppHandle app) {
  const Parts parts = parts_of(app);
  Account& account = state(app);
  Backoff backoff;
  for (;;) {
    set_link_online(app, LinkState::Connecting);
    // Read once per round, so the outcome is judged by the mode the connection was made in, even
    // if the account changes during the round.
    const bool guest = account.is_guest();
    LinkOutcome outcome;
    // The token a refusal of the link itself was for; a refusal that the
    // registration's own request already turned into a sign-out leaves none.
    std::optional<std::string> refused_token;
    std::shared_ptr<api::WebSocket> socket;
    std::optional<std::string> token;
    if (guest) {
      if (auto credentials = guest_agent::guest_credentials(app)) {
        // The server gets the current consent before the link opens. If the push fails, no
        // connection is tried in this round.
        auto pushed = co_await guest_agent::push_guest_settings(app);
        if (!pushed) {
          outcome = pushed.error().status == kUnauthorized ? LinkOutcome{OutcomeKind::Refused, {}}
                                                           : failed(pushed.error().detail);
        } else {
          Connected connected = co_await connect(app, credentials->base, credentials->key);
          socket = std::move(connected.socket);
          outcome = std::move(connected.failure);
        }
      } else {
        outcome = failed(std::string(kNoGuestKeyText));
      }
    } else {
      // Has to succeed before a connection is tried. The session is read only afterwards, since
      // the registration may have ended it; no session left counts as Refused.
      auto registered = co_await register_device(app, true);
      if (!registered) {
        outcome = registered.error().status == kUnauthorized ? LinkOutcome{OutcomeKind::Refused, {}}
                                                             : failed(registered.error().detail);
      } else if (auto session = account.session()) {
        token = session->second;
        Connected connected = co_await connect(app, session->first, session->second);
        socket = std::move(connected.socket);
        outcome = std::move(connected.failure);
        if (!socket && outcome.kind == OutcomeKind::Refused) refused_token = token;
      } else {
        outcome = LinkOutcome{OutcomeKind::Refused, {}};
      }
    }
    // Replaces the failure from connect, which says nothing once there is a socket.
    if (socket) outcome = co_await serve(app, std::move(socket));

    switch (outcome.kind) {
      case OutcomeKind::Closed:
        backoff.reset();
        break;
      case OutcomeKind::Refused:
        if (!guest) {
          log::info(kTarget, kTokenRefusedLog);
          auto now = account.session();
          // A new sign-in may have come while the link was being tried. The session ends only if
          // it still holds the refused token, so a refusal of an old token leaves a new session
          // alone.
          if (refused_token && now && now->second == *refused_token) session_ended(app);
          co_return;
        }
        // A guest stays in the loop where an account leaves it. The credentials are looked up
        // again in the next round, so a key stored meanwhile is used.
        log::info(kTarget, kGuestKeyRefusedLog);
        break;
      case OutcomeKind::Failed:
        // The figure logged is the wait before jitter, so the real one can differ from it.
        log::info(kTarget, kNoLinkLog, {{"error", outcome.text}, {"backoff", duration_text(backoff.current())}});
        break;
    }
    set_link_online(app, LinkState::Offline);
    const auto wait = with_jitter(backoff.current(), *parts.wall);
    // A network change cuts the wait short and starts the back-off afresh, because earlier
    // failures say little about the new network. Only a wait that ran its full length is counted
    // by waited.
    const bool changed = co_await netwatch::changed(*parts.watcher, *parts.clock, wait);
    if (changed) {
      backoff.reset();
    } else {
      backoff.waited();
    }
  }
}

}  // namespace kestrune::app::account::link
