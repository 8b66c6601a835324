// The hold task's file road against the real sender, part server and pull:
// the host side's queue is read by the viewer's message hand-over (as the
// hold task does with the session's payloads), the viewer's play data queue
// by the host side's routes (acknowledgements, resend requests, ClipGet).
// Files land in a received-files folder and pulls in a folder of the test.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/clipboard/pull.hpp"
#include "app/clipboard/pull_set.hpp"
#include "app/clipboard/serve_part.hpp"
#include "app/clipboard/xfer.hpp"
#include "app/connections/connections.hpp"
#include "app/file_send/send.hpp"
#include "app/files/save_spool.hpp"
#include "app/play/hold/files.hpp"
#include "app/play/hold/messages.hpp"
#include "kestrune-core/service/wire/data_frames.hpp"
#include "file_send/two_node_support.hpp"
#include "files/inbound_support.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "support/hold_loop.hpp"

namespace kestrune::app::play::hold {
namespace {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;
namespace log = core::log;
using files::testing::ReceiveHome;
using files::testing::wait_until;
using namespace std::chrono_literals;

// Sends files from a host side to a viewer side and compares what lands on disk with what was
// sent, byte for byte. The first fixture joins the two sides with two in-memory queues and a
// reading coroutine on each, so file pieces flow one way and acknowledgements, resend requests and
// part requests the other. One test then repeats a folder pull over two real nodes, and the last
// fixture feeds files to the hold task itself on a manual clock. Events arrive on runtime threads
// while the test thread reads them, so a mutex guards them wherever a real runtime is used.
constexpr std::uint64_t kHfPlayId = 31;

// Fills the string from a xorshift generator, so the same n and seed give the same bytes on each
// run and a swapped or shifted piece shows up in a comparison. The state must not start at 0,
// which xorshift never leaves; the multiplication and + 1 give 2654435762 for seed 1.
std::string hf_bytes(std::size_t n, unsigned seed) {
  std::string b(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = static_cast<char>(x & 0xff);
  }
  return b;
}
// The temporary stream is closed at the end of the statement, so the bytes are in the file when
// this returns. The parent folder must exist already, since ofstream creates none.
void hf_write(const stdfs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// non-empty bytes but looks like a 0-byte one; hf_tree tells these two apart by listing names.
std::string hf_read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Maps each entry below root to its contents under a relative path with forward slashes. Folders
// get a trailing slash and an empty value, so an empty folder "empty/" cannot be mistaken for a
// 0-byte file "empty". The root itself is not listed, and a root that does not exist throws.
std::map<std::string, std::string> hf_tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const auto rel = stdfs::relative(e.path(), root).generic_string();
    out[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : hf_read(e.path());
  }
  return out;
}

// Wires a sender and a receiver together without a network: host_tx_ feeds viewer_loop, viewer_tx_
// feeds host_loop. The constructor starts both loops, so a test only has to send a file or start a
// pull and then look at the folders and the recorded events.
class HoldFileRoad : public ::testing::Test {
 protected:
  HoldFileRoad() {
    auto [htx, hrx] = core::runtime::make_channel<wire::DataMsg>(4096);
    auto [vtx, vrx] = core::runtime::make_channel<wire::DataMsg>(4096);
    host_tx_ = htx;
    viewer_tx_ = vtx;
    files_.transfers = home_.table();
    files_.transfers.clock = &platform::system_clock();
    // Acknowledgements and resend requests leave through the queue that host_loop reads. A pull in
    // these tests must use this same queue as its own, because a part registered under another
    // queue counts as another session's.
    files_.queue = vtx;
    files_.received_dir = [dir = received_] { return std::optional<stdfs::path>(dir); };
    files_.runtime = &rt_;
    // Called from runtime threads while the test thread may be in events_named, hence the lock.
    // The name is copied because a string_view does not own its characters.
    app_.emit = [this](std::string_view name, const core::json::Value& v) {
      std::scoped_lock lock(mu_);
      events_.emplace_back(std::string(name), v.to_text());
    };
    serve_.store = store_;
    serve_.queue = htx;
    serve_.runtime = &rt_;
    // The loops start after every field above is filled in: they run on the runtime's threads at
    // once and read files_, app_ and serve_ without a lock.
    core::runtime::spawn(core::runtime::executor(rt_), viewer_loop(std::move(hrx)), "viewer side");
    core::runtime::spawn(core::runtime::executor(rt_), host_loop(std::move(vrx)), "host side");
  }
  ~HoldFileRoad() override {
    // viewer_loop looks at stop_ once per round, and a round lasts 20 ms at most when no message
    // comes. host_loop has no such check and is not counted; it ends with its queue or with rt_,
    // which is destroyed before the other members.
    stop_ = true;
    wait_until([&] { return loops_ended_.load() == 1; });
  }

