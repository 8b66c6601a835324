// The terminal client: its operations and turns with a ManualClock and a
// host end made of the host's kind of stream, and the task on a test
// io_context emitting events and sending to a session queue.

#include "kestrune-core/terminal/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/json/bind.hpp"
#include "common/testing/short_dir.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/terminal/host.hpp"
#include "kestrune-core/terminal/messages.hpp"
#include "terminal/shell_rig.hpp"
#include "kestrune-core/tests/runtime/support.hpp"

namespace kestrune::core::terminal {
namespace {

using namespace std::chrono_literals;
namespace cev = client_event;
namespace wire = service::wire;

template <class T>
std::vector<T> client_only(const std::vector<wire::DataMsg>& msgs) {
  std::vector<T> got;
  for (const auto& m : msgs) {
    if (auto* p = std::get_if<T>(&static_cast<const wire::DataMsgVariant&>(m))) got.push_back(*p);
  }
  return got;
}

// One client, its time, and for each terminal the host's stream of it.
struct ClientRig {
  runtime::ManualClock clock;
  runtime::MillisClock millis{clock};
  TerminalClient client;
  std::map<std::uint32_t, forward::ReliableStream> host;
  std::vector<wire::DataMsg> to_host;
  std::vector<TerminalEvent> events;

  explicit ClientRig(std::uint32_t first_id = 11) : client(millis, first_id) { (void)millis.now_ms(); }

  std::uint64_t now() const { return millis.now_ms(); }
  void advance(std::chrono::milliseconds by) { clock.advance(by); }

  void turn() {
    auto c = client.collect(now());
    for (auto& m : c.outgoing) to_host.push_back(std::move(m));
    for (auto& e : c.events) events.push_back(std::move(e));
  }
  // The host end takes what the client sent, as the host task does.
  void host_takes() {
    for (auto& m : to_host) {
      std::visit(overloaded{
                     [&](wire::TermOpen& o) {
                       if (!host.contains(o.id)) {
                         host.emplace(o.id, forward::ReliableStream::make(now(), forward::kTerminalStream, true));
                       }
                     },
                     [&](wire::TermData& d) {
                       if (auto it = host.find(d.id); it != host.end()) {
                         it->second.on_data(d.seq, forward::segment::Data{d.data}, now());
                       }
                     },
                     [&](wire::TermAck& a) {
                       if (auto it = host.find(a.id); it != host.end()) it->second.on_ack(a.ack, a.sack, a.wnd, now());
                     },
                     [&](wire::TermClose& c) {
                       if (auto it = host.find(c.id); it != host.end()) {
                         it->second.on_data(c.seq, forward::segment::Close{c.reason}, now());
                       }
                     },
                     [](auto&) {},
                 },
                 static_cast<wire::DataMsgVariant&>(m));
    }
    to_host.clear();
  }
  void host_sends(std::uint32_t id) {
    for (auto& o : host.at(id).on_timer(now())) client.on_message(to_term_message(id, std::move(o)));
  }
  // Rounds of both ends until nothing more moves.
  void exchange(std::uint32_t id, int rounds = 6) {
    for (int i = 0; i < rounds; ++i) {
      turn();
      host_takes();
      if (host.contains(id)) host_sends(id);
    }
    turn();
  }
  std::uint32_t open_heard(std::uint16_t cols = 80, std::uint16_t rows = 24) {
    auto id = client.open(cols, rows);
    EXPECT_TRUE(id.ok());
    exchange(*id);
    return *id;
  }
  std::string data_of(std::uint32_t id) const {
    std::string s;
    for (const auto& e : events) {
      if (auto* d = std::get_if<cev::Data>(&e); d && d->term == id) s.append(d->bytes.begin(), d->bytes.end());
    }
    return s;
  }
  std::vector<TerminalEvent> events_of(std::uint32_t id) const {
    std::vector<TerminalEvent> got;
    for (const auto& e : events) {
      const std::uint32_t term = std::visit([](const auto& x) { return x.term; }, e);
      if (term == id && !std::holds_alternative<cev::Data>(e)) got.push_back(e);
    }
    return got;
  }
};

Bytes client_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(TerminalClientTest, FifthOpenIsRefusedAndARemovedTerminalMakesRoom) {
  ClientRig rig(100);
  ASSERT_EQ(*rig.client.open(80, 24), 100u);
  rig.advance(5000ms);
  for (std::uint32_t want : {101u, 102u, 103u}) ASSERT_EQ(*rig.client.open(80, 24), want);
  auto fifth = rig.client.open(80, 24);
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error(), "limit");
  rig.turn();
  // The refused open sent nothing and used no id.
  EXPECT_EQ(client_only<wire::TermOpen>(rig.to_host).size(), 4u);
  EXPECT_EQ(rig.client.next_id(), 104u);

