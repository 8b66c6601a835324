// The viewer's clipboard record taking host items over a sealed session
// between two nodes: the scripted host serves its offers with the real part
// server, the viewer's side runs the hold task's hand-over. The local
// clipboard is the sim, or a private X server with xclip as the other
// program; the drag-out provider fetches over the same road.

#include "app/clipboard/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/clipboard/os.hpp"
#include "app/clipboard/serve_part.hpp"
#include "app/dragdrop/client.hpp"
#include "app/files/transfer_dir.hpp"
#include "app/play/hold/files.hpp"
#include "app/play/hold/hold.hpp"
#include "app/play/hold/messages.hpp"
#include "clipboard/client_support.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xclip.hpp"
#include "common/testing/xvfb.hpp"
#include "file_send/two_node_support.hpp"
#include "files/inbound_support.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/sim/clipboard.hpp"
#include "support/env.hpp"

namespace kestrune::app::clipboard {
namespace {

namespace asio = boost::asio;
namespace json = core::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using client_support::clip_folders;
using client_support::key;
using client_support::route_key;
using client_support::run_take;
using client_support::ScopedEnv;
using client_support::Seen;

// --- takes over a sealed session between two nodes
//
// The scripted host serves its offers with the real part server over a
// session between two nodes on 127.0.0.1; the viewer's side runs the hold
// task's hand-over (its file road and the clipboard record) on the
// session's payloads.

namespace two = file_send::two_nodes;

// The id the viewer's clipboard record is started under. The message environment, clip_cancel and
// the expected payloads must use the same number to meet that record.
constexpr std::uint64_t kNodeId = 61;

// What the host does with the part requests, and a budget of chunks after
// which its sending stalls until the budget is raised.
struct NodeHost {
  // Guards `gets` and `on_get`, which the reader uses on a runtime thread while the test thread
  // reads or replaces them. The two atomics below are used without it.
  std::mutex mu;
  std::vector<wire::ClipGet> gets;
  std::function<bool(const wire::ClipGet&)> on_get;  // false: not served
  // A positive value counts down by one for each FileBin or FileChunk message, and zero holds the
  // pump until it is changed. With 20, twenty such messages pass and the next one waits.
  std::atomic<long> chunk_budget{-1};                // negative: no limit
  // Set by the pump when it meets a budget of zero. The pump does not clear it, so a test that
  // waits for it must reset it before its next case.
  std::atomic<bool> stalled{false};
};

// Sends the host's queue to the viewer one message at a time and in order, so a stalled chunk
// holds back everything queued behind it. It ends when the channel is closed and empty.
asio::awaitable<void> node_host_pump(core::runtime::Receiver<wire::DataMsg> rx,
                                     std::shared_ptr<core::connection::Session> s, std::shared_ptr<NodeHost> host) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto m = co_await rx.receive();
    if (!m) co_return;
    if (std::get_if<wire::FileBin>(&*m) || std::get_if<wire::FileChunk>(&*m)) {
      // The budget is a plain atomic that wakes nobody, so it is polled every 5 ms. The timer
      // suspends the coroutine instead of blocking one of the few runtime threads.
      while (host->chunk_budget.load() == 0) {
        host->stalled = true;
        pause.expires_after(5ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      long left = host->chunk_budget.load();
      // Counts down only if the budget is still what was read. If a test writes -1 in between, the
      // exchange fails and the limit stays lifted, where a plain store of left - 1 would bring it
      // back.
      if (left > 0) host->chunk_budget.compare_exchange_strong(left, left - 1);
    }
    co_await two::send_on(s, std::move(*m));
  }
}

// The host's receiving side. Acks and resend requests go to the sending side through the queue in
// `serve`, and part requests are recorded and then served or refused. Payloads that do not decode
// or carry no data message are skipped, and a closed session ends the loop.
asio::awaitable<void> node_host_reader(std::shared_ptr<core::connection::Session> s, PartServe serve,
                                       std::shared_ptr<NodeHost> host, core::runtime::Runtime* rt) {
  for (;;) {
    auto payload = co_await s->recv();
    if (!payload) co_return;
    auto decoded = wire::Message::decode(*payload);
    if (!decoded) continue;
    auto* data = std::get_if<wire::Message::Data>(&decoded->value);
    if (!data) continue;
    if (auto* a = std::get_if<wire::FileAck>(&data->msg)) {
      file_send::on_ack(serve.queue, a->id, a->got, a->high, std::move(a->missing));
    } else if (auto* r = std::get_if<wire::FileResend>(&data->msg)) {
      // Runs as a task of its own, because awaiting the resend here would hold up the acks and
      // part requests that arrive behind it.
      core::runtime::spawn(core::runtime::executor(*rt),
                           [m = std::move(r->missing), q = serve.queue, x = r->id]() mutable -> core::runtime::Task<> {
                             (void)co_await file_send::on_resend(std::move(m), q, x);
                           });
    } else if (auto* g = std::get_if<wire::ClipGet>(&data->msg)) {
      std::function<bool(const wire::ClipGet&)> decide;
      {
        std::scoped_lock l(host->mu);
        host->gets.push_back(*g);
        // The callback is copied under the lock and called after it is released, so a slow
        // callback does not block a test that wants the lock. The request is recorded before the
        // decision, so refused requests are counted too.
        decide = host->on_get;
      }
      // An empty callback means serve. When one returns false nothing is sent from here, and any
      // answer to the viewer is up to the callback.
      if (!decide || decide(*g)) serve_part_request(serve, g->clip, g->index, g->xfer);
    }
  }
}

// Hands the viewer's data messages to the hold task's own handle_data, which reaches the file road
// and the clipboard record through `env`. `road` and `app` are borrowed from the fixture and must
// outlive this loop.
asio::awaitable<void> node_viewer_reader(std::shared_ptr<core::connection::Session> s, play::hold::HoldFiles* road,
                                         const play::hold::HoldApp* app) {
  play::hold::MessageEnv env{.app = app, .session_id = kNodeId, .files = road};
  for (;;) {
    auto payload = co_await s->recv();
    if (!payload) co_return;
    auto decoded = wire::Message::decode(*payload);
    if (!decoded) continue;
    if (auto* data = std::get_if<wire::Message::Data>(&decoded->value)) {
      play::hold::handle_data(env, std::move(data->msg));
    }
  }
}

// Flushes the held acks every 20 ms in place of a running hold task. The flag is looked at once
// per round, so the loop may flush one more time after it is set.
asio::awaitable<void> node_viewer_tick(play::hold::HoldFiles* road, std::shared_ptr<std::atomic<bool>> stop) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!stop->load()) {
    tick.expires_after(20ms);
    co_await tick.async_wait(asio::use_awaitable);
    play::hold::flush_held_acks(*road);
  }
}