  // The hold task's part: every message from the host through the hand-over,
  // and the fast tick's held acknowledgements.
  asio::awaitable<void> viewer_loop(core::runtime::Receiver<wire::DataMsg> rx) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    MessageEnv env{.app = &app_, .session_id = kHfPlayId, .files = &files_};
    while (!stop_) {
      // The timer is set anew in each round, so held acknowledgements are flushed once 20 ms pass
      // without a message, not every 20 ms while pieces stream in.
      tick.expires_after(20ms);
      // Whichever finishes first cancels the other; index 0 is the receive, index 1 the timer.
      auto got = co_await (rx.receive() || tick.async_wait(asio::use_awaitable));
      if (got.index() == 0) {
        auto& m = std::get<0>(got);
        // An empty result means the queue is closed. Leaving by break still reaches the count
        // below, which the destructor waits for.
        if (!m) break;
        // The session carries a FileBin as a binary frame that arrives as a FileChunk.
        if (auto* bin = std::get_if<wire::FileBin>(&*m)) {
          *m = wire::DataMsg{wire::FileChunk{bin->id, bin->index, {bin->data.begin(), bin->data.end()}}};
        }
        handle_data(env, std::move(*m));
      } else {
        flush_held_acks(files_);
      }
    }
    ++loops_ended_;
  }
  // The host's handlers of what the viewer sends.
  asio::awaitable<void> host_loop(core::runtime::Receiver<wire::DataMsg> rx) {
    for (;;) {
      auto m = co_await rx.receive();
      if (!m) co_return;
      if (auto* a = std::get_if<wire::FileAck>(&*m)) {
        // Takes the queue that host_sends set as the send's session, together with the id, so the
        // acknowledgement reaches the send it belongs to.
        file_send::on_ack(host_tx_, a->id, a->got, a->high, std::move(a->missing));
      } else if (auto* r = std::get_if<wire::FileResend>(&*m)) {
        // Resending is awaited in a task of its own, so this loop goes on reading acknowledgements
        // meanwhile. The list, queue and id are moved or copied into the task because r points
        // into m, which is gone in the next round.
        core::runtime::spawn(
            core::runtime::executor(rt_),
            [missing = std::move(r->missing), q = host_tx_, id = r->id]() mutable -> core::runtime::Task<> {
              (void)co_await file_send::on_resend(std::move(missing), q, id);
            },
            "resend");
      } else if (auto* g = std::get_if<wire::ClipGet>(&*m)) {
        clipboard::serve_part_request(serve_, g->clip, g->index, g->xfer);
      }
    }
  }

  // Blocks the calling thread until the send ends, so it belongs on the test thread and not on one
  // of the runtime's. It gives false when run_send does or when 60 s pass; get() is reached only
  // once the result is ready, and rethrows what the coroutine threw, such as a missing source file
  // in file_size.
  bool host_sends(const stdfs::path& file, std::uint32_t id) {
    auto fut = asio::co_spawn(
        core::runtime::executor(rt_),
        [this, file, id]() -> asio::awaitable<bool> {
          file_send::SendRequest r;
          r.name = file.filename().string();
          r.source = file;
          r.session = host_tx_;
          r.size = stdfs::file_size(file);
          r.id = id;
          co_return co_await file_send::run_send(std::move(r));
        },
        asio::use_future);
    return fut.wait_for(60s) == std::future_status::ready && fut.get();
  }
  // Returns copies made under the lock, in order of arrival, so that callers can index and compare
  // them while further events come in.
  std::vector<std::pair<std::string, std::string>> events_named(std::string_view name) {
    std::scoped_lock lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events_) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }

  // Must stay ahead of received_ and source_, whose initial values are built from its root.
  ReceiveHome home_;
  stdfs::path received_ = home_.root / "Received";
  stdfs::path source_ = home_.root / "host-files";
  file_send::SessionSender host_tx_;
  file_send::SessionSender viewer_tx_;
  HoldFiles files_;
  HoldApp app_;
  std::shared_ptr<clipboard::OfferStore> store_ = std::make_shared<clipboard::OfferStore>();
  clipboard::PartServe serve_;
  // Guards events_, which emit fills and events_named reads.
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::atomic<bool> stop_{false};
  std::atomic<int> loops_ended_{0};
  core::runtime::Runtime rt_{2, 4};  // last: its tasks end before what they use
};

TEST_F(HoldFileRoad, AFileTheHostSendsArrivesInTheReceivedFilesFolderWithItsEvents) {
  stdfs::create_directories(source_);
  const auto bytes = hf_bytes(3'000'000, 1);
  hf_write(source_ / "report 1.bin", bytes);
  ASSERT_TRUE(host_sends(source_ / "report 1.bin", 9001));
  // The send can be over before the viewer side has finished the file on its own threads, so the
  // event is waited for rather than expected at once.
  ASSERT_TRUE(wait_until([&] { return !events_named("file-recv").empty(); }, 20s));
  auto recv = events_named("file-recv");
  ASSERT_EQ(recv.size(), 1u);
  EXPECT_NE(recv[0].second.find("\"ok\":true"), std::string::npos) << recv[0].second;
  // The peer in an event is the session id as text, here kHfPlayId.
  EXPECT_NE(recv[0].second.find("\"peer\":\"31\""), std::string::npos) << recv[0].second;
  EXPECT_EQ(hf_read(received_ / "report 1.bin"), bytes);
  auto begins = events_named("file-begin");
  ASSERT_EQ(begins.size(), 1u) << "the probe's repeated begins show once";
  EXPECT_EQ(begins[0].second, R"({"peer":"31","name":"report 1.bin","xferId":9001})");
  EXPECT_FALSE(events_named("file-progress").empty());
}

TEST_F(HoldFileRoad, ASetPulledThroughTheRoadArrivesWholeWithoutEventsOfItsOwn) {
  // The colon is there to be changed on the way: safe_name turns this into "Set one" at the
  // destination.
  const auto set = source_ / "Set: one";
  stdfs::create_directories(set / "inner folder" / "deeper");
  stdfs::create_directories(set / "empty folder");
  hf_write(set / "inner folder" / "große Datei.bin", hf_bytes(20'000'000, 2));
  // The names and sizes cover different cases: a large file with a non-ASCII name, a nested name
  // with a colon, a 0-byte file, a small one, and a folder with nothing in it.
  hf_write(set / "inner folder" / "deeper" / "a:b.txt", "colon");
  hf_write(set / "zero.txt", "");
  hf_write(set / "small file.txt", hf_bytes(3000, 3));
  auto offer = clipboard::build_offer(std::vector<stdfs::path>{set}, [](const stdfs::path&) { return true; });
  ASSERT_TRUE(offer.ok()) << offer.error();
  // Read before the offer is moved into the store on the next line.
  const auto total = offer.value().total;
  const auto clip = store_->add(std::make_shared<const clipboard::Offer>(std::move(offer.value())));

  const auto dest = home_.root / "dest";
  stdfs::create_directories(dest / "Set one");  // taken: the set lands in "Set one (1)"
  clipboard::PullContext ctx;
  // The same queue as files_.queue, so the arriving parts are taken for this pull's and not for
  // ordinary received files.
  ctx.queue = viewer_tx_;
  ctx.clip = clip;
  ctx.total = total;
  auto fut = asio::co_spawn(
      core::runtime::executor(rt_),
      [&]() -> asio::awaitable<std::optional<clipboard::PullResult>> {
        co_return co_await clipboard::pull_to_folder(dest, dest, ctx);
      },
      asio::use_future);
  ASSERT_EQ(fut.wait_for(120s), std::future_status::ready);
  auto made = std::move(*fut.get());
  ASSERT_TRUE(made.ok()) << made.error();
  ASSERT_EQ(made.value(), std::vector<stdfs::path>{dest / "Set one (1)"});

  // Builds the expected tree from the source on disk, passing each path component through
  // safe_name: "empty folder/" becomes "Set one (1)/empty folder/".
  std::map<std::string, std::string> expected;
  for (const auto& [rel, bytes] : hf_tree(set)) {
    std::string mapped;
    for (const auto& piece : stdfs::path(rel)) {
      // Walking a path that ends in a slash yields an empty last component. It is skipped here,
      // and the slash is put back when the key is made.
      if (piece.empty()) continue;
      if (!mapped.empty()) mapped += "/";
      mapped += clipboard::pull::safe_name(piece.string());
    }
    expected["Set one (1)/" + mapped + (rel.back() == '/' ? "/" : "")] = bytes;
  }
  // hf_tree leaves out the root it is given, so the set's own folder is added by hand. The folder
  // that was there before must still be present and empty.
  expected["Set one (1)/"] = "";
  expected["Set one/"] = "";
  // Comparing whole maps also catches extra entries, such as a temporary file left in the
  // destination.
  EXPECT_EQ(hf_tree(dest), expected);
  EXPECT_TRUE(events_named("file-begin").empty());
  EXPECT_TRUE(events_named("file-recv").empty());
  EXPECT_TRUE(events_named("file-progress").empty());
}