  rig.advance(5000ms);  // the first one has had no answer for 10 s
  rig.turn();
  EXPECT_EQ(rig.client.terminal_count(), 3u);
  EXPECT_EQ(*rig.client.open(80, 24), 104u);
}

TEST(TerminalClientTest, IdsWrapPastTheLargestToOne) {
  ClientRig rig(std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(*rig.client.open(80, 24), 4294967295u);
  EXPECT_EQ(*rig.client.open(80, 24), 1u);
  EXPECT_EQ(*rig.client.open(80, 24), 2u);
}

TEST(TerminalClientTest, FirstIdsAreOddAndBelowTwoToThe24) {
  boost::asio::io_context ctx;
  for (int i = 0; i < 32; ++i) {
    auto [tx, rx] = runtime::make_channel<wire::DataMsg>(4);
    ClientOptions o;
    o.executor = ctx.get_executor();
    const TerminalClient c = client_new(std::move(tx), {}, 1, o);
    EXPECT_EQ(c.next_id() % 2, 1u);
    EXPECT_LT(c.next_id(), 1u << 24);
  }
  runtime::testing::settle(ctx);
}

TEST(TerminalClientTest, AHostThatNeverAnswersGetsTwentyOpensThenNoAnswer) {
  ClientRig rig;
  const std::uint32_t id = *rig.client.open(100, 30);
  for (int ms = 0; ms < 10'000; ms += 100) {
    rig.turn();
    // Between requests the client sleeps until the next one.
    auto wake = rig.client.next_wake(rig.now());
    ASSERT_TRUE(wake);
    EXPECT_EQ(*wake, (rig.now() / 500 + 1) * 500);
    rig.advance(100ms);
  }
  auto opens = client_only<wire::TermOpen>(rig.to_host);
  EXPECT_EQ(opens.size(), 20u);
  EXPECT_EQ(opens.front(), (wire::TermOpen{id, 100, 30}));
  EXPECT_TRUE(rig.events.empty());
  rig.turn();
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0], TerminalEvent(cev::Closed{id, "no-answer"}));
  EXPECT_EQ(rig.client.terminal_count(), 0u);
  EXPECT_FALSE(rig.client.next_wake(rig.now()));
}

TEST(TerminalClientTest, ARefusalGivesOnlyClosedWithTheHostsReason) {
  ClientRig rig;
  const std::uint32_t id = *rig.client.open(80, 24);
  rig.turn();
  rig.client.on_message(wire::TermClose{id, 0, "limit"});
  rig.turn();
  EXPECT_EQ(rig.events, (std::vector<TerminalEvent>{cev::Closed{id, "limit"}}));
  // The stream answers with its own close; the host acks it as a close of a terminal it does not know.
  auto closes = client_only<wire::TermClose>(rig.to_host);
  ASSERT_EQ(closes.size(), 1u);
  rig.client.on_message(wire::ack_unknown_term_close(closes[0]));
  rig.turn();
  EXPECT_EQ(rig.client.terminal_count(), 0u);
  EXPECT_EQ(rig.events.size(), 1u);
}

