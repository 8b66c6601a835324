#include "app/account/tunnels/carry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <random>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "app/account/request.hpp"
#include "app/account/account.hpp"
#include "app/account/link.hpp"
#include "app/account/link_backoff.hpp"
#include "app/host/session_tasks.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/hop.hpp"
#include "kestrune-core/runtime/interval.hpp"
#include "kestrune-core/runtime/lane.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "kestrune-core/runtime/race.hpp"
#include "kestrune-proto/tunnel/pump.hpp"

// GCC 12 misreads the sized delete of coroutine frames made in lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::app::account::tunnels {

namespace asio = boost::asio;
namespace log = core::log;
namespace tunnel = proto::tunnel;
using core::runtime::Task;

namespace {

struct Parts {
  core::runtime::Clock* clock;
  netwatch::Watcher* watcher;
  core::runtime::Executor ex;
  forward::TargetDeadlines deadlines;
  std::chrono::nanoseconds read_limit;
};

Parts parts_of(const shell::AppHandle& app) {
  std::shared_ptr<CarrySettings> s;
  if (app.states) s = app.states->try_get<CarrySettings>();
  Parts p{};
  p.clock = s && s->clock ? s->clock : &core::runtime::system_clock();
  p.watcher = s && s->watcher ? s->watcher : &netwatch::process_watcher();
  // The socket, its streams and their targets share the runtime's lane: a
  // target read, its frame and the socket write then wake no other thread.
  p.ex = s && s->runtime ? core::runtime::lane_executor(*s->runtime) : core::runtime::lane_executor();
  if (s) p.deadlines = s->deadlines;
  p.read_limit = s ? s->read_limit : std::chrono::nanoseconds(kReadLimit);
  return p;
}

bool coin() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1U) != 0;
}

// Spent Data frame buffers of this thread, kept at full size: a new frame
// then costs neither an allocation nor the clearing of 16 KiB. At most 64
// (1 MiB) per thread.
constexpr std::size_t kPooledFrames = 64;

std::vector<Bytes>& frame_pool() {
  thread_local std::vector<Bytes> pool;
  return pool;
}

Bytes take_frame() {
  std::vector<Bytes>& pool = frame_pool();
  if (pool.empty()) return Bytes(tunnel::kMaxFrame);
  Bytes frame = std::move(pool.back());
  pool.pop_back();
  frame.resize(tunnel::kMaxFrame);  // clears only what lies past its last payload
  return frame;
}

void give_back(Bytes frame) {
  std::vector<Bytes>& pool = frame_pool();
  if (frame.capacity() >= tunnel::kMaxFrame && pool.size() < kPooledFrames) pool.push_back(std::move(frame));
}

// A bell for one direction's waits, kept for the stream's life. The
// multiplexer's waker holds only the bell, never the task's frame, so an
// aborted or stopped task leaves nothing of itself behind in it (the shared
// tunnel::async_read/async_write cannot be cancelled, and a runtime stopping
// under them hung). A stale ring only makes the next wait retry once.
using Bell = std::shared_ptr<core::runtime::Notify>;

// One copy's shared state; both directions and their waiter run on one strand.
struct Copy {
  tunnel::MuxStream stream;
  std::shared_ptr<core::forward::ByteStream> conn;
  core::runtime::Notify changed;
  Bell readable = std::make_shared<core::runtime::Notify>();
  Bell writable = std::make_shared<core::runtime::Notify>();
  int done = 0;
  void finished() {
    ++done;
    changed.notify_one();
  }
};

Task<void> stream_ready(tunnel::MuxStream& stream, const Bell& bell, bool write) {
  auto ex = co_await asio::this_coro::executor;
  auto waker = [bell, ex] { asio::post(ex, [bell] { bell->notify_one(); }); };
  if (write) {
    stream.on_writable(std::move(waker));
  } else {
    stream.on_readable(std::move(waker));
  }
  co_await bell->notified();
}