// Flattens a folder into a map so that two trees can be compared with one EXPECT_EQ. Folders get a
// trailing slash and an empty value, so empty ones count as well: "inner/" maps to "" and
// "inner/a.txt" to its content. A root that cannot be opened gives an empty map.
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = stdfs::relative(it->path(), root).generic_string();
    out[it->is_directory() ? rel + "/" : rel] = it->is_directory() ? "" : app::testing::slurp(it->path());
  }
  return out;
}

// Repeatable noise: the same size and seed give the same bytes. The added 1 matters for seed 0,
// because a state of zero would stay zero through all the shifts and fill the string with zero
// bytes.
std::string mixed_bytes(std::size_t n, unsigned seed) {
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

// Wires a whole round trip. Offers and parts go from the host's queue through node_host_pump and
// the session to node_viewer_reader, which feeds the clipboard record. The viewer's requests and
// acks go back through its own queue to node_host_reader. What the pages would see ends up in
// `seen_`, and the tests check that log, the clipboard and the folders.
class TakeOverNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    install_clipboard();
    // A failed ASSERT or a skip inside install_clipboard leaves only that function, so the result
    // must be looked at here before going on.
    if (HasFatalFailure() || IsSkipped()) return;
    // The session records are not part of the fixture, so any that an earlier test left are
    // dropped before a new one is started.
    clear_sessions();
    stdfs::create_directories(home_.root / "home");
    pair_ = two::NodePair::open(rt_);
    if (!pair_) GTEST_SKIP() << "two nodes could not open a session on 127.0.0.1 here";
    auto [htx, hrx] = core::runtime::make_channel<wire::DataMsg>(two::kQueueCapacity);
    auto [vtx, vrx] = core::runtime::make_channel<wire::DataMsg>(two::kQueueCapacity);
    // Kept so that tests can put offers and failures into the same queue the part server fills, in
    // order with its chunks.
    host_tx_ = htx;
    asio::co_spawn(core::runtime::executor(rt_), node_host_pump(std::move(hrx), pair_->sending(), host_),
                   asio::detached);
    asio::co_spawn(core::runtime::executor(rt_), two::pump(std::move(vrx), pair_->receiving(), {}), asio::detached);
    // Shares the store with announce(), so an offer added there can be served under its clip id at
    // once.
    serve_ = PartServe{store_, htx, nullptr, std::nullopt, &rt_};
    asio::co_spawn(asio::make_strand(core::runtime::executor(rt_)),
                   node_host_reader(pair_->sending(), serve_, host_, &rt_), asio::detached);

    road_.transfers = home_.table();
    road_.transfers.clock = &platform::system_clock();
    road_.queue = vtx;
    road_.runtime = &rt_;
    road_.received_dir = [dir = received()] { return std::optional<stdfs::path>(dir); };
    // The callbacks hold `seen_` by shared pointer, so one that runs late still has a valid log to
    // write to.
    hold_app_.emit = [seen = seen_](std::string_view event, const json::Value& payload) {
      seen->add_event(std::string(event) + " " + payload.to_text());
    };
    // The link from the session's messages to the clipboard record. Without it the record would
    // learn of no offer and no take could start.
    hold_app_.clip_message = [a = app()](std::uint64_t id, const wire::DataMsg& m) { on_clip_message(a, id, m); };
    hold_app_.host_clipboard = [](std::uint64_t id, std::string_view text) { note_host_text(id, text); };
    start_session_sync(app(), kNodeId, {"clip", "drop"}, false, vtx, [seen = seen_](wire::InputEvent ev) {
      return route_key(seen, std::move(ev));
    });
    // The reader and the ack flush both work on `road_`, so they share one strand and never run at
    // the same moment.
    auto strand = asio::make_strand(core::runtime::executor(rt_));
    asio::co_spawn(strand, node_viewer_reader(pair_->receiving(), &road_, &hold_app_), asio::detached);
    ticks_ = asio::co_spawn(strand, node_viewer_tick(&road_, stop_), asio::use_future);
    // The baseline for the later checks. Comparing with it, and not with an empty set, keeps
    // folders that were there before from failing a test.
    folders_before_ = clip_folders();
  }
  // Goes from the users to what they use: end the takes, stop the ticks, let the pump run on, drop
  // the senders, and only then stop the runtime and remove the clipboard. It also runs after a
  // skipped SetUp, when some members were never filled.
  void TearDown() override {
    clip_cancel(kNodeId);
    clear_sessions();
    *stop_ = true;
    // The tick loop uses `road_`, whose queue is reset below, so it should have ended by then. The
    // future is not valid if SetUp returned early, and the wait is bounded so that a stuck loop
    // cannot hang the run.
    if (ticks_.valid()) ticks_.wait_for(10s);
    // A pump still waiting on a budget of zero would not get back to receive() and so would not
    // notice that its channel is closed.
    host_->chunk_budget = -1;
    // The fixture's senders are dropped one after the other, since a pump's receive() reports the
    // end only once no sender is left.
    serve_.queue = {};
    host_tx_ = {};
    road_.queue.reset();
    rt_.shutdown();
    replace_access(nullptr);
  }

  // Called from SetUp and not from a constructor, so an override in a derived fixture takes
  // effect. The clipboard's ownership moves to replace_access and `sim_` only borrows it.
  virtual void install_clipboard() {
    auto sim = std::make_unique<platform::sim::SimClipboard>();
    sim_ = sim.get();
    replace_access(std::move(sim));
  }

  ClipApp app() {
    ClipApp a;
    a.emit = [seen = seen_](std::string_view event, const json::Value& payload) {
      seen->add_event(std::string(event) + " " + payload.to_text());
    };
    return a;
  }
  stdfs::path received() const { return home_.root / "home" / "Kestrune Received"; }

  // The host announces `offer`, with its own count and total unless told
  // otherwise; answers the clip once the pages have been shown the offer.
  std::uint32_t announce(SharedOffer offer, std::optional<std::uint32_t> count = std::nullopt,
                         std::optional<std::uint64_t> total = std::nullopt) {
    // The offer is stored before its message goes out, because the message needs the id and a
    // request for it may follow at once.
    const std::uint32_t clip = store_->add(offer);
    auto message = clip_offer_message(*offer, clip, false);
    // Only the announcement is changed. The stored offer keeps its real count and total, which
    // lets a small set be announced as a huge one.
    if (count) message.count = *count;
    if (total) message.total = *total;
    EXPECT_TRUE(host_tx_.send_blocking(wire::DataMsg{message}));
    // The comma after the number is part of the mark, so that clip 1 is not taken for clip 12.
    const std::string mark = R"("clip":)" + std::to_string(clip) + ",";
    EXPECT_TRUE(seen_->wait([&] {
      for (const auto& e : seen_->events_named_held(kClipOfferEvent)) {
        if (e.find(mark) != std::string::npos) return true;
      }
      return false;
    })) << "the offer never reached the pages";
    return clip;
  }
  std::uint32_t announce(const ClipItem& item) {
    auto built = offer_from_item(item, [](const stdfs::path&) { return true; });
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    return announce(std::make_shared<const Offer>(std::move(built.value())));
  }
  // An offer of `kind` whose one part holds exactly these bytes, announced
  // with their size unless told otherwise.
  std::uint32_t announce_raw_text(const std::string& bytes, std::optional<std::uint64_t> total = std::nullopt,
                                  std::string kind = "text") {
    // Built by hand and not through offer_from_item, so the part may hold what a real item would
    // not: broken UTF-8, or plain text that is called an image.
    auto offer = std::make_shared<Offer>();
    offer->kind = std::move(kind);
    offer->total = bytes.size();
    offer->count = 1;
    offer->parts.push_back(std::make_shared<const OfferPart>(OfferPart{
        std::string(kTextPartName), std::make_shared<const Bytes>(bytes.begin(), bytes.end()), bytes.size()}));
    // An empty path keeps this list as long as `parts`, as the one part has no file behind it.
    offer->local_paths.emplace_back();
    return announce(offer, std::nullopt, total);
  }

  // The one clip-done of the take just run, without its "paths".
  std::string done_event() {
    // Counts the events as well as returning one, so a take that reports its end twice fails even
    // if both reports are right.
    auto done = seen_->events_named(kClipDoneEvent);
    EXPECT_EQ(done.size(), 1u);
    return done.empty() ? "" : done.back();
  }
  // The expected text is made by the same payload function the product uses, so the tests compare
  // the values and do not depend on how the JSON is laid out.
  std::string done_of(bool ok, std::string_view error, std::string_view kind, const std::vector<std::string>& paths,
                      bool clipboard) {
    return clip_done_payload(kNodeId, "take", ok, error, kind, paths, clipboard).to_text();
  }

  // Declared ahead of the two environment variables because they are built from its root. They are
  // also restored before it is destroyed, as members go in reverse order.
  files::testing::ReceiveHome home_;
  // The received-files folder is in the home folder.
  ScopedEnv home_env_{"HOME", (home_.root / "home").string()};
  ScopedEnv data_home_{"KESTRUNE_HOME", (home_.root / "data").string()};
  // Declared before the node pair that is opened on it, so the pair is destroyed first.
  core::runtime::Runtime rt_{2, 4};
  std::unique_ptr<two::NodePair> pair_;
  std::shared_ptr<NodeHost> host_ = std::make_shared<NodeHost>();
  std::shared_ptr<OfferStore> store_ = std::make_shared<OfferStore>();
  PartServe serve_;
  file_send::SessionSender host_tx_;
  play::hold::HoldFiles road_;
  play::hold::HoldApp hold_app_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::future<void> ticks_;
  std::set<stdfs::path> folders_before_;
  // Borrowed from the installed clipboard. It stays null when a derived fixture installs another
  // one, so tests there read through local_text() or xclip.
  platform::sim::SimClipboard* sim_ = nullptr;
};