TEST(TerminalClientTest, ACloseForAnUnknownTerminalIsAcknowledged) {
  struct Case {
    std::uint32_t seq;
    std::uint32_t ack;
  };
  for (const Case c : {Case{0, 1}, Case{41, 42}, Case{4294967295u, 4294967295u}}) {
    ClientRig rig;
    rig.client.on_message(wire::TermClose{77, c.seq, "x"});
    rig.client.on_message(wire::TermData{78, 0, client_bytes("dropped")});
    rig.turn();
    EXPECT_EQ(rig.to_host, (std::vector<wire::DataMsg>{wire::TermAck{77, c.ack, {}, 0}})) << c.seq;
    EXPECT_TRUE(rig.events.empty());
  }
}

TEST(TerminalClientTest, ResizeSendsThreeTimesOnlyForARealChange) {
  ClientRig rig;
  const std::uint32_t id = rig.open_heard(80, 24);
  ASSERT_EQ(rig.events_of(id), (std::vector<TerminalEvent>{cev::Opened{id}}));
  struct Case {
    std::uint16_t cols, rows;
  };
  for (const Case c : {Case{80, 24}, Case{0, 30}, Case{100, 0}}) {
    rig.client.resize(id, c.cols, c.rows);
    rig.to_host.clear();
    for (int i = 0; i < 4; ++i) {
      rig.turn();
      rig.advance(1000ms);
    }
    EXPECT_TRUE(client_only<wire::TermResize>(rig.to_host).empty()) << c.cols << "x" << c.rows;
  }
  rig.to_host.clear();
  rig.client.resize(id, 120, 40);
  for (int ms = 0; ms <= 5000; ms += 250) {
    rig.turn();
    rig.advance(250ms);
  }
  EXPECT_EQ(client_only<wire::TermResize>(rig.to_host),
            (std::vector<wire::TermResize>(3, wire::TermResize{id, 120, 40})));
}

TEST(TerminalClientTest, OutputOnItsWayAfterACloseIsShownUntilTheHostCloses) {
  ClientRig rig;
  const std::uint32_t id = rig.open_heard();
  ASSERT_EQ(rig.host.at(id).offer(client_bytes("still coming")), 12u);
  auto in_flight = rig.host.at(id).on_timer(rig.now());
  rig.client.close(id);
  for (auto& o : in_flight) rig.client.on_message(to_term_message(id, std::move(o)));
  rig.turn();
  EXPECT_EQ(rig.data_of(id), "still coming");
  EXPECT_EQ(rig.events_of(id), (std::vector<TerminalEvent>{cev::Opened{id}}));
  // The host answers the close with its own, with no reason.
  rig.host_takes();
  rig.host.at(id).queue_close("");
  rig.host_sends(id);
  rig.turn();
  EXPECT_EQ(rig.events_of(id), (std::vector<TerminalEvent>{cev::Opened{id}, cev::Closed{id, "closed"}}));
  rig.exchange(id);
  EXPECT_EQ(rig.client.terminal_count(), 0u);
  EXPECT_EQ(rig.events_of(id).size(), 2u);
  // Typed bytes are refused once the terminal is closing or gone.
  EXPECT_EQ(rig.client.input(id, client_bytes("late")), 0u);
}

