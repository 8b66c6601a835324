// The remote terminal against the raw pty, in one run:
//  (a) keystroke echo: one byte typed into the terminal host task through a
//      pair of terminal streams over an in-memory link until bash's echo
//      comes back, 1000 samples; yardstick: one byte written to a bash pty's
//      master until its echo is read. Target: median at most 1.5 × the raw
//      median + 1 ms; p99 printed.
//  (b) bulk: 50 MB printed by the shell through the task against the same
//      straight into a raw pty, with the process's memory high-water.
//  (c) end to end: one byte typed into the viewer's TerminalClient, over a
//      real sealed session between two in-process nodes on 127.0.0.1, into
//      the terminal host task with bash, until its echo comes back as a
//      "terminal-data" event, 1000 samples. Yardsticks in the same run: the
//      raw pty echo of (a) and the session's raw round trip (a data message
//      answered at once by the far end). Target: median at most 1.5 × (raw
//      pty median + round trip median) + 1 ms; p99 printed.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/session_table.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/service/wire/message.hpp"
#include "kestrune-core/terminal/client.hpp"
#include "kestrune-core/terminal/host.hpp"
#include "kestrune-core/terminal/pty_session.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"

namespace {

using namespace kestrune;
using namespace std::chrono_literals;
namespace term = core::terminal;
namespace wire = core::service::wire;
using Clock = std::chrono::steady_clock;

constexpr int kSamples = 1000;
constexpr std::size_t kBulkBytes = 50'000'000;
const std::string kBulkCommand = "head -c 50000000 /dev/zero | tr '\\0' a; echo M$((6*7))K\n";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

long high_water_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Job {
  std::unique_ptr<platform::ProcessJob> job = std::move(platform::os_child_processes().create_job()).value();
  term::pty::SpawnDeps deps() {
    term::pty::SpawnDeps d;
    d.start = [this](const platform::SpawnSpec& s) { return job->spawn(s); };
    return d;
  }
};

term::pty::ShellCommand bash_command() {
  auto sources = term::pty::process_shell_sources();
  sources.account_shell = "/bin/bash";
  return term::pty::default_shell(sources);
}

// The yardstick: a bash on a pty of our own, written directly and read by a
// thread that counts what arrives (the task's pty has threads of its own too).
struct RawShell {
  std::unique_ptr<platform::pty::Console> console;
  std::unique_ptr<platform::pty::Child> child;
  std::unique_ptr<platform::pty::Writer> writer;
  std::mutex mu;
  std::string tail;  // guarded by mu: the last bytes read
  std::atomic<std::size_t> received{0};
  std::thread reading;