TEST_F(HoldFileRoad, APartAskedForOnAnotherSessionIsAnOrdinaryReceivedFile) {
  auto [otx, orx] = core::runtime::make_channel<wire::DataMsg>(8);
  const auto pulls = home_.root / "pulls";
  stdfs::create_directories(pulls);
  // Registers id 9100 under a queue that is not the viewer's. The file sent below carries the same
  // id over the fixture's own road, so only the queue tells the two apart. The guard stays in
  // scope so the registration holds during the send.
  auto guard = clipboard::xfer::register_transfer(otx, 9100, pulls, "x.bin", std::nullopt, 1 << 20);
  stdfs::create_directories(source_);
  hf_write(source_ / "x.bin", "not yours");
  // Set up before the send, so that it is there when the warning is logged.
  log::CaptureSink cap;
  ASSERT_TRUE(host_sends(source_ / "x.bin", 9100));
  ASSERT_TRUE(wait_until([&] { return !events_named("file-recv").empty(); }, 20s));
  EXPECT_EQ(hf_read(received_ / "x.bin"), "not yours");
  // The bytes went to the received-files folder and nothing was written into the pull's folder.
  EXPECT_TRUE(stdfs::is_empty(pulls));
  EXPECT_TRUE(cap.contains(log::Level::Warn, clipboard::xfer::kLogTarget, clipboard::xfer::kOtherSession));
}