// Once the window has its "terminal-closed", output that still comes (a
// host sending past its own close, or resending what was shown) is never
// shown, yet it is answered at once so the host stops resending it.
TEST(TerminalClientTest, OutputAfterClosedIsDroppedButAcknowledged) {
  ClientRig rig;
  const std::uint32_t id = rig.open_heard();
  forward::ReliableStream& h = rig.host.at(id);
  ASSERT_EQ(h.offer(client_bytes("shown")), 5u);
  h.queue_close("exit:0");
  std::uint32_t close_seq = 0;
  for (auto& o : h.on_timer(rig.now())) {
    if (auto* c = std::get_if<forward::output::Close>(&o)) close_seq = c->seq;
    rig.client.on_message(to_term_message(id, std::move(o)));
  }
  ASSERT_GT(close_seq, 0u);
  rig.turn();
  ASSERT_EQ(rig.data_of(id), "shown");
  ASSERT_EQ(rig.events_of(id), (std::vector<TerminalEvent>{cev::Opened{id}, cev::Closed{id, "exit:0"}}));
  // The client's answering close is not yet acknowledged, so the terminal stays.
  ASSERT_EQ(rig.client.terminal_count(), 1u);

  struct Case {
    std::string_view what;
    std::uint32_t seq;
  };
  for (const Case c : {Case{"past the close", close_seq + 1}, Case{"the close again", close_seq},
                       Case{"a resend of shown data", close_seq - 1}}) {
    const std::size_t before = rig.to_host.size();
    if (c.seq == close_seq) {
      rig.client.on_message(wire::TermClose{id, c.seq, "exit:0"});
    } else {
      rig.client.on_message(wire::TermData{id, c.seq, client_bytes("late")});
    }
    rig.turn();
    EXPECT_EQ(rig.data_of(id), "shown") << c.what;
    EXPECT_EQ(rig.events_of(id).size(), 2u) << c.what;
    auto acks = client_only<wire::TermAck>({rig.to_host.begin() + static_cast<std::ptrdiff_t>(before), rig.to_host.end()});
    ASSERT_EQ(acks.size(), 1u) << c.what;
    EXPECT_EQ(acks[0].ack, close_seq + 1) << c.what;
  }
  // The host acknowledges the client's close and the terminal goes, with no second event.
  rig.exchange(id);
  EXPECT_EQ(rig.client.terminal_count(), 0u);
  EXPECT_EQ(rig.events_of(id).size(), 2u);
}

TEST(TerminalClientTest, DataNumberedBeforeAnEarlyCloseIsShownBeforeIt) {
  ClientRig rig;
  const std::uint32_t id = rig.open_heard();
  // A host close that arrives ahead of data numbered before it.
  forward::ReliableStream& h = rig.host.at(id);
  ASSERT_EQ(h.offer(client_bytes("early")), 5u);
  auto first = h.on_timer(rig.now());  // data seq 0, withheld
  h.queue_close("exit:0");
  auto second = h.on_timer(rig.now());  // the close, seq 1
  for (auto& o : second) rig.client.on_message(to_term_message(id, std::move(o)));
  rig.turn();
  EXPECT_TRUE(rig.data_of(id).empty());
  for (auto& o : first) rig.client.on_message(to_term_message(id, std::move(o)));
  rig.turn();
  // The data came in order before the close: it is shown, then the close.
  EXPECT_EQ(rig.data_of(id), "early");
  EXPECT_EQ(rig.events_of(id), (std::vector<TerminalEvent>{cev::Opened{id}, cev::Closed{id, "exit:0"}}));
}