Task<std::size_t> stream_read(Copy& c, std::span<std::uint8_t> out) {
  for (;;) {
    const auto r = c.stream.try_read(out);
    if (r.n > 0 || r.end) co_return r.n;
    co_await stream_ready(c.stream, c.readable, false);
  }
}

// `frame` is header room and payload; the target's bytes were read into it in place.
Task<bool> stream_write_frame(Copy& c, Bytes& frame) {
  while (frame.size() > tunnel::kFrameHeader) {
    const auto n = c.stream.try_write_frame(frame);
    if (!n) co_return false;
    if (*n == 0) co_await stream_ready(c.stream, c.writable, true);
  }
  co_return true;
}

Task<void> stream_to_target(std::shared_ptr<Copy> c) {
  std::vector<std::uint8_t> buf(kCopyBuffer);
  for (;;) {
    const std::size_t n = co_await stream_read(*c, buf);
    if (n == 0) {
      (void)co_await c->conn->shutdown_send();
      break;
    }
    auto wrote = co_await c->conn->write_all(ByteView(buf.data(), n));
    if (!wrote) {
      c->stream.reset(tunnel::kResetLocal);
      break;
    }
  }
  c->finished();
}

Task<void> target_to_stream(std::shared_ptr<Copy> c) {
  for (;;) {
    // Read straight into the Data frame, behind room for its header.
    Bytes frame = take_frame();
    const std::span<std::uint8_t> body = std::span<std::uint8_t>(frame).subspan(tunnel::kFrameHeader);
    // Bytes already waiting are taken at once: no hand-off per frame while the target keeps up.
    std::optional<Result<std::size_t, std::error_code>> got = c->conn->try_read_some(body);
    if (!got) {
      auto waited = co_await c->conn->read_some(body);
      got.emplace(std::move(waited));
    }
    if (!*got || got->value() == 0) {
      c->stream.finish();
      break;
    }
    frame.resize(tunnel::kFrameHeader + got->value());
    if (!co_await stream_write_frame(*c, frame)) break;
  }
  c->finished();
}

Task<void> both_done(std::shared_ptr<Copy> c) {
  while (c->done < 2) co_await c->changed.notified();
}

}  // namespace

std::string silence_text(std::chrono::seconds limit) {
  return "no frame from the server for " + std::to_string(limit.count()) + " s";
}

std::string target_url(const Target& target) {
  std::string out = target.tls ? "https://" : "http://";
  if (target.host.find(':') != std::string::npos) {
    out += "[" + target.host + "]";
  } else {
    out += target.host;
  }
  out += ":" + std::to_string(target.port);
  return out;
}

namespace {

Task<void> copy_on_strand(tunnel::MuxStream stream, std::shared_ptr<core::forward::ByteStream> conn,
                          core::runtime::Clock& clock, std::chrono::nanoseconds rest) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Copy>();
  c->stream = std::move(stream);
  c->conn = std::move(conn);
  asio::co_spawn(ex, stream_to_target(c), asio::detached);
  asio::co_spawn(ex, target_to_stream(c), asio::detached);
  while (c->done == 0) co_await c->changed.notified();
  if (c->done < 2 && c->stream.is_open()) {
    auto waiting = both_done(c);
    auto sleeping = clock.sleep_for(rest);
    co_await core::runtime::race(std::move(waiting), std::move(sleeping));
  }
  if (c->done < 2) {
    // Closing both ends wakes whichever copy still waits.
    c->conn->close();
    c->stream.reset(tunnel::kResetLocal);
    while (c->done < 2) co_await c->changed.notified();
  } else {
    // Both ways ended with a Fin: what is queued still goes out.
    c->stream.set_linger();
    c->conn->close();
  }
}

}  // namespace