// Two real nodes on 127.0.0.1 with a sealed session: the offering side's
// reader serves ClipGet and routes acknowledgements; the pulling side's
// reader and fast tick run the hold task's hand-over on one strand.
TEST(HoldFileRoadNodes, AFolderTreePulledOverASealedSessionComparesEqual) {
  // Declared before the runtime, so the folders outlive its threads.
  ReceiveHome home;
  core::runtime::Runtime rt{2, 4};
  auto pair = file_send::two_nodes::NodePair::open(rt);
  if (!pair) GTEST_SKIP() << "two nodes could not open a session on 127.0.0.1 here";
  const auto set = home.root / "Tree";
  stdfs::create_directories(set / "a folder" / "ünter: ordner");
  stdfs::create_directories(set / "empty");
  hf_write(set / "a folder" / "ünter: ordner" / "big.bin", hf_bytes(20'000'000, 7));
  hf_write(set / "a folder" / "zero.txt", "");
  hf_write(set / "note 1.txt", "note");
  // A 0-byte file offered beside the tree, whose name the destination already has.
  const auto lone = home.root / "lone: empty.txt";
  // The colon is dropped at the destination, which gives "lone empty.txt", a name that is taken
  // there.
  hf_write(lone, "");
  auto offer =
      clipboard::build_offer(std::vector<stdfs::path>{set, lone}, [](const stdfs::path&) { return true; });
  ASSERT_TRUE(offer.ok()) << offer.error();
  auto store = std::make_shared<clipboard::OfferStore>();
  const auto total = offer.value().total;
  const auto clip = store->add(std::make_shared<const clipboard::Offer>(std::move(offer.value())));

  // Each queue is emptied by a pump onto its own end of the session pair: htx carries what the
  // offering side sends, vtx what the pulling side sends.
  auto [htx, hrx] = core::runtime::make_channel<wire::DataMsg>(file_send::two_nodes::kQueueCapacity);
  auto [vtx, vrx] = core::runtime::make_channel<wire::DataMsg>(file_send::two_nodes::kQueueCapacity);
  asio::co_spawn(core::runtime::executor(rt), file_send::two_nodes::pump(std::move(hrx), pair->sending(), {}),
                 asio::detached);
  asio::co_spawn(core::runtime::executor(rt), file_send::two_nodes::pump(std::move(vrx), pair->receiving(), {}),
                 asio::detached);
  clipboard::PartServe serve{store, htx, nullptr, std::nullopt, &rt};
  // Captures nothing and takes its needs as parameters, because a coroutine keeps its parameters
  // in its frame but reaches captures through the lambda object, which may be gone by then.
  auto host = [](std::shared_ptr<core::connection::Session> s, clipboard::PartServe serve,
                 core::runtime::Runtime* rt) -> asio::awaitable<void> {
    for (;;) {
      auto payload = co_await s->recv();
      // An empty payload means the session has ended, while one that does not decode is skipped
      // and the reading goes on.
      if (!payload) co_return;
      auto decoded = wire::Message::decode(*payload);
      if (!decoded) continue;
      auto* data = std::get_if<wire::Message::Data>(&decoded->value);
      if (!data) continue;
      if (auto* a = std::get_if<wire::FileAck>(&data->msg)) {
        file_send::on_ack(serve.queue, a->id, a->got, a->high, std::move(a->missing));
      } else if (auto* r = std::get_if<wire::FileResend>(&data->msg)) {
        core::runtime::spawn(core::runtime::executor(*rt),
                             [m = std::move(r->missing), q = serve.queue, x = r->id]() mutable -> core::runtime::Task<> {
                               (void)co_await file_send::on_resend(std::move(m), q, x);
                             });
      } else if (auto* g = std::get_if<wire::ClipGet>(&data->msg)) {
        clipboard::serve_part_request(serve, g->clip, g->index, g->xfer);
      }
    }
  };
  HoldFiles road;
  road.transfers = home.table();
  road.transfers.clock = &platform::system_clock();
  road.queue = vtx;
  road.runtime = &rt;
  const auto received = home.root / "Received";
  road.received_dir = [received] { return std::optional<stdfs::path>(received); };
  std::mutex mu;
  std::vector<std::string> events;
  HoldApp app;
  app.emit = [&](std::string_view name, const core::json::Value&) {
    std::scoped_lock lock(mu);
    events.emplace_back(name);
  };
  std::atomic<bool> stop{false};
  // Holds road and app by reference, so both must outlive the coroutine; the runtime is shut down
  // below before either goes out of scope.
  auto viewer = [](std::shared_ptr<core::connection::Session> s, HoldFiles& road,
                   const HoldApp& app) -> asio::awaitable<void> {
    MessageEnv env{.app = &app, .session_id = kHfPlayId, .files = &road};
    for (;;) {
      auto payload = co_await s->recv();
      if (!payload) co_return;
      auto decoded = wire::Message::decode(*payload);
      if (!decoded) continue;
      if (auto* data = std::get_if<wire::Message::Data>(&decoded->value)) handle_data(env, std::move(data->msg));
    }
  };
  // Ticks apart from the receiving, so held acknowledgements are flushed every 20 ms even while
  // pieces stream in, unlike in viewer_loop.
  auto ticker = [](HoldFiles& road, std::atomic<bool>& stop) -> asio::awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!stop.load()) {
      tick.expires_after(20ms);
      co_await tick.async_wait(asio::use_awaitable);
      flush_held_acks(road);
    }
  };
  asio::co_spawn(asio::make_strand(core::runtime::executor(rt)), host(pair->sending(), serve, &rt), asio::detached);
  // Shared by viewer and ticker: handle_data and flush_held_acks both work on road, and the strand
  // keeps them from running at the same time without a lock.
  auto strand = asio::make_strand(core::runtime::executor(rt));
  asio::co_spawn(strand, viewer(pair->receiving(), road, app), asio::detached);
  auto tick_done = asio::co_spawn(strand, ticker(road, stop), asio::use_future);

  const auto dest = home.root / "dest";
  stdfs::create_directories(dest);
  hf_write(dest / "lone empty.txt", "taken");
  clipboard::PullContext ctx;
  ctx.queue = vtx;
  ctx.clip = clip;
  ctx.total = total;
  auto fut = asio::co_spawn(
      core::runtime::executor(rt),
      [&]() -> asio::awaitable<std::optional<clipboard::PullResult>> {
        co_return co_await clipboard::pull_to_folder(dest, dest, ctx);
      },
      asio::use_future);
  // The outcome is only noted here. A failing ASSERT returns from the test, and doing so now would
  // destroy road, app and stop while coroutines still refer to them.
  const bool ended = fut.wait_for(120s) == std::future_status::ready;
  std::optional<clipboard::PullResult> made;
  if (ended) made = fut.get();
  stop = true;
  // The ticker sees the flag after its current 20 ms wait, so this normally returns quickly.
  tick_done.wait_for(5s);
  ctx.queue = {};
  road.queue.reset();
  serve.queue = {};
  // From here on no coroutine touches the locals, and the assertions may leave the test early.
  rt.shutdown();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(made && made->ok()) << (made ? made->error() : "");
  // The results keep the order of the offer, tree first. The number for a taken name goes before
  // the extension.
  EXPECT_EQ(made->value(), (std::vector<stdfs::path>{dest / "Tree", dest / "lone empty (1).txt"}));
  auto expected = hf_tree(set);
  std::map<std::string, std::string> mapped;
  for (auto& [rel, bytes] : expected) {
    std::string m;
    for (const auto& piece : stdfs::path(rel)) {
      if (piece.empty()) continue;
      if (!m.empty()) m += "/";
      m += clipboard::pull::safe_name(piece.string());
    }
    mapped["Tree/" + m + (rel.back() == '/' ? "/" : "")] = bytes;
  }
  mapped["Tree/"] = "";
  // The file that held the name keeps its contents, and the offered empty one stands beside it.
  mapped["lone empty.txt"] = "taken";
  mapped["lone empty (1).txt"] = "";
  EXPECT_EQ(hf_tree(dest), mapped);
  std::scoped_lock lock(mu);
  EXPECT_TRUE(events.empty()) << "a pulled part shows nothing of its own";
}