TEST(TerminalClientTest, InputQueueHoldsOneMebibyteAndDrainsIntoTheStream) {
  ClientRig rig;
  const std::uint32_t id = *rig.client.open(80, 24);
  const Bytes two_mib(2 * 1'048'576, std::uint8_t{'a'});
  EXPECT_EQ(rig.client.input(id, two_mib), 1'048'576u);
  EXPECT_EQ(rig.client.input(id, client_bytes("x")), 0u);
  EXPECT_EQ(rig.client.input(999, client_bytes("x")), 0u);
  rig.exchange(id);
  // Once heard, the stream takes at most its 64 KiB and the queue makes room again.
  const std::size_t room = rig.client.input(id, two_mib);
  EXPECT_GE(room, 65'536u - 1191u);
  EXPECT_LE(room, 65'536u * 2);
  // Everything accepted reaches the host, in order.
  std::string got;
  for (int i = 0; i < 400 && got.size() < 1'048'576 + room; ++i) {
    rig.exchange(id, 1);
    Bytes b = rig.host.at(id).take_received();
    rig.host.at(id).consumed(b.size(), rig.now());
    got.append(b.begin(), b.end());
    rig.advance(1ms);
  }
  EXPECT_EQ(got.size(), 1'048'576 + room);
  EXPECT_EQ(got.find_first_not_of('a'), std::string::npos);
}

TEST(TerminalClientTest, OutputWaitsForTheWindowToReportIt) {
  ClientRig rig;
  const std::uint32_t id = rig.open_heard();
  const std::string line(1000, 'o');
  // The host offers far more than one window of 32 segments.
  std::size_t offered = 0;
  std::size_t shown = 0;
  for (int i = 0; i < 200; ++i) {
    offered += rig.host.at(id).offer(client_bytes(line));
    rig.exchange(id, 1);
    rig.advance(10ms);
  }
  shown = rig.data_of(id).size();
  EXPECT_LE(shown, 32u * 1191u);
  EXPECT_GT(shown, 0u);
  rig.client.consumed(id, shown);
  for (int i = 0; i < 20; ++i) {
    rig.exchange(id, 1);
    rig.advance(10ms);
  }
  EXPECT_GT(rig.data_of(id).size(), shown);
  (void)offered;
}

TEST(TerminalClientTest, EventPayloadsKeepTheirMemberOrderAndPaddedBase64) {
  EXPECT_EQ(json::to_text(event_payload(5, cev::Opened{9})), R"({"id":5,"term":9})");
  EXPECT_EQ(json::to_text(event_payload(5, cev::Data{9, client_bytes("ab")})), R"({"id":5,"term":9,"data":"YWI="})");
  EXPECT_EQ(json::to_text(event_payload(5, cev::Closed{9, "exit:3"})), R"({"id":5,"term":9,"reason":"exit:3"})");
  EXPECT_EQ(event_name(cev::Opened{}), "terminal-opened");
  EXPECT_EQ(event_name(cev::Data{}), "terminal-data");
  EXPECT_EQ(event_name(cev::Closed{}), "terminal-closed");
}

// The task: time from a ManualClock, events through a sink that calls back
// into the client (which would hang if the lock were still held).
TEST(TerminalClientTest, TaskEmitsAndSendsOutsideTheLockAndEndsWithTheLastHandle) {
  boost::asio::io_context ctx;
  runtime::ManualClock clock;
  runtime::MillisClock millis{clock};
  auto [tx, rx] = runtime::make_channel<wire::DataMsg>(64);
  std::vector<std::pair<std::string, std::string>> emitted;
  std::optional<TerminalClient> client;
  ClientOptions o;
  o.executor = ctx.get_executor();
  o.clock = &clock;
  o.millis = &millis;
  client = client_new(
      std::move(tx),
      [&](std::string_view name, const json::Value& payload) {
        (void)client->terminal_count();
        emitted.emplace_back(std::string(name), json::to_text(payload));
      },
      42, o);
  runtime::testing::settle(ctx);
  const std::uint32_t id = *client->open(80, 24);
  runtime::testing::settle(ctx);
  auto m = rx.try_receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, wire::DataMsg(wire::TermOpen{id, 80, 24}));
  // The next request comes from the timer alone.
  clock.advance(500ms);
  runtime::testing::settle(ctx);
  EXPECT_TRUE(rx.try_receive());
  client->on_message(wire::TermData{id, 0, client_bytes("hi")});
  runtime::testing::settle(ctx);
  const std::string t = std::to_string(id);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0], (std::pair<std::string, std::string>{"terminal-opened", R"({"id":42,"term":)" + t + "}"}));
  EXPECT_EQ(emitted[1],
            (std::pair<std::string, std::string>{"terminal-data", R"({"id":42,"term":)" + t + R"(,"data":"aGk="})"}));
  client.reset();
  runtime::testing::settle(ctx);
  // The task has ended and let go of the session's sender.
  while (rx.try_receive()) {
  }
  bool ended = false;
  runtime::testing::start(ctx, [&]() -> boost::asio::awaitable<void> { ended = !(co_await rx.receive()); });
  runtime::testing::settle(ctx);
  EXPECT_TRUE(ended);
}