std::optional<std::string> local_text() {
  auto t = with_access([](platform::clipboard::ClipboardAccess& a) { return a.get_text(); });
  if (!t) return std::nullopt;
  return t.value();
}

// Four takes through the same path, two that succeed and two that must leave the old clipboard
// text alone. The broken bytes and the wrong size fail with their own messages.
TEST_F(TakeOverNodes, TextsAreFetchedIntoTheClipboardInEitherMode) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string mode;
    std::string error;                      // empty: taken
    std::optional<std::uint64_t> announced;  // none: the size of the bytes
  };
  std::string mib(kTakeTextLimit, 'm');
  // Puts a changing letter at every 61st byte: 'a' at 0, 'b' at 61, and 'a' again at 1586. A text
  // of one repeated letter would look the same with its pieces swapped.
  for (std::size_t i = 0; i < mib.size(); i += 61) mib[i] = static_cast<char>('a' + (i / 61) % 26);
  const std::vector<Case> cases = {
      {"exactly 1 MiB", mib, "clipboard", "", std::nullopt},
      {"download still goes into the clipboard", "a short text from the host, fetched", "download", "", std::nullopt},
      {"not UTF-8", std::string("ab\xff\xfe"), "clipboard", std::string(kNotUtf8), std::nullopt},
      {"a byte more than announced", mib + "m", "clipboard", "the size is wrong (1048577 bytes, not 1048576)",
       kTakeTextLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A known text in the clipboard shows both outcomes: replaced after a success, still there
    // after a failure.
    sim_->put_text("before the take");
    seen_->clear_events();
    const std::uint32_t clip = announce_raw_text(c.bytes, c.announced);
    auto r = run_take(rt_, app(), kNodeId, clip, c.mode, 120s);
    ASSERT_TRUE(r.has_value()) << "the take did not end";
    if (c.error.empty()) {
      ASSERT_TRUE(r->ok()) << r->error();
      // A text is not saved as a file, so there are no paths to return, not even in download mode.
      EXPECT_TRUE(r->value().empty());
      EXPECT_EQ(local_text(), c.bytes);
      // In download mode the event's clipboard flag is false, although the text did go into the
      // clipboard.
      EXPECT_EQ(done_event(), done_of(true, "", "text", {}, c.mode != "download"));
      // Progress is asked for only at the full 1 MiB. The short text is not required to report
      // any.
      if (c.bytes.size() == kTakeTextLimit) {
        EXPECT_FALSE(seen_->events_named(kClipProgressEvent).empty());
      }
    } else {
      ASSERT_FALSE(r->ok());
      EXPECT_EQ(r->error(), c.error);
      EXPECT_EQ(local_text(), "before the take");
      EXPECT_EQ(done_event(), done_of(false, c.error, "text", {}, false));
    }
    EXPECT_EQ(clip_folders(), folders_before_) << "the working folder stayed";
  }
}