// Both copies, their waits and the connection share the connection's strand,
// so a copy resumed by its socket or by the multiplexer's waker needs no
// further hop.
Task<void> copy_both_ways(tunnel::MuxStream stream, std::shared_ptr<core::forward::ByteStream> conn,
                          core::runtime::Clock& clock, std::chrono::nanoseconds rest) {
  const core::runtime::Executor ex = conn->executor();
  Task<void> copying = copy_on_strand(std::move(stream), std::move(conn), clock, rest);
  co_await core::runtime::run_on(ex, std::move(copying));
}

Task<void> carry_stream(shell::AppHandle app, std::optional<Target> target, tunnel::MuxStream incoming,
                        std::optional<core::runtime::Executor> socket_strand) {
  if (!target) {
    tunnel::MuxStream::refuse(std::move(incoming), tunnel::kResetUnknownTarget);
    co_return;
  }
  const Parts parts = parts_of(app);
  const std::string url = target_url(*target);
  // Named locals: GCC 12 destroys an aggregate temporary inside a co_await twice.
  Target to = *target;
  auto tcp = co_await forward::connect_tcp(std::move(to), parts.deadlines.connect, *parts.clock);
  if (!tcp) {
    log::debug(kCarryTarget, kTargetRefusedLog, {{"target", url}, {"error", tcp.error()}});
    tunnel::MuxStream::refuse(std::move(incoming), tunnel::kResetTargetFailed);
    co_return;
  }
  std::shared_ptr<core::forward::ByteStream> conn;
  if (target->tls) {
    std::string host = target->host;
    auto shaken = co_await forward::tls_client_handshake(std::move(tcp).value(), std::move(host),
                                                         parts.deadlines.handshake, *parts.clock);
    if (!shaken) {
      log::debug(kCarryTarget, kTargetTlsFailedLog, {{"target", url}, {"error", shaken.error()}});
      tunnel::MuxStream::refuse(std::move(incoming), tunnel::kResetTargetFailed);
      co_return;
    }
    conn = std::move(shaken).value();
  } else {
    conn = socket_strand ? core::forward::tcp_byte_stream(std::move(tcp).value(), *socket_strand)
                         : core::forward::tcp_byte_stream(std::move(tcp).value());
  }
  tunnel::MuxStream stream = tunnel::MuxStream::accept(std::move(incoming));
  co_await copy_both_ways(std::move(stream), std::move(conn), *parts.clock);
}

namespace {

// One open socket, shared by its reader, writer and watches, all on the
// socket's strand.
struct Conn {
  Conn(shell::AppHandle a, std::shared_ptr<api::WebSocket> s, std::shared_ptr<tunnel::Mux> m, tunnel::FrameQueue f,
       core::runtime::Clock& c)
      : app(std::move(a)), ws(std::move(s)), mux(std::move(m)), frames(std::move(f)), clock(c) {}
  shell::AppHandle app;
  std::shared_ptr<api::WebSocket> ws;
  std::shared_ptr<tunnel::Mux> mux;
  tunnel::FrameQueue frames;
  core::runtime::Clock& clock;
  core::runtime::Executor stream_ex;
  core::runtime::MonoTime last{};
  std::chrono::nanoseconds read_limit{kReadLimit};
  std::optional<std::string> end;
  core::runtime::Notify ended;
  // Rung (on the strand) when the multiplexer has a frame or ended.
  core::runtime::Notify frame_ready;
  bool ping_due = false;