// The client against the host task with a real bash, both tasks on one
// io_context: the size, what is typed, and the shell's end.
TEST(TerminalClientTest, RealBashThroughTheHostTask) {
  kestrune::testing::ShortTempDir home;
  testing::ShellRig shells;
  boost::asio::io_context ctx;
  auto [to_viewer, from_host] = runtime::make_channel<wire::DataMsg>(256);
  TerminalHostHooks hooks;
  hooks.policy = [] { return std::optional<std::string>(); };
  const auto command = pty::default_shell(testing::bash_sources(home.path().string()));
  hooks.spawn = [&](std::uint16_t cols, std::uint16_t rows, std::shared_ptr<runtime::Notify> wake) {
    return pty::spawn_shell(command, cols, rows, std::move(wake), shells.deps);
  };
  HostOptions ho;
  ho.executor = ctx.get_executor();
  auto host_queue = host_new(hooks, std::move(to_viewer), ho);

  std::vector<std::pair<std::string, json::Value>> emitted;
  ClientOptions co;
  co.executor = ctx.get_executor();
  std::optional<TerminalClient> owned = client_new(
      std::move(host_queue), [&](std::string_view name, const json::Value& v) { emitted.emplace_back(std::string(name), v); }, 9,
      co);
  TerminalClient& client = *owned;
  const std::uint32_t term = *client.open(100, 30);
  std::string screen;
  std::optional<std::string> closed;
  std::size_t next_event = 0;
  auto run_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      ctx.run_for(5ms);
      while (auto m = from_host.try_receive()) client.on_message(std::move(*m));
      for (; next_event < emitted.size(); ++next_event) {
        const auto& [name, v] = emitted[next_event];
        if (name == "terminal-data") {
          Bytes b;
          ASSERT_TRUE(from_base64(*v.find("data")->if_string(), b));
          screen.append(b.begin(), b.end());
          client.consumed(term, b.size());
        } else if (name == "terminal-closed") {
          closed = *v.find("reason")->if_string();
        }
      }
    }
  };
  auto type = [&](std::string_view line) { EXPECT_EQ(client.input(term, client_bytes(line)), line.size()); };
  type("stty size\n");
  run_until([&] { return screen.find("30 100") != std::string::npos; });
  EXPECT_NE(screen.find("30 100"), std::string::npos) << screen;
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted[0].first, "terminal-opened");
  type("echo kestrune-$((6*7))\n");
  run_until([&] { return screen.find("kestrune-42\r\n") != std::string::npos; });
  EXPECT_NE(screen.find("kestrune-42\r\n"), std::string::npos) << screen;
  type("exit 3\n");
  run_until([&] { return closed.has_value() && client.terminal_count() == 0; });
  EXPECT_EQ(closed, "exit:3");
  EXPECT_EQ(client.terminal_count(), 0u);
  // Both tasks end before their io_context goes: the client with its last
  // handle, the host with the client's sender.
  owned.reset();
  for (int i = 0; i < 100 && ctx.poll() > 0; ++i) ctx.run_for(5ms);
  ctx.run_for(50ms);
}