// Noise in the three colour channels and an alpha of 255 throughout, so each pixel is opaque and
// the picture that comes back can be compared byte for byte with this one.
Image test_image(std::uint32_t w, std::uint32_t h) {
  Image picture;
  picture.width = w;
  picture.height = h;
  // The width is widened first, so the product is not computed in 32 bits.
  const auto noise = mixed_bytes(std::size_t{w} * h * 3, 5);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    picture.rgba.push_back(static_cast<std::uint8_t>(noise[i * 3]));
    picture.rgba.push_back(static_cast<std::uint8_t>(noise[i * 3 + 1]));
    picture.rgba.push_back(static_cast<std::uint8_t>(noise[i * 3 + 2]));
    picture.rgba.push_back(255);
  }
  return picture;
}

// Gives an empty string when the first part is not held in memory. The caller asserts that the
// result is not empty, so a change in how images are stored shows up there.
std::string part_bytes(const Offer& offer) {
  const auto* shared = std::get_if<file_send::SharedBytes>(&offer.parts.at(0)->source);
  if (!shared || !*shared) return {};
  return std::string((*shared)->begin(), (*shared)->end());
}

// One announced clip is taken several times in both modes, so a finished take must not use the
// offer up. The last take of it even comes after a second offer has been announced.
TEST_F(TakeOverNodes, AnImageGoesIntoTheClipboardOrIsSavedUnderAFreeName) {
  const Image picture = test_image(300, 200);
  auto built = offer_from_item(picture, [](const stdfs::path&) { return true; });
  ASSERT_TRUE(built.ok()) << built.error();
  auto offer = std::make_shared<const Offer>(std::move(built.value()));
  const std::string png = part_bytes(*offer);
  ASSERT_FALSE(png.empty());
  const std::uint32_t clip = announce(offer);

  // Saved twice: the second under the next free name; the clipboard keeps what it had.
  sim_->put_text("kept");
  for (const char* name : {"Clipboard image.png", "Clipboard image (1).png"}) {
    SCOPED_TRACE(name);
    seen_->clear_events();
    auto r = run_take(rt_, app(), kNodeId, clip, "download", 60s);
    ASSERT_TRUE(r.has_value()) << "the take did not end";
    ASSERT_TRUE(r->ok()) << r->error();
    const std::string path = (received() / name).string();
    EXPECT_EQ(r->value(), std::vector<std::string>{path});
    // The saved file is the host's PNG unchanged, not a picture decoded and encoded again.
    EXPECT_EQ(app::testing::slurp(received() / name), png);
    EXPECT_EQ(done_event(), done_of(true, "", "image", {path}, false));
    EXPECT_EQ(local_text(), "kept");
    EXPECT_EQ(clip_folders(), folders_before_) << "the working folder stayed";
  }

  seen_->clear_events();
  auto r = run_take(rt_, app(), kNodeId, clip, "clipboard", 60s);
  ASSERT_TRUE(r.has_value()) << "the take did not end";
  ASSERT_TRUE(r->ok()) << r->error();
  EXPECT_TRUE(r->value().empty());
  EXPECT_EQ(done_event(), done_of(true, "", "image", {}, true));
  auto local = with_access([](platform::clipboard::ClipboardAccess& a) { return a.get_image(); });
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local.value().width, 300u);
  EXPECT_EQ(local.value().height, 200u);
  EXPECT_EQ(local.value().rgba, picture.rgba);
  EXPECT_EQ(clip_folders(), folders_before_) << "the working folder stayed";

  // What the host calls an image but is none: into the clipboard it fails
  // with the decoder's text; saved, it fails when the folder cannot take it.
  const std::uint32_t junk = announce_raw_text("no picture at all", std::nullopt, "image");
  sim_->put_text("kept");
  seen_->clear_events();
  r = run_take(rt_, app(), kNodeId, junk, "clipboard", 60s);
  ASSERT_TRUE(r.has_value()) << "the take did not end";
  ASSERT_FALSE(r->ok());
  // The decoder's wording is not fixed here. The error only has to be non-empty and the same in
  // the result and in the event.
  EXPECT_FALSE(r->error().empty());
  EXPECT_EQ(done_event(), done_of(false, r->error(), "image", {}, false));
  EXPECT_EQ(local_text(), "kept");
  // The folder must go first, since a plain file can only be put at its path once the path is
  // free. With the file there the folder cannot be created and the save has to fail.
  stdfs::remove_all(received());
  app::testing::put(received(), "a file where the folder belongs");
  seen_->clear_events();
  r = run_take(rt_, app(), kNodeId, clip, "download", 60s);
  ASSERT_TRUE(r.has_value()) << "the take did not end";
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), kImageNotSaved);
  EXPECT_EQ(done_event(), done_of(false, kImageNotSaved, "image", {}, false));
  EXPECT_EQ(clip_folders(), folders_before_) << "the working folder stayed";
}

TEST_F(TakeOverNodes, AThousandEntriesAnnouncedAsTwoGiBArePulledAndListed) {
  // One folder holding 999 entries: sub folders, empty files and a few with content.
  const stdfs::path set = home_.root / "host" / "Set of 1000";
  stdfs::create_directories(set);
  // Starts at 1 because the top folder is an entry itself. With 9 sub folders and 990 files that
  // makes 1000.
  int entries = 1;
  for (int d = 0; d < 9; ++d) {
    stdfs::create_directories(set / ("dir " + std::to_string(d)));
    ++entries;
  }
  for (int i = 0; entries < 1000; ++i, ++entries) {
    const auto where = set / ("dir " + std::to_string(i % 9)) / ("f" + std::to_string(i) + ".txt");
    // Files 0, 50, 100 and so on up to 950 get content, which makes 20 files of 3000 to 3950
    // bytes. The other 970 are empty, so the test is about the number of entries and not about the
    // amount of data.
    app::testing::put(where, i % 50 == 0 ? mixed_bytes(3000 + i, i) : std::string());
  }
  auto built = build_offer(std::vector<stdfs::path>{set}, [](const stdfs::path&) { return true; });
  ASSERT_TRUE(built.ok()) << built.error();
  ASSERT_EQ(built.value().count, 1000u);
  const auto offer = std::make_shared<const Offer>(std::move(built.value()));

  struct Case {
    const char* mode;
    bool clipboard;
  };
  for (const Case c : {Case{"clipboard", true}, Case{"download", false}}) {
    SCOPED_TRACE(c.mode);
    // Without this the second mode would find the first one's folder in place and could not be
    // expected to use the plain name again.
    stdfs::remove_all(received());
    sim_->put_text("before the take");
    seen_->clear_events();
    // Announces the largest count and total a take allows, though the set holds far fewer bytes.
    // For a set of files the smaller real size is not an error, unlike the wrong size of a text.
    const std::uint32_t clip = announce(offer, kTakeMaxEntries, kTakeFilesLimit);
    auto r = run_take(rt_, app(), kNodeId, clip, c.mode, 240s);
    ASSERT_TRUE(r.has_value()) << "the take did not end";
    ASSERT_TRUE(r->ok()) << r->error();
    const std::string top = (received() / "Set of 1000").string();
    EXPECT_EQ(r->value(), std::vector<std::string>{top});
    EXPECT_EQ(tree_of(received() / "Set of 1000"), tree_of(set));
    EXPECT_EQ(done_event(), done_of(true, "", "files", {top}, c.clipboard));
    // Clipboard mode saves the set as download mode does and then also lists its top entry in the
    // clipboard.
    auto listed = with_access([](platform::clipboard::ClipboardAccess& a) { return a.get_file_list(); });
    if (c.clipboard) {
      ASSERT_TRUE(listed.ok());
      EXPECT_EQ(listed.value(), std::vector<stdfs::path>{received() / "Set of 1000"});
    } else {
      EXPECT_EQ(local_text(), "before the take");
    }
    EXPECT_EQ(clip_folders(), folders_before_) << "the working folder stayed";
  }
}