  // The first ending wins; the socket closes so a pending read ends too.
  void finish(std::string text) {
    if (end) return;
    end = std::move(text);
    ws->close();
    ended.notify_one();
  }
};

Task<void> read_loop(std::shared_ptr<Conn> c) {
  for (;;) {
    api::WebSocket::ReadResult r = co_await c->ws->read();
    if (c->end) co_return;
    switch (r.kind) {
      case api::WebSocket::ReadKind::Text:
        c->last = c->clock.now();
        break;
      case api::WebSocket::ReadKind::Binary: {
        c->last = c->clock.now();
        auto opened = c->mux->on_frame(ByteView(reinterpret_cast<const std::uint8_t*>(r.data.data()), r.data.size()));
        if (opened) {
          std::optional<Target> target = target_for_stream(c->app, opened->target);
          core::runtime::spawn(c->stream_ex,
                               carry_stream(c->app, std::move(target), std::move(opened->stream), c->ws->executor()),
                               "tunnel stream");
        }
        break;
      }
      case api::WebSocket::ReadKind::Closed:
        c->finish(std::string(kServerClosedText));
        co_return;
      case api::WebSocket::ReadKind::Error:
        c->finish(std::move(r.data));
        co_return;
    }
  }
}

// The read limit moves with every message and every ping or pong.
Task<void> silence_watch(std::shared_ptr<Conn> c) {
  for (;;) {
    co_await c->clock.sleep_until(c->last + c->read_limit);
    if (c->end) co_return;
    if (c->clock.now() >= c->last + c->read_limit) {
      c->finish(silence_text(std::chrono::duration_cast<std::chrono::seconds>(c->read_limit)));
      co_return;
    }
  }
}

void arm_frames(const std::shared_ptr<Conn>& c) {
  c->frames.on_ready([weak = std::weak_ptr<Conn>(c), ex = c->ws->executor()] {
    asio::post(ex, [weak] {
      if (auto conn = weak.lock()) conn->frame_ready.notify_one();
    });
  });
}

// Rings the writer's bell every 10 s, the first time at once.
Task<void> ping_clock(std::shared_ptr<Conn> c) {
  core::runtime::Interval ping(c->clock, kPingPeriod);
  for (;;) {
    co_await ping.tick();
    if (c->end) co_return;
    c->ping_due = true;
    c->frame_ready.notify_one();
  }
}

// One bell for both causes to write (a queued frame, a ping that is due):
// no race per frame.
Task<void> write_loop(std::shared_ptr<Conn> c) {
  for (;;) {
    std::optional<Bytes> frame = c->frames.try_pop();
    if (!frame && !c->ping_due) {
      if (c->frames.ended()) {
        c->finish(std::string(kStreamsStoppedText));
        co_return;
      }
      arm_frames(c);
      co_await c->frame_ready.notified();
      if (c->end) co_return;
      continue;
    }
    // Both ready: which goes first is a coin's choice, so neither starves.
    const bool ping_first = c->ping_due && (!frame || coin());
    std::optional<std::string> error;
    if (ping_first) {
      c->ping_due = false;
      error = co_await c->ws->ping();
    }
    if (!error && frame) {
      error = co_await c->ws->write_binary(ByteView(*frame));
      give_back(std::move(*frame));
    }
    if (c->end) co_return;
    if (error) {
      c->finish(std::move(*error));
      co_return;
    }
  }
}

Task<void> network_watch(std::shared_ptr<Conn> c, netwatch::Subscription sub) {
  co_await sub.next_change();
  c->finish(std::string(kNetworkChangedText));
}

}  // namespace

Task<std::string> carry_loop(shell::AppHandle app, std::shared_ptr<api::WebSocket> socket,
                             std::shared_ptr<tunnel::Mux> mux, tunnel::FrameQueue frames,
                             netwatch::Subscription changes) {
  const Parts parts = parts_of(app);
  const auto ex = socket->executor();
  auto c = std::make_shared<Conn>(app, socket, std::move(mux), std::move(frames), *parts.clock);
  c->stream_ex = parts.ex;
  c->read_limit = parts.read_limit;
  c->last = parts.clock->now();
  c->ws->on_control([weak = std::weak_ptr<Conn>(c)] {
    if (auto conn = weak.lock()) conn->last = conn->clock.now();
  });
  host::TaskHandle writer = host::TaskHandle::spawn(ex, write_loop(c), "tunnel socket writer");
  host::TaskHandle pinger = host::TaskHandle::spawn(ex, ping_clock(c), "tunnel socket pings");
  host::TaskHandle silence = host::TaskHandle::spawn(ex, silence_watch(c), "tunnel socket silence");
  host::TaskHandle network = host::TaskHandle::spawn(ex, network_watch(c, std::move(changes)), "tunnel socket network");
  asio::co_spawn(ex, read_loop(c), asio::detached);

  struct Stop {
    std::shared_ptr<Conn> c;
    std::vector<host::TaskHandle> tasks;
    ~Stop() {
      for (auto& t : tasks) t.abort();
      auto conn = c;
      asio::post(conn->ws->executor(), [conn] {
        if (!conn->end) conn->finish("the tunnel socket stopped");
        conn->ws->on_control({});
      });
    }
  };
  Stop stop{c, {writer, pinger, silence, network}};
  co_await c->ended.notified();
  // A named array: the loop's range must outlive its suspensions.
  const std::array<const host::TaskHandle*, 4> own{&writer, &pinger, &silence, &network};
  for (const host::TaskHandle* t : own) {
    t->abort();
    co_await t->join();
  }
  co_return c->end.value_or(std::string(kServerClosedText));
}