// 20 MB of Base64 text printed by a real bash reaches the window whole and
// in order through both tasks. While the window withholds what it has
// written, output stops after one window; it resumes once the window
// reports. At the end the io_context goes with both tasks still parked.
TEST(TerminalClientTest, BulkOutputArrivesWholeAndWaitsForTheWindow) {
  kestrune::testing::ShortTempDir home;
  testing::ShellRig shells;
  // 15,000,000 pseudo-random bytes as Base64, 76 to a line.
  std::string text;
  {
    std::mt19937 gen(88);
    Bytes raw(15'000'000);
    for (auto& b : raw) b = static_cast<std::uint8_t>(gen());
    const std::string b64 = to_base64(raw);
    for (std::size_t i = 0; i < b64.size(); i += 76) {
      text.append(b64, i, 76);
      text.push_back('\n');
    }
  }
  ASSERT_GT(text.size(), 20'000'000u);
  const auto file = home.path() / "bulk.txt";
  {
    std::ofstream out(file, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good());
  }
  // What the terminal makes of it: each line ends "\r\n".
  crypto::Sha256 want_hash;
  std::size_t want_size = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t nl = text.find('\n', i);
    const std::string_view line = std::string_view(text).substr(i, nl - i);
    i = nl + 1;
    const std::string_view crlf = "\r\n";
    want_hash.update(ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    want_hash.update(ByteView(reinterpret_cast<const std::uint8_t*>(crlf.data()), crlf.size()));
    want_size += line.size() + 2;
  }

  std::optional<boost::asio::io_context> ctx(std::in_place);
  auto [to_viewer, from_host] = runtime::make_channel<wire::DataMsg>(256);
  TerminalHostHooks hooks;
  hooks.policy = [] { return std::optional<std::string>(); };
  const auto command = pty::default_shell(testing::bash_sources(home.path().string()));
  hooks.spawn = [&](std::uint16_t cols, std::uint16_t rows, std::shared_ptr<runtime::Notify> wake) {
    return pty::spawn_shell(command, cols, rows, std::move(wake), shells.deps);
  };
  HostOptions ho;
  ho.executor = ctx->get_executor();
  auto host_queue = host_new(hooks, std::move(to_viewer), ho);

  std::string screen;
  std::optional<std::string> closed;
  bool reporting = false;
  std::size_t withheld = 0;
  std::uint32_t term = 0;
  std::optional<TerminalClient> client;
  ClientOptions co;
  co.executor = ctx->get_executor();
  client = client_new(
      std::move(host_queue),
      [&](std::string_view name, const json::Value& v) {
        if (name == "terminal-data") {
          Bytes b;
          ASSERT_TRUE(from_base64(*v.find("data")->if_string(), b));
          screen.append(b.begin(), b.end());
          if (reporting) {
            client->consumed(term, b.size());
          } else {
            withheld += b.size();
          }
        } else if (name == "terminal-closed") {
          closed = *v.find("reason")->if_string();
        }
      },
      9, co);
  // The host's messages reach the client as the hold task hands them on.
  runtime::spawn(ctx->get_executor(), [&, rx = std::move(from_host)]() mutable -> runtime::Task<> {
    while (auto m = co_await rx.receive()) client->on_message(std::move(*m));
  });
  term = *client->open(100, 30);
  const std::string begin = "BEGIN-42\r\n";
  const std::string end = "END-42";
  auto run_until = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) ctx->run_for(20ms);
  };
  // Until nothing new has come for half a second.
  auto run_until_still = [&](std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto last_change = std::chrono::steady_clock::now();
    std::size_t seen = screen.size();
    while (std::chrono::steady_clock::now() < deadline && std::chrono::steady_clock::now() - last_change < 500ms) {
      ctx->run_for(20ms);
      if (screen.size() != seen) {
        seen = screen.size();
        last_change = std::chrono::steady_clock::now();
      }
    }
  };
  const std::string line = "echo BEGIN-$((40+2)); cat '" + file.string() + "'; echo END-$((40+2))\n";
  ASSERT_EQ(client->input(term, client_bytes(line)), line.size());

  run_until_still(20s);
  const std::size_t window_bytes = std::size_t{forward::kTerminalStream.window} * wire::kStreamSegmentMaxBytes;
  EXPECT_GT(withheld, 0u);
  EXPECT_LE(withheld, window_bytes);
  EXPECT_EQ(screen.find(end + "\r\n"), std::string::npos);
  const std::size_t stalled_at = screen.size();

  reporting = true;
  client->consumed(term, withheld);
  run_until([&] { return screen.find(end + "\r\n", screen.size() > 64 ? screen.size() - 64 : 0) != std::string::npos; },
            180s);
  EXPECT_GT(screen.size(), stalled_at);
  const std::size_t from = screen.find(begin);
  ASSERT_NE(from, std::string::npos);
  const std::size_t to = screen.find(end + "\r\n", from + begin.size());
  ASSERT_NE(to, std::string::npos) << "got " << screen.size() << " bytes";
  const std::string_view got = std::string_view(screen).substr(from + begin.size(), to - from - begin.size());
  EXPECT_EQ(got.size(), want_size);
  EXPECT_EQ(crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(got.data()), got.size())), want_hash.finish());

  const std::string bye = "exit 0\n";
  ASSERT_EQ(client->input(term, client_bytes(bye)), bye.size());
  run_until([&] { return closed.has_value(); }, 15s);
  EXPECT_EQ(closed, "exit:0");
  // The client task, the host task and the pump are all still parked here.
  ctx.reset();
  client.reset();
}

}  // namespace
}  // namespace kestrune::core::terminal