// Both cases break off in the middle of a set: one by a cancel while the big file is partly sent,
// the other by the host's refusal of that file. The received folder, the working folder and the
// transfer folder must all end up without leftovers.
TEST_F(TakeOverNodes, ACancelOrAHostFailureMidPullLeavesNothingBehind) {
  const stdfs::path set = home_.root / "host" / "Half";
  app::testing::put(set / "a small one.txt", "small");
  app::testing::put(set / "inner" / "big.bin", mixed_bytes(400'000, 3));
  app::testing::put(set / "zz after.txt", "after");
  auto built = build_offer(std::vector<stdfs::path>{set}, [](const stdfs::path&) { return true; });
  ASSERT_TRUE(built.ok()) << built.error();
  const auto offer = std::make_shared<const Offer>(std::move(built.value()));
  std::uint32_t big_index = 0;
  // The big file is found by its size, which no other file in the set has. The position in `parts`
  // is also the index in a ClipGet, and 0 stands for not found, which the assertion below rules
  // out.
  for (std::uint32_t i = 0; i < offer->parts.size(); ++i) {
    if (offer->parts[i] && offer->parts[i]->size == 400'000) big_index = i;
  }
  ASSERT_NE(big_index, 0u);

  struct Case {
    const char* name;
    std::string error;
  };
  const std::vector<Case> cases = {{"cancelled", std::string(kCancelled)}, {"the host fails", "the host's disk failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(received());
    seen_->clear_events();
    const std::uint32_t clip = announce(offer);
    const bool cancel = c.error == kCancelled;
    std::atomic<bool> reached{false};
    {
      std::scoped_lock l(host_->mu);
      // Runs on the host's reader and refers to locals of this test, so it is taken out again at
      // the end of each case while they still exist.
      host_->on_get = [&, clip, cancel](const wire::ClipGet& g) {
        if (g.index != big_index) return true;
        reached = true;
        if (cancel) {
          // The big file stops after a few chunks, part of it on the viewer's disk.
          host_->chunk_budget = 20;
          return true;
        }
        (void)host_tx_.try_send(wire::DataMsg{wire::ClipDone{clip, false, "the host's disk failed"}});
        // Refuses the part, so the failure message queued above is the viewer's only answer to
        // this request.
        return false;
      };
    }
    // Started by hand and not through run_take, because the test has to act while the take is
    // still running.
    auto fut = asio::co_spawn(
        core::runtime::executor(rt_),
        [a = app(), clip]() -> asio::awaitable<std::optional<Result<std::vector<std::string>, std::string>>> {
          co_return co_await clip_take(a, kNodeId, clip, "clipboard");
        },
        asio::use_future);
    if (cancel) {
      // A stall means the twenty messages allowed have gone out, so the cancel lands in the middle
      // of a transfer and not before it.
      ASSERT_TRUE(files::testing::wait_until([&] { return host_->stalled.load(); }, 60s))
          << "the big file never started";
      clip_cancel(kNodeId);
    }
    ASSERT_EQ(fut.wait_for(60s), std::future_status::ready) << "the take did not end";
    auto r = *fut.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(reached.load());
    EXPECT_EQ(done_event(), done_of(false, c.error, "files", {}, false));
    std::error_code ec;
    // The folder may never have been made, or may have been made and emptied again. Both count as
    // nothing left.
    EXPECT_TRUE(!stdfs::exists(received(), ec) || stdfs::is_empty(received(), ec)) << "a part of the set stayed";
    EXPECT_EQ(clip_folders(), folders_before_) << "the working folder stayed";
    // Nothing half written stays in the transfer folder once the rest has gone by.
    host_->chunk_budget = -1;
    EXPECT_TRUE(files::testing::wait_until([&] { return home_.spools().empty(); }, 60s));
    {
      std::scoped_lock l(host_->mu);
      host_->on_get = nullptr;
    }
    // A leftover true would let a later wait for the stall pass at once, before anything had been
    // sent.
    host_->stalled = false;
  }
}


// The same road with the viewer's clipboard on a private X server, read and
// written by xclip as another program there would.
class TakeOnX11 : public TakeOverNodes {
 protected:
  void install_clipboard() override {
    // A missing xclip fails the test, while an X server that does not start only skips it.
    ASSERT_TRUE(kestrune::testing::Xclip::installed()) << kestrune::testing::kXclipMissing;
    auto server = kestrune::testing::Xvfb::start({.width = 320, .height = 240});
    if (!server) GTEST_SKIP() << server.error();
    server_ = std::move(server).value();
    replace_access(open_access(server_->display_name()));
    xclip_ = std::make_unique<kestrune::testing::Xclip>(server_->display_name());
  }
  // Tries up to five times and then gives nothing, so a clipboard that never answers shows as a
  // failed comparison and not as an endless loop.
  std::optional<std::string> xclip_read(std::string_view target) {
    // The first read may come before our selection owner has answered its first request.
    std::optional<std::string> got;
    for (int i = 0; i < 5 && !got; ++i) got = xclip_->read(target);
    return got;
  }

  // Declared before `xclip_`, so that the server is destroyed after the client that uses its
  // display.
  std::unique_ptr<kestrune::testing::Xvfb> server_;
  std::unique_ptr<kestrune::testing::Xclip> xclip_;
};

std::string file_uri(const stdfs::path& p) {
  std::string out = "file://";
  for (char ch : p.native()) {
    if (ch == ' ') {
      out += "%20";
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

TEST_F(TakeOnX11, ATakenTextAndATakenSetAreWhatAnotherProgramReads) {
  // Mixes letters beyond ASCII with a long run, so the reading program must get the right encoding
  // as well as the full length.
  const std::string text = "from the host: ünïcödé, 7000 bytes " + std::string(7000, 'z');
  const std::uint32_t clip = announce_raw_text(text);
  auto r = run_take(rt_, app(), kNodeId, clip, "clipboard", 60s);
  ASSERT_TRUE(r.has_value()) << "the take did not end";
  ASSERT_TRUE(r->ok()) << r->error();
  EXPECT_EQ(xclip_read("UTF8_STRING"), text);

  const stdfs::path set = home_.root / "host" / "Tree";
  app::testing::put(set / "inner" / "a.txt", "alpha");
  app::testing::put(set / "b.bin", mixed_bytes(9000, 4));
  const stdfs::path lone = home_.root / "host" / "lone file.txt";
  app::testing::put(lone, "lone");
  auto built = build_offer(std::vector<stdfs::path>{set, lone}, [](const stdfs::path&) { return true; });
  ASSERT_TRUE(built.ok()) << built.error();
  const std::uint32_t files_clip = announce(std::make_shared<const Offer>(std::move(built.value())));
  r = run_take(rt_, app(), kNodeId, files_clip, "clipboard", 60s);
  ASSERT_TRUE(r.has_value()) << "the take did not end";
  ASSERT_TRUE(r->ok()) << r->error();
  // The paths come back in the order the entries were offered, first the folder and then the lone
  // file.
  EXPECT_EQ(r->value(), (std::vector<std::string>{(received() / "Tree").string(), (received() / "lone file.txt").string()}));
  EXPECT_EQ(tree_of(received() / "Tree"), tree_of(set));
  EXPECT_EQ(app::testing::slurp(received() / "lone file.txt"), "lone");
  // The list has one address per line, and the last line ends in CR LF as well.
  EXPECT_EQ(xclip_read("text/uri-list"),
            file_uri(received() / "Tree") + "\r\n" + file_uri(received() / "lone file.txt") + "\r\n");
}

// The host end of a real hold task: what the task sends goes into the
// test's log; a paste offer is answered as a host that has the item would.
class PasteHost final : public play::hold::HostLink {
 public:
  // The channel stands in for the network. What send_data puts into it comes out of recv() as if
  // the host had answered, and being unbounded it takes the answer without a wait.
  explicit PasteHost(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {
    auto [tx, rx] = core::runtime::make_unbounded_channel<Bytes>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  // Logs only key events, as "sent <code> <down>", and reports success for everything. The prefix
  // keeps the hold task's own sends apart from keys that come through the session's input route.
  asio::awaitable<SendResult> send_message(wire::Message msg) override {
    if (const auto* in = std::get_if<wire::Message::Input>(&msg.value)) {
      if (const auto* k = std::get_if<wire::Key>(&static_cast<const wire::InputEventVariant&>(in->event))) {
        seen_->add_host("sent " + std::to_string(k->code) + " " + (k->down ? "1" : "0"));
      }
    }
    co_return SendResult{};
  }
  asio::awaitable<SendResult> send_data(const wire::DataMsg& msg) override {
    if (const auto* o = std::get_if<wire::ClipOffer>(&msg)) {
      {
        // The lock is held just for the push and is released before add_host is called on the same
        // log.
        std::scoped_lock held(seen_->mu);
        seen_->offers.push_back(*o);
      }
      seen_->add_host("offer " + o->kind + " paste=" + (o->paste ? "1" : "0"));
      // Only a paste offer is answered, with a ClipDone of ok for the same clip.
      if (o->paste) {
        (void)tx_.try_send(wire::Message::encode(wire::Message{wire::Message::Data{wire::ClipDone{o->clip, true, ""}}}));
      }
    }
    co_return SendResult{};
  }
  asio::awaitable<SendResult> ping() override { co_return SendResult{}; }
  asio::awaitable<SendResult> request_stream(const wire::StreamReq&) override { co_return SendResult{}; }
  asio::awaitable<SendResult> bye() override { co_return SendResult{}; }
  asio::awaitable<std::optional<Bytes>> recv() override { co_return co_await rx_.receive(); }
  std::optional<Bytes> try_recv() override { return rx_.try_receive(); }

 private:
  std::shared_ptr<Seen> seen_;
  core::runtime::Sender<Bytes> tx_;
  core::runtime::Receiver<Bytes> rx_;
};

// The held keys travel a different way from the rest: the hold task sends Ctrl itself, while
// filter_key keeps V back until the text is offered and replays it through the session's route.
// The log therefore shows both the order and the road of each key.
TEST_F(TakeOnX11, ACtrlVThroughTheHoldTaskSendsAnotherProgramsTextBeforeItsKeys) {
  constexpr std::uint64_t kHoldId = 62;
  const std::string text = "copied by xclip on the viewer's display";
  // On X11 the owner of a selection serves each read itself, so the handle is kept until the test
  // ends.
  auto owner = xclip_->offer("UTF8_STRING", text);
  // xclip may take a while to own the clipboard on a loaded machine.
  ASSERT_TRUE(files::testing::wait_until([&] { return local_text() == text; }, 30s)) << "xclip never took the clipboard";

  namespace hold = play::hold;
  auto [itx, irx] = core::runtime::make_channel<wire::InputEvent>(hold::kInputQueue);
  auto [dtx, drx] = core::runtime::make_channel<wire::DataMsg>(hold::kDataQueue);
  auto [stx, srx] = core::runtime::make_channel<play::stream_settings::StreamSettingsChange>(hold::kSettingsQueue);
  auto [qtx, qrx] = core::runtime::make_channel<hold::WindowReply>(hold::kWindowQueryQueue);
  auto [rtx, rrx] = core::runtime::make_channel<hold::RumbleEntry>(hold::kRumbleQueue);
  // The replayed keys take the session's input route, as the play start gives it.
  start_session_sync(app(), kHoldId, {"clip"}, false, dtx,
                     [seen = seen_](wire::InputEvent ev) { return route_key(seen, std::move(ev)); });
  hold::HoldApp hooks;
  hooks.emit = [seen = seen_](std::string_view event, const json::Value& payload) {
    seen->add_event(std::string(event) + " " + payload.to_text());
  };
  // This hook lets the clipboard record hold a key back. Without it V would go straight out and no
  // paste offer would be made ahead of it.
  hooks.filter_key = [](std::uint64_t id, const wire::InputEvent& e) { return filter_key(id, e); };
  hooks.clip_message = [a = app()](std::uint64_t id, const wire::DataMsg& m) { on_clip_message(a, id, m); };
  // Time for the hold task moves only when the test advances it, so nothing that waits on this
  // clock runs out on a slow machine.
  core::runtime::ManualClock clock;
  core::adapt::RateSettings rs;
  rs.width = 640;
  rs.height = 360;
  rs.fps = 30;
  rs.max_kbps = 5000;
  wire::StreamReq req;
  req.media_over_session = true;
  req.port = 9;
  req.audio_port = 9;
  auto running = std::make_shared<std::atomic<bool>>(true);
  asio::io_context io;
  // Keeps io.run() from returning while the hold task has nothing pending, until the test lets go
  // of it.
  auto work = asio::make_work_guard(io);
  // Set by the completion handler, which also runs when the task ends with an exception. It is
  // atomic because the test thread polls it while the loop thread writes it.
  std::atomic<bool> finished{false};
  asio::co_spawn(io,
                 hold::run_hold(hold::HoldContext{.stream = req,
                                                  .controller = core::adapt::RateController(rs),
                                                  .app = hooks,
                                                  .client = std::make_unique<PasteHost>(seen_),
                                                  .running = running,
                                                  .input_rx = std::move(irx),
                                                  .data_rx = std::move(drx),
                                                  .settings_rx = std::move(srx),
                                                  .window_query_rx = std::move(qrx),
                                                  .rumble_tx = std::move(rtx),
                                                  .session_id = kHoldId,
                                                  .clock = &clock,
                                                  .data_tx = dtx}),
                 [&](std::exception_ptr) { finished = true; });
  std::thread loop([&] { io.run(); });

  for (auto [code, down] : std::vector<std::pair<std::uint32_t, bool>>{
           {keys::kLeftCtrl, true}, {keys::kV, true}, {keys::kV, false}, {keys::kLeftCtrl, false}}) {
    EXPECT_TRUE(itx.send_blocking(key(code, down)));
  }
  // Stored and asserted only after the join. A failed ASSERT here would return with `loop` still
  // joinable, and destroying such a thread ends the whole process.
  const bool replayed = seen_->wait([&] { return seen_->keys_held().size() >= 4; }, 60s);

  running->store(false);
  // The task waits on the manual clock, so time has to move after the flag is cleared for such a
  // wait to end and the flag to be seen.
  clock.advance(1s);
  itx = {};
  work.reset();
  const bool ended = files::testing::wait_until([&] { return finished.load(); }, 30s);
  // Needed only when the task is stuck, since join() would otherwise wait for it without end.
  if (!ended) io.stop();
  loop.join();
  ASSERT_TRUE(ended) << "the hold task did not end";
  ASSERT_TRUE(replayed) << "the held keys never reached the host";

  std::scoped_lock l(seen_->mu);
  // Ctrl itself goes on at once; V waits, and the host has the text before it.
  std::vector<std::string> direct;
  std::vector<std::string> after_offer;
  bool offered = false;
  // Splits the log by road. An offer sets the flag, and a replayed key found while it is still
  // unset came too early.
  for (const auto& h : seen_->host) {
    if (h.starts_with("sent ")) direct.push_back(h);
    if (h.starts_with("offer ")) offered = true;
    if (h.starts_with("key ")) {
      EXPECT_TRUE(offered) << "a replayed key came before the offer";
      after_offer.push_back(h);
    }
  }
  // Code 29 is Ctrl and 47 is V. The direct road carries Ctrl's press and release but no V, and
  // the replay brings its own Ctrl around V, so the paste does not depend on when the real Ctrl
  // was let go.
  EXPECT_EQ(direct, (std::vector<std::string>{"sent 29 1", "sent 29 0"}));
  EXPECT_EQ(after_offer, (std::vector<std::string>{"key 29 1", "key 47 1", "key 47 0", "key 29 0"}));
  ASSERT_EQ(seen_->offers.size(), 1u);
  EXPECT_EQ(seen_->offers[0].kind, "text");
  EXPECT_TRUE(seen_->offers[0].paste);
  EXPECT_EQ(seen_->offers[0].text, text);
}

// --- the drag-out provider over the two nodes: the fetch thread is a plain
// thread of the test

class DragProviderOverNodes : public TakeOverNodes {
 protected:
  std::shared_ptr<dragdrop::DragFiles> drag_files(std::uint32_t clip, std::uint64_t total, std::uint64_t names) {
    auto f = std::make_shared<dragdrop::DragFiles>();
    f->runtime = &rt_;
    f->app = app();
    f->session_id = kNodeId;
    f->clip = clip;
    f->total = total;
    // The number of names that will be asked for, which may be more than the offer holds. The
    // staging folder is expected to stay until that many calls have been answered.
    f->outstanding = names;
    return f;
  }
  std::vector<Result<void, std::string>> provide_all(const std::shared_ptr<dragdrop::DragFiles>& f,
                                                     const std::vector<stdfs::path>& planned) {
    std::vector<Result<void, std::string>> out;
    // provide_file returns its result directly, so it gets a plain thread and the runtime's
    // threads stay free for the transfer it waits on. The references captured here hold because
    // the thread is joined before the function returns.
    std::thread fetch([&] {
      for (std::size_t i = 0; i < planned.size(); ++i) {
        out.push_back(dragdrop_client::provide_file(f, i, planned[i]));
        // Counts the folders between the first and the second call, when the staging folder must
        // still be there. The join makes the value visible to the test thread.
        if (i == 0) after_first_ = clip_folders().size();
      }
    });
    fetch.join();
    return out;
  }
  // Each pull begins with the manifest, so the number of requests for it tells how often the host
  // was asked for the offer.
  std::size_t manifest_gets() {
    std::scoped_lock l(host_->mu);
    return std::count_if(host_->gets.begin(), host_->gets.end(),
                         [](const wire::ClipGet& g) { return g.index == kManifestPart; });
  }
  std::vector<std::string> drag_done() {
    std::vector<std::string> out;
    for (auto& e : seen_->events_named(kClipDoneEvent)) {
      if (e.find(R"("phase":"drag")") != std::string::npos) out.push_back(e);
    }
    return out;
  }
  std::size_t after_first_ = 0;
};

// Three calls share one DragFiles: the first pulls the whole offer and the others take their
// entries from what was staged. A name beyond the offer's entries gets an error of its own without
// spoiling the rest.
TEST_F(DragProviderOverNodes, TheOfferIsPulledOnceAndEachEntryPutInPlace) {
  const stdfs::path host = home_.root / "host";
  app::testing::put(host / "one.txt", "first");
  app::testing::put(host / "folder" / "inner.bin", mixed_bytes(70'000, 4));
  app::testing::put(host / "three.txt", "third");
  struct Case {
    const char* name;
    std::vector<stdfs::path> offered;
    std::uint64_t names;
    std::vector<std::string> errors;  // per call, empty: placed
  };
  const std::vector<Case> cases = {
      {"three of three", {host / "one.txt", host / "folder", host / "three.txt"}, 3, {"", "", ""}},
      {"two for three names", {host / "one.txt", host / "folder"}, 3, {"", "", std::string(dragdrop::kFewerItems)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_->clear_events();
    {
      std::scoped_lock l(host_->mu);
      // Cleared for each case, since the manifest count below is meant for this case alone.
      host_->gets.clear();
    }
    auto built = build_offer(c.offered, [](const stdfs::path&) { return true; });
    ASSERT_TRUE(built.ok()) << built.error();
    const auto offer = std::make_shared<const Offer>(std::move(built.value()));
    // Stored without an announcement, because the drag is given the clip id directly.
    const std::uint32_t clip = store_->add(offer);
    const stdfs::path target = home_.root / "target" / c.name;
    stdfs::create_directories(target);
    // The index in this list is what picks the entry of the offer, so the order must match
    // `offered`. In the second case the third path has no entry behind it.
    std::vector<stdfs::path> planned = {target / "one.txt", target / "folder", target / "three.txt"};
    auto f = drag_files(clip, offer->total, c.names);
    auto results = provide_all(f, planned);
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      if (c.errors[i].empty()) {
        EXPECT_TRUE(results[i].ok()) << i << ": " << results[i].error();
      } else {
        ASSERT_FALSE(results[i].ok());
        EXPECT_EQ(results[i].error(), c.errors[i]);
      }
    }
    EXPECT_EQ(app::testing::slurp(target / "one.txt"), "first");
    EXPECT_EQ(tree_of(target / "folder"), tree_of(host / "folder"));
    if (c.offered.size() == 3) {
      EXPECT_EQ(app::testing::slurp(target / "three.txt"), "third");
    }
    EXPECT_EQ(manifest_gets(), 1u) << "the host was asked more than once";
    // One folder more than at the start: the staging folder is shared by the calls and outlives
    // the first of them.
    EXPECT_EQ(after_first_, folders_before_.size() + 1) << "no staging folder while items were outstanding";
    // `f` is still alive here, so it is the last call that must have removed the folder, not the
    // end of the object.
    EXPECT_EQ(clip_folders(), folders_before_) << "the staging folder stayed";
    // One event for the whole drag. It reports success even in the second case, because the pull
    // itself worked and only one name was left without an item.
    EXPECT_EQ(drag_done(), std::vector<std::string>{clip_done_payload(kNodeId, "drag", true, "", "files", {}, false)
                                                        .to_text()});
    auto progress = seen_->events_named(kClipProgressEvent);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress[0], clip_progress_payload(kNodeId, "drag", 0, offer->total).to_text());
  }
  // A drag nobody asked for tells nothing.
  seen_->clear_events();
  { auto unused = drag_files(1, 1, 1); }
  EXPECT_TRUE(drag_done().empty());
}

// A pull that has failed is not tried again. The second call must give the first one's error, with
// a single manifest request and a single closing event between them.
TEST_F(DragProviderOverNodes, AFailedOrCancelledPullAnswersEveryCallTheSame) {
  const stdfs::path host = home_.root / "host";
  app::testing::put(host / "small.txt", "small");
  app::testing::put(host / "big.bin", mixed_bytes(400'000, 9));
  auto built = build_offer(std::vector<stdfs::path>{host / "small.txt", host / "big.bin"},
                           [](const stdfs::path&) { return true; });
  ASSERT_TRUE(built.ok()) << built.error();
  const auto offer = std::make_shared<const Offer>(std::move(built.value()));
  struct Case {
    const char* name;
    std::string error;
  };
  const std::vector<Case> cases = {{"the host fails", "the host's disk failed"}, {"cancelled", std::string(kCancelled)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_->clear_events();
    const std::uint32_t clip = store_->add(offer);
    const bool cancel = c.error == kCancelled;
    {
      std::scoped_lock l(host_->mu);
      host_->gets.clear();
      // In the failing case even the manifest is refused, so no file is ever sent. In the
      // cancelled case the request for part 1 sets the budget to ten chunks, and the transfer
      // stalls partway.
      host_->on_get = [this, clip, cancel](const wire::ClipGet& g) {
        if (cancel) {
          if (g.index == 1) host_->chunk_budget = 10;
          return true;
        }
        (void)host_tx_.try_send(wire::DataMsg{wire::ClipDone{clip, false, "the host's disk failed"}});
        return false;
      };
    }
    std::thread canceller;
    if (cancel) {
      // The cancel needs a thread of its own because provide_all blocks this one until the pull
      // has ended. It waits for the stall first, so that some data is already on its way.
      canceller = std::thread([this] {
        if (files::testing::wait_until([&] { return host_->stalled.load(); }, 60s)) clip_cancel(kNodeId);
      });
    }
    const stdfs::path target = home_.root / "target" / c.name;
    stdfs::create_directories(target);
    auto results = provide_all(drag_files(clip, offer->total, 2), {target / "small.txt", target / "big.bin"});
    // Joined before the fatal assertions below, which could otherwise return while the thread is
    // still joinable.
    if (canceller.joinable()) canceller.join();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(manifest_gets(), 1u);
    EXPECT_EQ(clip_folders(), folders_before_) << "the staging folder stayed";
    // Two calls failed but the pages are told once, with the same error the calls returned.
    EXPECT_EQ(drag_done(), std::vector<std::string>{clip_done_payload(kNodeId, "drag", false, c.error, "files", {}, false)
                                                        .to_text()});
    host_->chunk_budget = -1;
    EXPECT_TRUE(files::testing::wait_until([&] { return home_.spools().empty(); }, 60s));
    {
      std::scoped_lock l(host_->mu);
      host_->on_get = nullptr;
    }
    // Cleared for the next case, because the pump only ever sets it.
    host_->stalled = false;
  }
}

}  // namespace
}  // namespace kestrune::app::clipboard
