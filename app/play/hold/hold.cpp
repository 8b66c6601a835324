/*
 * Keeps one play session running in a single coroutine until it ends. `run_hold` waits on ten
 * sources (queues, the link and deadlines) and handles one event at a time, so the adaptive
 * bitrate, the repair figures and the file transfers are changed by one handler after another.
 * Payloads from the link feed the media forwarder, the round-trip samples and the message
 * handlers; the ticks then turn those figures into repair requests, reports and restarted streams.
 * Handlers set `end` to stop, and the loop's exit sends the end event, the end hook and the
 * goodbye in that order.
 */
#include "app/play/hold/hold.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>
#include <variant>

#include "app/play/hold/abr.hpp"
#include "app/play/hold/key_request.hpp"
#include "app/play/hold/media.hpp"
#include "app/play/hold/messages.hpp"
#include "app/connections/connections.hpp"
#include "app/play/adapt_memory.hpp"
#include "app/play/play_session.hpp"
#include "app/state/app_state.hpp"
#include "app/remote_terminal/commands.hpp"
#include "app/sharebox/sharebox.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/select.hpp"

namespace kestrune::app::play::hold {

namespace asio = boost::asio;
namespace log = core::log;
namespace runtime = core::runtime;
using namespace std::chrono_literals;
using Message = wire::Message;

namespace {

constexpr auto kFirstPing = 500ms;
constexpr auto kPingBase = 350ms;
constexpr std::uint32_t kPingSpread = 301;  // ms
// A ping unanswered for longer than this counts as lost and may be replaced.
constexpr auto kPingOutstanding = 1s;
constexpr auto kFastTick = 20ms;
constexpr auto kWindowTick = 2s;
constexpr auto kSilence = 5s;
constexpr auto kQueryLimit = 3s;
// Far enough back that the first statistics window does not fall into the grace after a restart.
constexpr auto kRestartPast = 60s;

struct Tick {};
struct Ended {};

// What one pass of the loop took, by source.
using Event = std::variant<std::monostate, std::optional<wire::InputEvent>, std::optional<wire::DataMsg>,
                           std::optional<Bytes>, Tick, std::optional<stream_settings::StreamSettingsChange>,
                           std::optional<WindowReply>>;

// The loop switches on the index that `Select` returns, so these values must follow the order of
// the `sel.add` calls in `run_hold`. A source added in the middle needs its name at the same place
// here.
enum Source : std::size_t {
  kInput = 0,
  kData,
  kPayload,
  kPing,
  kFast,
  kWindow,
  kSettings,
  kQuery,
  kQueryDeadline,
  kAskDeadline,
};

// A queue as a source: what is queued first, then a wait.
template <class T>
runtime::Select<Event>::Source queue_source(runtime::Receiver<T>& rx) {
  // Two kinds of empty meet here. The outer `nullopt` of the poll means nothing is queued, while
  // an event holding an empty optional comes from the wait and means the queue is closed. The
  // queue is held by reference and must outlive the `Select`.
  return {.poll = [&rx]() -> std::optional<Event> {
            if (auto v = rx.try_receive()) return Event(std::optional<T>(std::move(*v)));
            return std::nullopt;
          },
          .wait = [&rx]() -> asio::awaitable<Event> {
            auto v = co_await rx.receive();
            co_return Event(std::move(v));
          }};
}

// A deadline as a source; `fired` moves it on.
runtime::Select<Event>::Source deadline_source(runtime::Clock& clock, MonoTime& due, std::function<void()> fired) {
  // `due` is held by reference, so a handler moves the deadline by writing its variable. Where
  // `fired` is empty, the handler must set a later time or have the source disabled, or it is due
  // again on the next pass.
  return {.poll = [&clock, &due, fired]() -> std::optional<Event> {
            if (clock.now() < due) return std::nullopt;
            fired();
            return Event(Tick{});
          },
          .wait = [&clock, &due, fired]() -> asio::awaitable<Event> {
            co_await clock.sleep_until(due);
            fired();
            co_return Event(Tick{});
          }};
}

// Periodic: the next tick one period on; missed ticks are skipped.
std::function<void()> periodic(runtime::Clock& clock, MonoTime& due, std::chrono::nanoseconds period) {
  // With a period of 20 ms and a tick due at 100, waking at 105 sets 120 and keeps the beat.
  // Waking at 150 would give 120, already past, so the next is 170: a stall costs ticks instead of
  // causing a burst.
  return [&clock, &due, period] {
    const auto now = clock.now();
    due += period;
    if (due <= now) due = now + period;
  };
}

// Clearing the slot after sending means a query is answered once at most. With no query waiting,
// the list is simply dropped.
void reply(std::optional<WindowReply>& slot, std::vector<wire::WindowInfo> list) {
  if (slot) slot->send(std::move(list));
  slot.reset();
}

}  // namespace

// Zero maps to zero, so a seed must never be 0; any other value never reaches it. For example 1
// gives 270369.
std::uint32_t xorshift32(std::uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Takes the nanoseconds within the current second, which fit 32 bits, and sets the lowest bit so
// that the seed is never 0: 500000000 becomes 500000001. A clock set before 1970 gives a fixed
// seed instead of a negative count.
std::uint32_t ping_seed(runtime::WallTime wall) {
  const auto since = wall.time_since_epoch();
  if (since < std::chrono::nanoseconds::zero()) return 2654435769u;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
  return static_cast<std::uint32_t>(ns) | 1u;
}

HoldApp app_hooks(const shell::AppHandle& app) {
  HoldApp hooks;
  hooks.emit = [app](std::string_view event, const core::json::Value& payload) { shell::emit_all(app, event, payload); };
  hooks.share_box = [app](std::uint64_t id, const wire::DataMsg& message) {
    sharebox::on_box_get(app, false, id, message);
  };
  // The key is copied because the view may be gone when the pool runs the store, and the store is
  // kept off the session's loop.
  hooks.remember_rate = [](std::string_view host_key, std::uint32_t kbps) {
    runtime::spawn_blocking([key = std::string(host_key), kbps] { store_adapt_memory(key, kbps); });
  };
  // Without an `AppState` the policy and terminal hooks stay unset.
  if (auto st = app.states ? app.states->try_get<state::AppState>() : nullptr) {
    hooks.with_policy = [sessions = st->sessions](std::uint64_t id,
                                                  const std::function<void(wire::PolicyGate&)>& update) {
      // The update runs inside `with`, so the entry cannot be used after it returns. An unknown or
      // empty session gives false and the update is not called.
      return sessions->with([&](state::ViewerSessions& table) {
        auto it = table.find(id);
        if (it == table.end() || !it->second) return false;
        update(it->second->policy);
        return true;
      });
    };
    hooks.terminal_message = [st](std::uint64_t id, wire::DataMsg message) {
      remote_terminal::on_message(*st, id, std::move(message));
    };
  }
  return hooks;
}

// Best effort: an empty lookup, an unknown session or a full queue loses the message without a
// word to the caller.
void queue_to_host(const DataQueueLookup& sessions, std::uint64_t session_id, wire::DataMsg msg) {
  if (!sessions) return;
  auto tx = sessions(session_id);
  if (!tx || !*tx) return;
  (void)tx->try_send(std::move(msg));
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> run_hold(HoldContext ctx) {
  // `ctx` is taken by value and so lives in the coroutine's frame; the references and pointers
  // below into it stay good until the coroutine ends. `ctx.client` must be set.
  runtime::Clock& clock = ctx.clock ? *ctx.clock : runtime::system_clock();
  const MonoTime started = clock.now();
  HostLink& link = *ctx.client;

  AbrState abr{.controller = std::move(ctx.controller)};
  auto& active = abr.active;
  active.req = ctx.stream;
  active.req.hdr = ctx.stream.hdr || (ctx.env && ctx.env("KESTRUNE_HDR").has_value());
  // Starts off; `restream` sets it from the environment before it sends a request.
  active.req.yuv444 = false;
  active.auto_kbps = ctx.stream.bitrate_kbps;
  active.kbps_cap = ctx.kbps_cap;

  std::uint32_t rng = ping_seed(clock.wall_now());
  // The window and fast ticks are due at once and then keep their period, while the first ping
  // waits half a second.
  MonoTime window_due = started;
  MonoTime ping_due = started + kFirstPing;
  MonoTime fast_due = started;

  std::optional<asio::ip::udp::socket> socket;
  if (ctx.stream.media_over_session) socket = bind_forward_socket(co_await asio::this_coro::executor);
  MediaForwarder fwd = make_forwarder(std::move(socket), ctx.stream.port, ctx.stream.audio_port);
  abr.enabled = ctx.stream.media_over_session;
  abr.started = started;

  std::optional<MonoTime> ping_sent;
  MonoTime last_message = started;
  float srtt_ms = 0;
  std::vector<float> rtt_samples;
  rtt_samples.reserve(8);
  float last_maxdelay_ms = 0;
  abr.last_restart = started - kRestartPast;
  MonoTime last_keyframe_request = started;
  std::optional<WindowReply> window_query;
  MonoTime query_due{};

  // Holds the addresses of the clock, the controller and the link, so `abr` must stay where it is
  // from here on.
  const MediaEnv env{&clock, started, ctx.nack, &abr.controller, &link};
  RendererInput* renderer = ctx.renderer_stdin.get();
  HoldFiles hold_files;
  // Needed before any file message: the flush and the expiry read the time through this pointer.
  hold_files.transfers.clock = &clock;
  hold_files.transfers.spool = std::move(ctx.spool);
  hold_files.queue = ctx.data_tx;
  hold_files.received_dir = [env = ctx.env] {
    return std::optional<std::filesystem::path>(connections::received_files_dir(env));
  };
  MessageEnv msg_env{.app = &ctx.app,
                     .session_id = ctx.session_id,
                     .renderer = renderer,
                     .rumble_tx = &ctx.rumble_tx,
                     .abr = &abr,
                     .files = &hold_files};

  // Seeded apart from the ping's generator. The final or keeps the seed from being 0 even if the
  // mixed value is.
  runtime::Select<Event> sel(xorshift32(rng ^ 0x9E3779B9u) | 1u);
  // The sources are added in the order of `Source`; see there.
  sel.add(queue_source(ctx.input_rx));
  sel.add(queue_source(ctx.data_rx));
  sel.add({.poll = [&]() -> std::optional<Event> {
             if (auto p = link.try_recv()) return Event(std::optional<Bytes>(std::move(*p)));
             return std::nullopt;
           },
           .wait = [&]() -> asio::awaitable<Event> {
             auto p = co_await link.recv();
             co_return Event(std::move(p));
           }});
  sel.add(deadline_source(clock, ping_due, [] {}));
  sel.add(deadline_source(clock, fast_due, periodic(clock, fast_due, kFastTick)));
  sel.add(deadline_source(clock, window_due, periodic(clock, window_due, kWindowTick)));
  sel.add(queue_source(ctx.settings_rx));
  sel.add(queue_source(ctx.window_query_rx));
  sel.add(deadline_source(clock, query_due, [] {}));
  // `MonoTime{}` stands for no deadline. As a plain time it would already be past and fire at
  // once, so the source stays disabled until a query has been sent.
  sel.set_enabled(kQueryDeadline, false);
  // The next ask for a missing packet between the loss checks.
  MonoTime ask_at{};
  sel.add(deadline_source(clock, ask_at, [] {}));
  // No packet to ask for becomes `MonoTime{}`, which disables the source at the top of the loop.
  // Run it after each step that changes the gaps or the smoothed round trip, or the next ask keeps
  // an outdated time.
  auto plan_ask = [&] { ask_at = next_ask(fwd, env, srtt_ms).value_or(MonoTime{}); };

  bool end = false;
  while (!end) {
    // Read only between events. The fast tick wakes the loop about every 20 ms, so a cleared flag
    // is noticed soon even when nothing else arrives.
    if (!ctx.running || !ctx.running->load()) break;
    sel.set_enabled(kQueryDeadline, window_query.has_value() && query_due != MonoTime{});
    sel.set_enabled(kAskDeadline, ask_at != MonoTime{});
    auto [source, event] = co_await sel.next();
    switch (source) {
      case kInput: {
        auto& ev = std::get<std::optional<wire::InputEvent>>(event);
        // A closed input queue ends the session, while a closed data, settings or query queue only
        // switches its own source off.
        if (!ev) {
          end = true;
          break;
        }
        if (ctx.app.filter_key && !ctx.app.filter_key(ctx.session_id, *ev)) break;
        Message input{Message::Input{std::move(*ev)}};
        auto sent = co_await link.send_message(std::move(input));
        if (!sent) end = true;
        break;
      }
      case kData: {
        auto& msg = std::get<std::optional<wire::DataMsg>>(event);
        if (!msg) {
          // Disabled because a closed queue would report its end again on each pass.
          sel.set_enabled(kData, false);
          break;
        }
        auto sent = co_await link.send_data(*msg);
        if (!sent) log::warn(kTarget, kSideChannelFailed, {{"e", sent.error()}});
        break;
      }
      case kPayload: {
        auto& incoming = std::get<std::optional<Bytes>>(event);
        if (!incoming) {
          end = true;
          break;
        }
        // Every payload the session opened came from the host, media too: at
        // heavy loss in both directions the round trips alone fall silent
        // while the stream keeps coming.
        last_message = clock.now();
        // Media is taken out before classification and goes straight to the forwarder. The ask is
        // planned anew because the packet may have opened or filled a gap.
        if (is_media(*incoming)) {
          co_await handle_media(fwd, env, *incoming);
          plan_ask();
          break;
        }
        auto classified = classify_payload(*incoming);
        if (std::holds_alternative<payload::Bye>(classified)) {
          log::info(kTarget, kHostBye, {{"id", ctx.session_id}});
          end = true;
        } else if (std::holds_alternative<payload::Pong>(classified)) {
          if (!ping_sent) break;  // a late duplicate
          const double rtt = std::chrono::duration<double, std::milli>(clock.now() - *ping_sent).count();
          ping_sent.reset();
          auto body = core::json::Value::object();
          body.set("id", ctx.session_id);
          body.set("rtt", rtt);
          if (ctx.app.emit) ctx.app.emit(kRttEvent, body);
          rtt_samples.push_back(static_cast<float>(rtt));
          // The first sample is taken whole; later ones count for three tenths. After 40 ms, a
          // sample of 60 gives 0.7 * 40 + 0.3 * 60 = 46.
          srtt_ms = srtt_ms <= 0 ? static_cast<float>(rtt) : 0.7f * srtt_ms + 0.3f * static_cast<float>(rtt);
          tell_round_trip(renderer, rtt, srtt_ms, last_maxdelay_ms);
          plan_ask();
        } else if (auto* w = std::get_if<payload::Windows>(&classified)) {
          // Dropped when no query waits.
          reply(window_query, std::move(w->list));
        } else if (auto* d = std::get_if<payload::Data>(&classified)) {
          // The time is refreshed for each message, since `msg_env` lives as long as the session.
          msg_env.now = clock.now();
          handle_data(msg_env, std::move(d->msg));
        }
        break;
      }
      case kPing: {
        rng = xorshift32(rng);
        // The remainder is 0 to 300, so pings are 350 to 650 ms apart. The deadline moves before
        // the test below, so that a skipped ping does not leave it due.
        ping_due = clock.now() + kPingBase + std::chrono::milliseconds(rng % kPingSpread);
        // One ping is in flight at a time. With one sent at 0 and no answer, ticks at 400 and 900
        // ms are skipped and one at 1300 sends a new ping.
        if (ping_sent && clock.now() - *ping_sent <= kPingOutstanding) break;
        auto sent = co_await link.ping();
        if (!sent) {
          end = true;
          break;
        }
        ping_sent = clock.now();
        break;
      }
      case kFast:
        flush_held_acks(hold_files);
        if (fast_check(abr, clock.now())) {
          auto sent = co_await restream(abr, link, ctx.env);
          if (!sent) {
            end = true;
            // Leaves only the switch; `end` then stops the loop before another wait.
            break;
          }
        }
        co_await loss_check(fwd, env, srtt_ms, last_keyframe_request, renderer);
        plan_ask();
        // Uses the same `last_keyframe_request` as the loss check, so the two sources of key frame
        // requests share one time.
        co_await viewer_key_request(env, ctx.key_wanted.get(), last_keyframe_request);
        break;
      case kWindow:
        // Looked at once per window, so a silent host is dropped 5 to 7 s after its last payload:
        // with the last one at 0.5 s, the tick at 4 s passes and the one at 6 s ends the session.
        if (clock.now() - last_message > kSilence) {
          end = true;
          break;
        }
        expire_idle_files(hold_files, ctx.app, ctx.session_id);
        {
          // Takes and resets the samples and the forwarder's repair counters, so it must run once
          // per window and no more.
          auto window = statistics_window(abr, rtt_samples, fwd.repair, clock.now());
          if (window.remember && ctx.app.remember_rate) ctx.app.remember_rate(ctx.host_key, *window.remember);
          if (window.stats) {
            const wire::DataMsg stats{wire::Stats{std::move(*window.stats)}};
            auto sent = co_await link.send_data(stats);
            (void)sent;  // a lost report is not worth the session
          }
          if (window.restream) {
            auto sent = co_await restream(abr, link, ctx.env);
            if (!sent) end = true;
          }
        }
        break;
      case kSettings: {
        auto& change = std::get<std::optional<stream_settings::StreamSettingsChange>>(event);
        if (!change) {
          sel.set_enabled(kSettings, false);
          break;
        }
        settings_change(abr, *change, clock.now());
        auto sent = co_await restream(abr, link, ctx.env);
        log::info(kTarget, kRestreamSent, {{"display_idx", active.req.display_idx}, {"ok", sent.ok()}});
        if (!sent) end = true;
        break;
      }
      case kQuery: {
        auto& slot = std::get<std::optional<WindowReply>>(event);
        if (!slot) {
          sel.set_enabled(kQuery, false);
          break;
        }
        // Only one query can wait. An earlier one still open is answered with an empty list before
        // its slot is replaced.
        reply(window_query, {});
        window_query = std::move(slot);
        // Clears the earlier query's deadline; a new one is set only after the send has succeeded.
        // A failed send answers the asker with an empty list and, unlike a failed input, does not
        // end the session.
        query_due = MonoTime{};
        Message query{Message::QueryWindows{}};
        auto sent = co_await link.send_message(std::move(query));
        if (sent) {
          query_due = clock.now() + kQueryLimit;
        } else {
          reply(window_query, {});
        }
        break;
      }
      case kQueryDeadline:
        // No answer came within 3 s. If the host's list arrives later it finds no slot and is
        // dropped.
        reply(window_query, {});
        query_due = MonoTime{};
        break;
      case kAskDeadline:
        co_await ask_due(fwd, env, srtt_ms);
        plan_ask();
        break;
      default:
        break;
    }
  }

  // The application is told before the goodbye is awaited, so a slow link does not delay the news
  // of the end.
  if (ctx.app.emit) ctx.app.emit(kEndedEvent, core::json::Value(ctx.session_id));
  if (ctx.app.on_end) ctx.app.on_end(ctx.session_id);
  (void)co_await link.bye();
  // Released with the frame: the waiting query (its asker sees the slot
  // closed), the queues, the forward socket, the rumble sender.
  window_query.reset();
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::play::hold