Task<void> socket_task(shell::AppHandle app, std::shared_ptr<std::atomic<bool>> stopped) {
  const Parts parts = parts_of(app);
  if (!stopped) stopped = std::make_shared<std::atomic<bool>>(false);
  auto set_state = [&app, stopped](SocketState st) { set_socket_state(app, st, *stopped); };
  link::Backoff backoff;
  for (;;) {
    set_state(SocketState::Connecting);
    auto session = state(app).session();
    if (!session) {
      set_state(SocketState::Off);
      co_return;
    }
    std::string base = session->first;
    std::string token = session->second;
    std::string path(kTunnelPath);
    auto opened = co_await link::open_socket(app, std::move(base), std::move(token), std::move(path));
    if (!opened) {
      const link::SocketError& e = opened.error();
      if (e.status == kUnauthorized) {
        set_state(SocketState::Off);
        co_return;
      }
      if (e.status == kNotFound) {
        log::info(kCarryTarget, kNoPublicTunnelsLog);
        if (!stopped->load()) mark_unavailable(app);
        co_return;
      }
      log::info(kCarryTarget, kNoSocketLog, {{"error", e.text}, {"backoff", link::duration_text(backoff.current())}});
      set_state(SocketState::Connecting);
    } else {
      std::shared_ptr<api::WebSocket> ws = std::move(opened).value();
      log::info(kCarryTarget, kOnlineLog);
      set_state(SocketState::Online);
      backoff.reset();
      auto created = tunnel::Mux::create(true, kStreamLimit, tunnel::asio_timers(parts.ex));
      netwatch::Subscription changes = parts.watcher->subscribe();
      const std::string end = co_await carry_loop(app, ws, created.mux, std::move(created.frames), std::move(changes));
      created.mux->shutdown();
      ws.reset();
      log::info(kCarryTarget, kClosedLog, {{"end", end}});
      set_state(SocketState::Connecting);
    }
    const bool changed = co_await netwatch::changed(*parts.watcher, *parts.clock, backoff.current());
    if (changed) {
      backoff.reset();
    } else {
      backoff.waited();
    }
  }
}

void start_socket(const shell::AppHandle& app) {
  const Parts parts = parts_of(app);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  host::TaskHandle task = host::TaskHandle::spawn(parts.ex, socket_task(app, stopped), "tunnel socket");
  // The flag first: a state the task writes from now on is dropped, and the
  // stopper's "off" that follows stands.
  TaskHandle handle([task, stopped] {
    stopped->store(true);
    task.abort();
  });
  std::optional<TaskHandle> old = with_store(app, [&](Store& s) { return std::exchange(s.socket_task, std::optional<TaskHandle>(handle)); });
  if (old) old->abort();
}

void stop_socket(const shell::AppHandle& app) {
  std::optional<TaskHandle> old = with_store(app, [](Store& s) { return std::exchange(s.socket_task, std::nullopt); });
  if (old) old->abort();
  set_socket_state(app, SocketState::Off);
}

}  // namespace kestrune::app::account::tunnels