// No finishing job is running (each holds a permit until it ends).
bool hf_every_permit_free() {
  // Takes permits until none is left and compares the number with the limit; a smaller number
  // means some job still has one. They are given back when held is destroyed on return, so
  // wait_until can call this again and again.
  std::vector<files::FinishPermit> held;
  while (auto p = files::try_finish_slot()) held.push_back(std::move(*p));
  return held.size() == static_cast<std::size_t>(files::kFinishPermits);
}

// The real hold task on a manual clock against the stand-in host: the host's
// file comes as the session's payloads, the task's acknowledgements leave
// through its data queue, and the finishing job keeps the file.
class HoldTaskFiles : public hold::testing::HoldLoop {
 protected:
  // The variables and the spool folder are set before a test calls start(), so the task sees them
  // from its beginning and writes inside the test's own folder.
  HoldTaskFiles() {
    env_vars["KESTRUNE_HOME"] = home_.root.string();
    env_vars["HOME"] = home_.root.string();  // the received-files folder's base
    spool.folder = home_.folder;
    give_data_tx = true;
  }
  ~HoldTaskFiles() override {
    // The task ends first, letting go of what it holds; then its finishing
    // jobs and writers end before the fixture they report to goes.
    running->store(false);
    // 100 ms on the manual clock is several fast ticks, enough for the task to notice the cleared
    // flag. Without a start() there is no host to run.
    if (host) run_for(100ms);
    EXPECT_TRUE(finished_at.has_value());
    // Finishing jobs run on other threads in real time, which the manual clock does not move, so
    // these two checks poll.
    EXPECT_TRUE(wait_until(hf_every_permit_free)) << "a finishing job outlived its test";
    EXPECT_TRUE(wait_until([&] { return home_.spools().empty(); })) << "a spool outlived the session";
  }