  explicit RawShell(Job& job) {
    console = std::move(platform::pty::os_pty().open(80, 24)).value();
    const auto cmd = bash_command();
    platform::SpawnSpec spec;
    spec.program = cmd.program;
    spec.arg0 = cmd.arg0;
    spec.env = cmd.env;
    if (cmd.cwd) spec.cwd = *cmd.cwd;
    child = std::move(console->start(spec, job.deps().start)).value();
    writer = std::move(console->take_writer()).value();
    reading = std::thread([this, reader = std::shared_ptr<platform::pty::Reader>(std::move(console->clone_reader()).value())] {
      std::uint8_t buf[4096];
      while (true) {
        auto n = reader->read(buf);
        if (!n || *n == 0) return;
        {
          std::scoped_lock hold(mu);
          tail.append(reinterpret_cast<const char*>(buf), *n);
          if (tail.size() > 8192) tail.erase(0, tail.size() - 64);
        }
        received += *n;
      }
    });
  }
  ~RawShell() {
    (void)child->killer()->kill();
    (void)child->wait();
    console.reset();
    reading.join();
  }
  void type(std::string_view s) { (void)writer->write_all(as_bytes(s)); }
  void until(std::string_view marker) {
    while (true) {
      {
        std::scoped_lock hold(mu);
        if (tail.find(marker) != std::string::npos) {
          tail.clear();
          return;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }
};

// The task on an io_context driven by this thread, and the viewer's stream.
struct TaskShell {
  boost::asio::io_context ctx;
  Job& job;
  term::HostSender queue;
  term::HostReceiver from_host;
  core::forward::ReliableStream viewer =
      core::forward::ReliableStream::make(core::runtime::now_ms(), core::forward::kTerminalStream, false);
  std::string seen;
  std::size_t received = 0;
  bool keep = true;  // whether to keep what arrives in `seen`
  std::size_t held_max = 0;  // the most shell output the host held for the terminal

  explicit TaskShell(Job& j) : job(j) {
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(1024);
    from_host = std::move(rx);
    term::TerminalHostHooks hooks;
    hooks.policy = [] { return std::optional<std::string>(); };
    hooks.spawn = [this](std::uint16_t c, std::uint16_t r, std::shared_ptr<core::runtime::Notify> wake) {
      return term::pty::spawn_shell(bash_command(), c, r, std::move(wake), job.deps());
    };
    term::HostOptions o;
    o.executor = ctx.get_executor();
    o.after_turn = [this](const term::TerminalHost& host) {
      for (const auto& [id, t] : host.terminals()) held_max = std::max(held_max, term::TerminalHost::held_output(t));
    };
    queue = term::host_new(hooks, std::move(tx), o);
    (void)queue.try_send(wire::TermOpen{1, 80, 24});
  }
  ~TaskShell() {
    queue = {};
    ctx.run_for(100ms);
  }

  void type(std::string_view s) { (void)viewer.offer(as_bytes(s)); }

  // One round: what the viewer sends goes first (typing must not wait for
  // the task's next event), then the task's ready work, then what it sent.
  void step() {
    flush(core::runtime::now_ms());
    ctx.run_one_for(1ms);
    ctx.poll();
    const std::uint64_t now = core::runtime::now_ms();
    while (auto m = from_host.try_receive()) {
      std::visit(overloaded{
                     [&](wire::TermData& d) { viewer.on_data(d.seq, core::forward::segment::Data{std::move(d.data)}, now); },
                     [&](wire::TermAck& a) { viewer.on_ack(a.ack, a.sack, a.wnd, now); },
                     [](auto&) {},
                 },
                 static_cast<wire::DataMsgVariant&>(*m));
    }
    Bytes got = viewer.take_received();
    received += got.size();
    if (keep) seen.append(got.begin(), got.end());
    viewer.consumed(got.size(), now);
    flush(now);
  }
  void flush(std::uint64_t now) {
    for (auto& out : viewer.on_timer(now)) {
      std::visit(overloaded{
                     [&](core::forward::output::Data& d) { (void)queue.try_send(wire::TermData{1, d.seq, std::move(d.data)}); },
                     [&](core::forward::output::Ack& a) {
                       (void)queue.try_send(wire::TermAck{1, a.ack, std::move(a.sack), a.wnd});
                     },
                     [&](core::forward::output::Close& c) {
                       (void)queue.try_send(wire::TermClose{1, c.seq, std::move(c.reason)});
                     },
                 },
                 out);
    }
  }
  void until(std::string_view marker) {
    while (seen.find(marker) == std::string::npos) step();
  }
};

// ------------------------------------------------------------------ end to end

namespace asio = boost::asio;
namespace conn = core::connection;
using wire::Message;
constexpr std::uint64_t kSessionId = 0x7E4;

core::crypto::SessionCipherRef session_cipher(core::crypto::Role role) {
  core::crypto::HandshakeHash hash{};
  core::crypto::AeadKey a;
  a.fill(1);
  core::crypto::AeadKey b;
  b.fill(2);
  return core::crypto::SessionCipher::from_v6(hash, a, b, role);
}

// Two nodes on a runtime of their own with one sealed session between them:
// `viewer` is the viewer's end, `host` the host's.
struct SessionPair {
  core::runtime::Runtime rt{4, 4};
  std::shared_ptr<conn::Node> a, b;
  std::optional<conn::Session> viewer, host;

  SessionPair() {
    conn::NodeIdentity ida{};
    ida[0] = 1;
    conn::NodeIdentity idb{};
    idb[0] = 2;
    const auto relay = conn::SocketAddress::loopback_v4(9);
    a = conn::Node::bind("a", {}, conn::SocketAddress::loopback_v4(0), relay, ida, conn::NetworkMode::Auto, {.runtime = &rt})
            .value();
    b = conn::Node::bind("b", {}, conn::SocketAddress::loopback_v4(0), relay, idb, conn::NetworkMode::Auto, {.runtime = &rt})
            .value();
    viewer = install(*a, b->local_addr(), core::crypto::Role::Initiator);
    host = install(*b, a->local_addr(), core::crypto::Role::Responder);
    if (!viewer || !host) {
      std::fprintf(stderr, "the session between the two nodes did not open\n");
      std::exit(1);
    }
  }
  ~SessionPair() { rt.shutdown(); }
  std::optional<conn::Session> install(conn::Node& node, const conn::SocketAddress& peer, core::crypto::Role role) {
    auto fut = asio::co_spawn(
        core::runtime::executor(rt),
        [&]() -> asio::awaitable<std::optional<conn::Session>> {
          auto locked = co_await conn::lock_state(conn::core_of(node));
          co_return conn::install_session(conn::core_of(node), *locked, kSessionId,
                                          conn::NewSession{.peer_addr = peer, .cipher = session_cipher(role)});
        },
        asio::use_future);
    return fut.get();
  }
};

// A queue's messages into the session, as the session tasks send them.
asio::awaitable<void> session_outbound(conn::Session* session, core::runtime::Receiver<wire::DataMsg> out) {
  while (auto msg = co_await out.receive()) {
    if (!(co_await session->send_message(Message::encode_data(*msg)))) co_return;
  }
}

// The session's data messages to `deliver`, as the session tasks hand them on.
template <class F>
asio::awaitable<void> session_inbound(conn::Session* session, F deliver) {
  while (auto payload = co_await session->recv()) {
    auto decoded = Message::decode(*payload);
    if (!decoded) continue;
    if (auto* data = std::get_if<Message::Data>(&decoded.value().value)) deliver(std::move(data->msg));
  }
}

// The yardstick: a one-byte terminal message answered at once by the far end.
std::vector<double> session_round_trips(int samples) {
  SessionPair p;
  asio::co_spawn(core::runtime::executor(p.rt),
                 [&]() -> asio::awaitable<void> {
                   while (auto payload = co_await p.host->recv()) {
                     if (!(co_await p.host->send_message(std::move(*payload)))) co_return;
                   }
                 },
                 asio::detached);
  auto fut = asio::co_spawn(
      core::runtime::executor(p.rt),
      [&]() -> asio::awaitable<std::vector<double>> {
        std::vector<double> out;
        const Bytes msg = Message::encode_data(wire::DataMsg(wire::TermData{1, 0, Bytes{'a'}}));
        for (int i = 0; i < samples + 50; ++i) {
          const auto t0 = Clock::now();
          (void)co_await p.viewer->send_message(msg);
          (void)co_await p.viewer->recv();
          if (i >= 50) out.push_back(micros(Clock::now() - t0));
        }
        co_return out;
      },
      asio::use_future);
  return fut.get();
}

// The viewer's client and the host task, each on its end of the session.
struct EndToEnd {
  Job& job;
  SessionPair pair;
  std::optional<term::TerminalClient> client;
  std::uint32_t term = 0;
  std::atomic<std::size_t> received{0};
  std::mutex mu;
  std::string tail;  // guarded by mu

  explicit EndToEnd(Job& j) : job(j) {
    auto ex = core::runtime::executor(pair.rt);
    auto [host_out, host_out_rx] = core::runtime::make_channel<wire::DataMsg>(256);
    term::TerminalHostHooks hooks;
    hooks.policy = [] { return std::optional<std::string>(); };
    hooks.spawn = [this](std::uint16_t c, std::uint16_t r, std::shared_ptr<core::runtime::Notify> wake) {
      return term::pty::spawn_shell(bash_command(), c, r, std::move(wake), job.deps());
    };
    term::HostOptions ho;
    ho.executor = ex;
    term::HostSender host_in = term::host_new(hooks, std::move(host_out), ho);

    auto [viewer_out, viewer_out_rx] = core::runtime::make_channel<wire::DataMsg>(256);
    term::ClientOptions co;
    co.executor = ex;
    client = term::client_new(
        std::move(viewer_out),
        [this](std::string_view name, const core::json::Value& v) {
          if (name != "terminal-data") return;
          Bytes b;
          if (!from_base64(*v.find("data")->if_string(), b)) return;
          {
            std::scoped_lock hold(mu);
            tail.append(b.begin(), b.end());
            if (tail.size() > 8192) tail.erase(0, tail.size() - 64);
          }
          client->consumed(term, b.size());
          received += b.size();
        },
        kSessionId, co);
    conn::Session* vs = &*pair.viewer;
    conn::Session* hs = &*pair.host;
    asio::co_spawn(ex, session_outbound(vs, std::move(viewer_out_rx)), asio::detached);
    asio::co_spawn(ex, session_outbound(hs, std::move(host_out_rx)), asio::detached);
    asio::co_spawn(ex, session_inbound(vs, [this](wire::DataMsg m) { client->on_message(std::move(m)); }), asio::detached);
    asio::co_spawn(ex,
                   session_inbound(hs, [q = std::move(host_in)](wire::DataMsg m) mutable { (void)q.try_send(std::move(m)); }),
                   asio::detached);
    term = *client->open(80, 24);
  }
  ~EndToEnd() {
    pair.rt.shutdown();
    client.reset();
  }
  void type(std::string_view s) { (void)client->input(term, as_bytes(s)); }
  void until(std::string_view marker) {
    while (true) {
      {
        std::scoped_lock hold(mu);
        if (tail.find(marker) != std::string::npos) {
          tail.clear();
          return;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }
};

void report(const char* what, const std::vector<double>& ours, const std::vector<double>& raw) {
  const double m_ours = percentile(ours, 0.5), m_raw = percentile(raw, 0.5);
  const double limit = 1.5 * m_raw + 1000.0;
  std::printf("ratio: %s: median %.1f us against raw %.1f us (%.2fx; target at most 1.5x + 1 ms = %.1f us) %s; "
              "p99 %.1f us against raw %.1f us\n",
              what, m_ours, m_raw, m_ours / m_raw, limit, m_ours <= limit ? "met" : "NOT met",
              percentile(ours, 0.99), percentile(raw, 0.99));
}

}  // namespace

// One echo sample: type, wait for the first byte back, then let the rest of
// the echo arrive so the next sample starts clean.
template <class Shell, class Step>
double sample(Shell& shell, std::string_view key, Step step) {
  const std::size_t before = shell.received;
  const auto t0 = Clock::now();
  shell.type(key);
  while (shell.received == before) step();
  const double us = micros(Clock::now() - t0);
  const auto settle = Clock::now() + 2ms;
  while (Clock::now() < settle) step();
  return us;
}

int main() {
  Job job;
  // (a) Keystroke echo: a letter, then a rubout, so the line stays short.
  std::vector<double> raw_echo, task_echo;
  {
    RawShell raw(job);
    raw.type("echo M$((6*7))K\n");
    raw.until("M42K");
    for (int i = 0; i < kSamples; ++i) {
      raw_echo.push_back(sample(raw, i % 2 == 0 ? "a" : "\x7f", [] { std::this_thread::yield(); }));
    }
  }
  {
    TaskShell task(job);
    task.type("echo M$((6*7))K\n");
    task.until("M42K");
    for (int i = 0; i < kSamples; ++i) {
      task_echo.push_back(sample(task, i % 2 == 0 ? "a" : "\x7f", [&] { task.step(); }));
    }
  }
  report("keystroke echo through the terminal host", task_echo, raw_echo);

  // (c) End to end, beside the raw echo and the session's round trip.
  const std::vector<double> round_trips = session_round_trips(kSamples);
  std::vector<double> e2e_echo;
  {
    EndToEnd e2e(job);
    e2e.type("echo M$((6*7))K\n");
    e2e.until("M42K");
    for (int i = 0; i < kSamples; ++i) {
      e2e_echo.push_back(sample(e2e, i % 2 == 0 ? "a" : "\x7f", [] { std::this_thread::yield(); }));
    }
  }
  {
    const double m_e2e = percentile(e2e_echo, 0.5), m_raw = percentile(raw_echo, 0.5);
    const double m_rtt = percentile(round_trips, 0.5);
    const double limit = 1.5 * (m_raw + m_rtt) + 1000.0;
    std::printf("ratio: keystroke echo through the terminal client and a sealed session: median %.1f us against raw "
                "pty %.1f us + session round trip %.1f us (%.2fx their sum; target at most 1.5x + 1 ms = %.1f us) %s; "
                "p99 %.1f us against raw pty %.1f us and round trip %.1f us\n",
                m_e2e, m_raw, m_rtt, m_e2e / (m_raw + m_rtt), limit, m_e2e <= limit ? "met" : "NOT met",
                percentile(e2e_echo, 0.99), percentile(raw_echo, 0.99), percentile(round_trips, 0.99));
  }

  // (b) Bulk output.
  const long hwm_before = high_water_kib();
  double raw_s = 0, task_s = 0;
  {
    RawShell raw(job);
    raw.type("echo M$((6*7))K\n");
    raw.until("M42K");
    const std::size_t start = raw.received;
    const auto t0 = Clock::now();
    raw.type(kBulkCommand);
    raw.until("M42K");
    raw_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::size_t total = raw.received - start;
    std::printf("raw pty: %zu bytes in %.3f s (%.1f MB/s)\n", total, raw_s, total / raw_s / 1e6);
  }
  const long hwm_raw = high_water_kib();
  {
    TaskShell task(job);
    task.type("echo M$((6*7))K\n");
    task.until("M42K");
    task.seen.clear();
    task.received = 0;
    task.held_max = 0;
    const auto t0 = Clock::now();
    task.type(kBulkCommand);
    while (task.seen.find("M42K") == std::string::npos) {
      task.step();
      if (task.seen.size() > 8192) task.seen.erase(0, task.seen.size() - 64);
    }
    task_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("terminal host: %zu bytes in %.3f s (%.1f MB/s)\n", task.received, task_s,
                task.received / task_s / 1e6);
    std::printf("host memory high-water: %zu bytes of shell output held for the terminal (bound: 65536 + 5 x 4096 = "
                "86016) %s\n",
                task.held_max, task.held_max <= 86016 ? "met" : "NOT met");
  }
  const long hwm_task = high_water_kib();
  std::printf("ratio: bulk output through the terminal host: %.2fx the raw pty's time (%zu bytes)\n", task_s / raw_s,
              kBulkBytes);
  std::printf("process memory high-water: %ld KiB before, %ld KiB after the raw run, %ld KiB after the task's run "
              "(bound per terminal: 64 KiB + 5 blocks of 4 KiB = 84 KiB)\n",
              hwm_before, hwm_raw, hwm_task);
  return 0;
}