  void from_host(wire::DataMsg m) { host->send(wire::Message{wire::Message::Data{std::move(m)}}); }
  void chunk_from_host(std::uint32_t id, std::uint32_t index, std::string_view bytes) {
    from_host(wire::FileBin{id, index, Bytes(bytes.begin(), bytes.end())});
  }
  // Keeps the order of arrival, so back() is the latest acknowledgement.
  std::vector<wire::FileAck> acks_of(std::uint32_t id) const {
    std::vector<wire::FileAck> out;
    for (const auto& d : host->data)
      if (const auto* a = std::get_if<wire::FileAck>(&d); a && a->id == id) out.push_back(*a);
    return out;
  }
  // Works out the folder from the same HOME value that the constructor gives the task.
  stdfs::path received_dir() const {
    return connections::received_files_dir(app::testing::env_of({{"HOME", home_.root.string()}}));
  }

  ReceiveHome home_;
};

TEST_F(HoldTaskFiles, AFileFromTheHostIsAcknowledgedKeptAndReported) {
  constexpr std::size_t kPiece = 64 * 1024;
  // 3 * 65536 + 100 = 196708 bytes, so three full pieces and a last one of 100 bytes.
  const auto bytes = hf_bytes(3 * kPiece + 100, 7);
  start();
  from_host(wire::FileBegin{77, "from host.bin", bytes.size(), 4});
  // The last piece comes second, so the file must be put together by index and not by arrival. For
  // index 3 the offset is 196608 and substr cuts the piece to the 100 bytes that remain.
  for (std::uint32_t i : {0u, 3u, 1u, 2u}) {
    chunk_from_host(77, i, std::string_view(bytes).substr(i * kPiece, kPiece));
  }
  from_host(wire::FileEnd{77});
  run_for(100ms);
  ASSERT_TRUE(wait_until([&] { return count("file-recv") == 1; }, 20s));
  EXPECT_EQ(payloads("file-recv")[0],
            host::file_recv_json(host::FileRecvEvent{"7", "from host.bin", bytes.size(), true, 77}).to_text());
  // Makes sure the folder lies in the test's home before anything is read from it.
  ASSERT_EQ(received_dir().parent_path(), home_.root);
  EXPECT_EQ(hf_read(received_dir() / "from host.bin"), bytes);
  EXPECT_EQ(payloads("file-begin"), std::vector<std::string>{R"({"peer":"7","name":"from host.bin","xferId":77})"});
  EXPECT_GE(count("file-progress"), 1u);
  const auto acks = acks_of(77);
  ASSERT_FALSE(acks.empty()) << "the task's acknowledgements reach the host";
  // The last acknowledgement counts all four pieces, whatever order they came in.
  EXPECT_EQ(acks.back().got, 4u);
}

TEST_F(HoldTaskFiles, AHostThatFallsSilentMidFileLeavesNoSpool) {
  start();
  // Announces 4000 bytes in 4 pieces, of which only the first 1000 bytes follow.
  from_host(wire::FileBegin{78, "half.bin", 4000, 4});
  chunk_from_host(78, 0, std::string(1000, 'h'));
  run_for(100ms);
  ASSERT_TRUE(wait_until([&] { return home_.spools().size() == 1; }));
  // The session stays up (pings answered) while the file's messages stop.
  run_for(55s);
  // About 55.1 s after the last piece the unfinished file is still held. The next 8 s bring this
  // to 63.1 s, by which time it must have been given up.
  EXPECT_EQ(home_.spools().size(), 1u);
  EXPECT_EQ(count("file-recv"), 0u);
  run_for(8s);
  // The session is still running, so the file was dropped for its own silence and not because the
  // task ended.
  ASSERT_FALSE(finished_at.has_value());
  ASSERT_EQ(count("file-recv"), 1u);
  EXPECT_EQ(payloads("file-recv")[0],
            host::file_recv_json(host::FileRecvEvent{"7", "half.bin", 0, false, 78}).to_text());
  EXPECT_TRUE(wait_until([&] { return home_.spools().empty(); }));
  EXPECT_TRUE(wait_until(files::testing::counters_at_rest));
  // The folder may never have been made, since no file was kept; both cases count as nothing
  // received.
  EXPECT_TRUE(!stdfs::exists(received_dir()) || stdfs::is_empty(received_dir()));
}

}  // namespace
}  // namespace kestrune::app::play::hold
