#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include "app/file_send/pacer.hpp"
#include "app/file_send/send.hpp"
#include "file_send/two_node_support.hpp"
#include "files/inbound_support.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace kestrune::app::file_send {
namespace {

namespace asio = boost::asio;
namespace log = core::log;
using Msg = wire::DataMsg;

// How the stand-in receiver behaves.
struct FileSendPeerMode {
  bool acks = true;             // acknowledges every begin and chunk
  // Wins over acks: with this set, take_bin stays silent for chunks even if acks is true.
  bool acks_only_probe = false;  // acknowledges the begins and nothing after
  // Any value above zero also turns on the late delivery of some frames, see held.
  double drop = 0;              // share of first-time FileBin frames lost
  bool resend_on_end = false;   // asks again for what is missing at each FileEnd
};

// What the stand-in receiver saw, in order.
struct FileSendPeerSeen {
  // Guards everything below while the peer runs. Tests read without it only after the peer's
  // future is ready.
  std::mutex mu;
  std::vector<wire::FileBegin> begins;
  std::vector<std::chrono::steady_clock::time_point> begin_times;
  // Ordered by index, and a chunk that comes twice replaces itself, so joining the values in order
  // gives the file.
  std::map<std::uint32_t, Bytes> chunks;
  // Counts the frames taken, repeats included. A frame lost to drop is not counted.
  std::size_t bins = 0;
  std::size_t plain_chunks = 0;
  std::size_t ends = 0;
  std::size_t resends = 0;
};

// Wraps the result so that finish has one type for both a value and a timeout. The task is taken
// by value and therefore lives in this coroutine's frame until it is done.
template <class T>
asio::awaitable<std::optional<T>> fsend_optional(asio::awaitable<T> task) {
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}

// The indexes come out ascending and without duplicates, as the map holds them.
std::vector<std::uint32_t> fsend_keys(const std::map<std::uint32_t, Bytes>& m) {
  std::vector<std::uint32_t> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

class FileSendFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-fsend-XXXXXX";
    // mkdtemp writes the chosen name into tmpl, which is why it is a local array and is copied to
    // dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static Bytes pattern(std::uint64_t size) {
    Bytes b(size);
    // The product alone repeats every 256 bytes, so all 2,048-byte chunks would be alike and a
    // swapped pair would go unnoticed. The i / 977 term shifts the pattern every 977 bytes and
    // makes neighbouring chunks differ.
    for (std::uint64_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 977) & 0xff);
    return b;
  }
  std::filesystem::path write_file(const std::string& name, const Bytes& bytes) {
    auto p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before its path is returned.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  // The receiver as a task of its own, draining the session queue until it closes.
  std::future<void> start_peer(core::runtime::Receiver<Msg> rx, SessionSender back, FileSendPeerMode mode,
                               std::shared_ptr<FileSendPeerSeen> seen) {
    // The same strand later carries the resend tasks the peer starts, so they never run at the
    // same moment as the peer's own code.
    auto ex = asio::make_strand(core::runtime::executor(rt_));
    return asio::co_spawn(ex, peer(std::move(rx), std::move(back), mode, std::move(seen), ex), asio::use_future);
  }

  template <class T>
  std::optional<T> finish(asio::awaitable<T> task, std::chrono::seconds limit) {
    auto f = asio::co_spawn(asio::make_strand(core::runtime::executor(rt_)), fsend_optional(std::move(task)),
                            asio::use_future);
    // On a timeout the task is not cancelled, it stays on the runtime. The caller gets nullopt,
    // which is distinct from a send that returned false.
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the send did not finish in time";
      return std::nullopt;
    }
    // An exception thrown inside the task comes out here, in the test's thread.
    return f.get();
  }

  // The receiver's state and its handling of one message, kept out of the
  // task itself so the task only receives and hands on.
  struct FileSendPeerState {
    FileSendPeerMode mode;
    std::shared_ptr<FileSendPeerSeen> seen;
    SessionSender back;
    // A fixed seed gives the same sequence of rolls in each run.
    std::mt19937 rng{97};
    // An index is lost at most once, so a chunk that is sent again gets through and the send can
    // end.
    std::set<std::uint32_t> dropped_once;
    std::optional<wire::FileBin> held;  // one frame in fifty arrives after the next
    // Taken from the latest FileBegin. When the sender falls back to plain chunks, the new begin
    // replaces the count of the paced mode.
    std::uint32_t total = 0;

    // Reports everything received so far, not just the newest chunk, so a later report makes up
    // for what an earlier one lacked. The keys are copied under the lock, which is released before
    // on_ack runs the sender's code.
    void ack_all(std::uint32_t id) {
      std::vector<std::uint32_t> have;
      {
        std::scoped_lock lock(seen->mu);
        have = fsend_keys(seen->chunks);
      }
      auto a = wire::file_ack(id, std::move(have));
      on_ack(back, id, a.got, a.high, std::move(a.missing));
    }
    void take_bin(const wire::FileBin& bin) {
      {
        std::scoped_lock lock(seen->mu);
        ++seen->bins;
        seen->chunks[bin.index] = bin.data;
      }
      // Called after the lock above is gone, because ack_all takes the same mutex and would
      // deadlock.
      if (mode.acks && !mode.acks_only_probe) ack_all(bin.id);
    }
    // The indexes to ask for again, when this was a FileEnd that should ask.
    std::optional<wire::FileResend> handle(Msg& m) {
      // Records one message and answers it according to mode. Begins and binary chunks are
      // acknowledged from in here, while a resend is only returned, so that the caller can serve
      // it on another task.
      if (auto* b = std::get_if<wire::FileBegin>(&m)) {
        total = b->chunks;
        {
          std::scoped_lock lock(seen->mu);
          seen->begins.push_back(*b);
          seen->begin_times.push_back(std::chrono::steady_clock::now());
        }
        // This is what a probing sender waits for. Before the first chunk the list of keys is
        // empty, so the report carries got 0.
        if (mode.acks || mode.acks_only_probe) ack_all(b->id);
      } else if (auto* bin = std::get_if<wire::FileBin>(&m)) {
        std::uniform_real_distribution<double> roll(0, 1);
        // An index already lost skips the roll. The frame vanishes without an ack, so the sender
        // has to learn of it from the missing list of a later report or from its timeout.
        if (mode.drop > 0 && !dropped_once.contains(bin->index) && roll(rng) < mode.drop) {
          dropped_once.insert(bin->index);
          return std::nullopt;
        }
        // Holds back indexes 7, 57, 107 and so on, one at a time. With 7 held, 8 is taken first
        // and 7 right after it, so the ack for 8 lists 7 as missing. If 7 itself is sent again
        // meanwhile, that copy is taken and releases the held one too.
        if (mode.drop > 0 && !held && bin->index % 50 == 7) {
          held = std::move(*bin);
          return std::nullopt;
        }
        take_bin(*bin);
        if (held) {
          wire::FileBin late = std::move(*held);
          held.reset();
          take_bin(late);
        }
      } else if (auto* c = std::get_if<wire::FileChunk>(&m)) {
        // Plain chunks are recorded but never acknowledged, whatever the mode.
        std::scoped_lock lock(seen->mu);
        ++seen->plain_chunks;
        seen->chunks[c->index] = c->data;
      } else if (auto* e = std::get_if<wire::FileEnd>(&m)) {
        wire::FileResend again{e->id, {}};
        std::scoped_lock lock(seen->mu);
        ++seen->ends;
        // Looks for gaps over the announced count, so chunks missing at the very end are found as
        // well. For an empty file the loop does not run and nothing is asked for.
        for (std::uint32_t i = 0; i < total; ++i) {
          if (!seen->chunks.contains(i)) again.missing.push_back(i);
        }
        if (mode.resend_on_end && !again.missing.empty()) {
          ++seen->resends;
          return again;
        }
      }
      return std::nullopt;
    }
  };

  // Static, with its arguments taken by value: the coroutine goes on after start_peer has
  // returned, so it must own what it uses.
  static asio::awaitable<void> peer(core::runtime::Receiver<Msg> rx, SessionSender back, FileSendPeerMode mode,
                                    std::shared_ptr<FileSendPeerSeen> seen, asio::strand<core::runtime::Executor> ex) {
    auto state = std::make_shared<FileSendPeerState>(FileSendPeerState{mode, std::move(seen), back});
    for (;;) {
      std::optional<Msg> m = co_await rx.receive();
      // receive gives nullopt once the channel is closed, which is the normal way out of this
      // loop.
      if (!m) break;
      std::optional<wire::FileResend> again = state->handle(*m);
      // Served on a task of its own: it fills the queue this task drains.
      if (again) asio::co_spawn(ex, on_resend(std::move(again->missing), back, again->id), asio::detached);
    }
  }

  // Joins the chunks in index order. A gap is not marked, it shows as a difference when the result
  // is compared with the original bytes.
  Bytes assembled(FileSendPeerSeen& seen) {
    Bytes out;
    std::scoped_lock lock(seen.mu);
    for (const auto& [k, v] : seen.chunks) out.insert(out.end(), v.begin(), v.end());
    return out;
  }

  core::runtime::Runtime rt_{2, 1};
  std::filesystem::path dir_;
};

TEST_F(FileSendFlow, AnAcknowledgingReceiverGetsTheFileInPacedBinaryChunks) {
  struct Case {
    std::uint64_t size;
    std::uint32_t chunks;
    bool from_file;
  };
  // Counts round up: 1191 × 3 + 1 bytes take 4 chunks, the last holding a single byte. An empty
  // file has no chunks but is still announced and ended.
  const Case cases[] = {
      {0, 0, true},
      {1191 * 3, 3, true},
      {1191 * 3 + 1, 4, true},
      {1191 * 880 * 2 + 5, 1761, true},  // past two cached blocks
      {1191 * 40 + 17, 41, false},
  };
  for (const Case c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << (c.from_file ? " from a file" : " from memory"));
    const Bytes bytes = pattern(c.size);
    FileSource source = c.from_file ? FileSource(write_file("f" + std::to_string(c.size), bytes))
                                    : FileSource(std::make_shared<const Bytes>(bytes));
    auto [tx, rx] = core::runtime::make_channel<Msg>(64);
    auto seen = std::make_shared<FileSendPeerSeen>();
    auto peer_done = start_peer(std::move(rx), tx, {}, seen);
    auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Each case gets its own id from its chunk count, so routes and remembered sources of earlier
    // cases cannot interfere.
    const std::uint32_t id = 0x97000000 + c.chunks;
    log::CaptureSink cap;
    auto ok = finish(run_send({"file.bin", source, tx, c.size, progress, id}), std::chrono::seconds(30));
    // The peer owns a sender too (back), so dropping tx alone would not end its loop. Closing the
    // channel does.
    tx.close();
    ASSERT_EQ(peer_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok);
    ASSERT_GE(seen->begins.size(), 1u);
    // One begin is enough when the ack is quick. A slow machine may let the first wait run out,
    // which brings a second begin with the same contents.
    EXPECT_LE(seen->begins.size(), 2u);
    for (const auto& b : seen->begins) {
      EXPECT_EQ(b.chunks, c.chunks);
      EXPECT_EQ(b.size, c.size);
      EXPECT_EQ(b.name, "file.bin");
    }
    EXPECT_EQ(seen->plain_chunks, 0u);
    EXPECT_EQ(seen->chunks.size(), c.chunks);
    EXPECT_EQ(seen->ends, 2u);
    EXPECT_EQ(assembled(*seen), bytes);
    EXPECT_EQ(progress->load(), c.size);
    EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, kSendStart, {{"id", id}, {"size", c.size}}));
    // The fast field tells that the send stayed in the paced mode and did not fall back to plain
    // chunks.
    EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, kSendDone, {{"id", id}, {"fast", true}})) << cap.dump();
  }
}

TEST_F(FileSendFlow, ASilentReceiverIsAskedTwiceThenGetsPlainChunksAtTheFixedRhythm) {
  struct Case {
    std::uint64_t size;
    std::uint32_t fast_chunks;
    std::uint32_t plain_chunks;
  };
  // 2048 × 9 + 1 is 18,433 bytes: 16 chunks of 1,191 bytes (15.5 rounded up), or 10 chunks of
  // 2,048 bytes.
  for (const Case c : {Case{0, 0, 0}, Case{2048 * 9 + 1, 16, 10}}) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size);
    const Bytes bytes = pattern(c.size);
    auto [tx, rx] = core::runtime::make_channel<Msg>(64);
    auto seen = std::make_shared<FileSendPeerSeen>();
    auto peer_done = start_peer(std::move(rx), tx, {.acks = false}, seen);
    auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto t0 = std::chrono::steady_clock::now();
    auto ok = finish(run_send({"quiet.bin", write_file("quiet", bytes), tx, c.size, progress, 0x97100000 + c.plain_chunks}),
                     std::chrono::seconds(30));
    tx.close();
    ASSERT_EQ(peer_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok);
    // Two begins offer the paced mode with its chunk count, the third announces the plain mode
    // with another count for the same file.
    ASSERT_EQ(seen->begins.size(), 3u);
    EXPECT_EQ(seen->begins[0].chunks, c.fast_chunks);
    EXPECT_EQ(seen->begins[1].chunks, c.fast_chunks);
    EXPECT_EQ(seen->begins[2].chunks, c.plain_chunks);
    const auto probe = seen->begin_times[2] - t0;
    // The two waits are 400 ms and 600 ms, so the third begin is due after 1,000 ms. The lower
    // bounds leave a few milliseconds of slack, the upper one allows for a busy machine.
    EXPECT_GE(probe, std::chrono::milliseconds(990));
    EXPECT_LT(probe, std::chrono::milliseconds(1500));
    EXPECT_GE(seen->begin_times[1] - t0, std::chrono::milliseconds(395));
    EXPECT_EQ(seen->bins, 0u);
    EXPECT_EQ(seen->plain_chunks, c.plain_chunks);
    EXPECT_EQ(seen->ends, 2u);
    EXPECT_EQ(assembled(*seen), bytes);
    EXPECT_EQ(progress->load(), c.size);
    for (const auto& [index, data] : seen->chunks) {
      // The last chunk carries the remainder: 18,433 − 2,048 × 9 leaves 1 byte for index 9.
      EXPECT_EQ(data.size(), index + 1 == c.plain_chunks ? c.size - 2048 * index : 2048u);
    }
  }
}

// 1,191 × 1,500 + 333 bytes make 1,501 chunks. At 2 % loss about 30 of them vanish the first time,
// besides those the peer delivers late.
TEST_F(FileSendFlow, LostAndReorderedFramesAreSentAgainUntilTheFileIsWhole) {
  const Bytes bytes = pattern(1191 * 1500 + 333);
  auto [tx, rx] = core::runtime::make_channel<Msg>(64);
  auto seen = std::make_shared<FileSendPeerSeen>();
  auto peer_done = start_peer(std::move(rx), tx, {.drop = 0.02}, seen);
  auto ok = finish(run_send({"lossy.bin", write_file("lossy", bytes), tx, bytes.size(), nullptr, 0x97200001}),
                   std::chrono::seconds(60));
  tx.close();
  ASSERT_EQ(peer_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  EXPECT_GT(seen->bins, 1501u) << "nothing was sent again";
  EXPECT_EQ(assembled(*seen), bytes);
}

// The begin is acknowledged, so the sender picks the paced mode, then no chunk is ever confirmed.
// The send must give up by itself and not fall back to plain chunks.
TEST_F(FileSendFlow, AReceiverThatStopsAcknowledgingAfterTheProbeEndsTheSendAfterTwentySeconds) {
  const Bytes bytes = pattern(1191 * 2000);
  auto [tx, rx] = core::runtime::make_channel<Msg>(4096);
  auto seen = std::make_shared<FileSendPeerSeen>();
  auto peer_done = start_peer(std::move(rx), tx, {.acks = false, .acks_only_probe = true}, seen);
  log::CaptureSink cap;
  const auto t0 = std::chrono::steady_clock::now();
  auto ok = finish(run_send({"mute.bin", write_file("mute", bytes), tx, bytes.size(), nullptr, 0x97300001}),
                   std::chrono::seconds(40));
  const auto took = std::chrono::steady_clock::now() - t0;
  tx.close();
  ASSERT_EQ(peer_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(*ok);
  // The limit runs from inside the send, so the whole call takes at least 20 s. The upper bound
  // shows that sends and timeouts in between do not keep extending it.
  EXPECT_GE(took, std::chrono::seconds(20));
  EXPECT_LT(took, std::chrono::seconds(25));
  EXPECT_TRUE(cap.contains(log::Level::Warn, kLogTarget, kNoAckStop, {{"id", 0x97300001u}, {"got", 0u}, {"total", 2000u}}))
      << cap.dump();
  // A send that gives up does not announce an end, so the receiver is not told that the file is
  // complete.
  EXPECT_EQ(seen->ends, 0u);
  // The prompt ack to the first begin means there was neither a second question nor a plain
  // announcement.
  EXPECT_EQ(seen->begins.size(), 1u);
}

TEST_F(FileSendFlow, AResendRequestSkipsIndexesPastTheEndAndStillEndsWithTheFileEndPair) {
  // Six whole plain chunks and one of 10 bytes, so the valid indexes are 0 to 6.
  const Bytes bytes = pattern(2048 * 6 + 10);
  auto [tx, rx] = core::runtime::make_channel<Msg>(64);
  auto seen = std::make_shared<FileSendPeerSeen>();
  auto peer_done = start_peer(std::move(rx), tx, {.acks = false}, seen);
  const std::uint32_t id = 0x97400001;
  auto ok = finish(run_send({"again.bin", write_file("again", bytes), tx, bytes.size(), nullptr, id}),
                   std::chrono::seconds(30));
  // The channel stays open after the first run, since the resend is accepted only over the session
  // that sent the file.
  ASSERT_TRUE(ok.has_value() && *ok);
  // The peer reads on its own thread: the first run's end pair is counted
  // before the counts start again.
  const auto first_run_seen = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::scoped_lock lock(seen->mu);
      // The deadline only ends the waiting. The ASSERT below then reports the wrong count.
      if (seen->ends >= 2 || std::chrono::steady_clock::now() > first_run_seen) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::scoped_lock lock(seen->mu);
    ASSERT_EQ(seen->ends, 2u);
    // Emptied so that the checks at the end see only what the resend brings.
    seen->chunks.clear();
    seen->plain_chunks = 0;
    seen->ends = 0;
  }
  log::CaptureSink cap;
  // Indexes past the end, even far past it, are never read; a hostile list is cut at 900.
  std::vector<std::uint32_t> missing = {1, 6, 7, 4000000000u};
  // Fills the list up to 5,000 entries with index 3. The first 900 are then 1, 6, two indexes past
  // the end, and 896 times 3.
  missing.resize(5000, 3);
  auto served = finish(on_resend(missing, tx, id), std::chrono::seconds(30));
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(*served);
  EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, kResendAsked, {{"id", id}, {"n", 900u}})) << cap.dump();

  // Over another session: refused with a warning, nothing sent.
  auto [other, other_rx] = core::runtime::make_channel<Msg>(8);
  // The id is known, but its source was remembered for tx, so the request is turned down.
  auto refused = finish(on_resend({1}, other, id), std::chrono::seconds(5));
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(*refused);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kLogTarget, kResendOtherSession, {{"id", id}}));
  EXPECT_FALSE(other_rx.try_receive().has_value());
  // An unknown id: nothing at all.
  auto unknown = finish(on_resend({1}, tx, id + 1), std::chrono::seconds(5));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(*unknown);

  tx.close();
  ASSERT_EQ(peer_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The counter was reset, so this is the end pair of the resend alone. The two refused requests
  // added none.
  EXPECT_EQ(seen->ends, 2u);
  // Of the 900 entries kept, 7 and 4000000000 are skipped, which leaves 1, 6 and 896 copies of 3.
  // Repeats in a request are served as often as they are listed.
  EXPECT_EQ(seen->plain_chunks, 2u + 896u);
  EXPECT_EQ(fsend_keys(seen->chunks), (std::vector<std::uint32_t>{1, 3, 6}));
  EXPECT_EQ(seen->chunks[6], Bytes(bytes.end() - 10, bytes.end()));
}

// No peer is started here, so rx stays with the test and one look at the queue covers all three
// attempts.
TEST_F(FileSendFlow, ARefusedIdOrAFolderSendsNothing) {
  auto [tx, rx] = core::runtime::make_channel<Msg>(64);
  auto folder = finish(send_path(tx, dir_), std::chrono::seconds(5));
  ASSERT_TRUE(folder.has_value());
  EXPECT_FALSE(*folder);
  auto missing = finish(send_path(tx, dir_ / "nothing-here"), std::chrono::seconds(5));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);

  auto [acks, reports] = core::runtime::make_unbounded_channel<AckReport>();
  const std::uint32_t id = 0x97500001;
  // Occupies the id first, so run_send cannot register its own ack route and has to return before
  // it announces anything.
  ASSERT_TRUE(register_ack_route(id, acks, tx));
  auto taken = finish(run_send({"x", std::make_shared<const Bytes>(Bytes{1}), tx, 1, nullptr, id}),
                      std::chrono::seconds(5));
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(*taken);
  EXPECT_FALSE(rx.try_receive().has_value());
  // The refused send left the first route in place.
  on_ack(tx, id, 1, 0, {});
  // A refused send must not clean up a route it never owned, or the send already using that id
  // would stop hearing its acks.
  EXPECT_TRUE(reports.try_receive().has_value());
  unregister_ack_route(id);
}

TEST_F(FileSendFlow, SendPathSendsARegularFileUnderItsFinalName) {
  const Bytes bytes = pattern(5000);
  const auto path = write_file("named.txt", bytes);
  auto [tx, rx] = core::runtime::make_channel<Msg>(64);
  auto seen = std::make_shared<FileSendPeerSeen>();
  auto peer_done = start_peer(std::move(rx), tx, {}, seen);
  auto ok = finish(send_path(tx, path), std::chrono::seconds(30));
  tx.close();
  ASSERT_EQ(peer_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  ASSERT_FALSE(seen->begins.empty());
  EXPECT_EQ(seen->begins[0].name, "named.txt");
  // send_path takes no id from its caller, so it has to pick one, and zero is not accepted here.
  EXPECT_NE(seen->begins[0].id, 0u);
  EXPECT_EQ(assembled(*seen), bytes);
}

// A resend request from the receiving side's end of the session.
asio::awaitable<bool> fsend2_ask_again(std::shared_ptr<core::connection::Session> s, wire::FileResend resend) {
  Msg m{std::move(resend)};
  co_await two_nodes::send_on(std::move(s), std::move(m));
  // fsend_optional stores the result in a variable, so a task given to finish must return some
  // value.
  co_return true;
}

// Two real nodes on 127.0.0.1 with a sealed session, the receiving side
// storing into the inbound table and finishing the file on disk.
class FileSendTwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-fsend2-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    home_.emplace(dir_ / "home");
    dest_ = dir_ / "received";
    std::filesystem::create_directories(dest_);
    // The pair may come back empty, in which case the ASSERT ends the set-up and the test body
    // does not run.
    pair_ = two_nodes::NodePair::open(rt_);
    ASSERT_TRUE(pair_) << "two nodes on 127.0.0.1";
  }
  void TearDown() override {
    // The order matters: the fixture's sender goes first, then the runtime is shut down, and only
    // then are the nodes destroyed. The folder is removed last, after the file counters have come
    // to rest.
    tx_ = SessionSender();
    rt_.shutdown();
    pair_.reset();
    EXPECT_TRUE(files::testing::wait_until(files::testing::counters_at_rest));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<two_nodes::Seen> start(two_nodes::Faults faults, two_nodes::Answers answers) {
    auto table = home_->table();
    // The clock is set before the table is moved into the receiving side, after that the fixture
    // has no hold on it.
    table.clock = &platform::system_clock();
    auto [tx, seen] = pair_->start(faults, answers, std::move(table), dest_);
    // Kept in the fixture so the tests can send over it, and let go first in TearDown.
    tx_ = std::move(tx);
    return seen;
  }
  // Switches the acks on or off for the running session, so one test can go through both modes
  // without a new pair.
  void receiver_answers(bool acks) { pair_->set_acks(acks); }

  template <class T>
  std::optional<T> finish(asio::awaitable<T> task, std::chrono::seconds limit) {
    auto f = asio::co_spawn(asio::make_strand(core::runtime::executor(rt_)), fsend_optional(std::move(task)),
                            asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the send did not finish in time";
      return std::nullopt;
    }
    return f.get();
  }

  static Bytes pattern(std::uint64_t size) {
    Bytes b(size);
    for (std::uint64_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 977) & 0xff);
    return b;
  }
  std::filesystem::path write_file(const std::string& name, const Bytes& bytes) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  // A file that cannot be opened reads as empty bytes. For empty files it is therefore the path
  // from finished that shows the file was made.
  static Bytes read_back(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The finished file of a transfer, waited for (the last FileEnd may still be on its way).
  static std::optional<std::filesystem::path> finished(two_nodes::Seen& seen, std::uint32_t id) {
    // Stays empty if the transfer has not finished within five seconds, so callers must check it
    // before use.
    std::optional<std::filesystem::path> out;
    files::testing::wait_until(
        [&] {
          std::scoped_lock lock(seen.mu);
          if (auto it = seen.finished.find(id); it != seen.finished.end()) out = it->second;
          return out.has_value();
        },
        std::chrono::seconds(5));
    return out;
  }
  // Division rounded up: for 3,574 bytes in chunks of 1,191, (3574 + 1190) / 1191 is 4. Size 0
  // gives 0.
  static std::uint32_t fsend2_chunks(std::uint64_t size, std::uint64_t chunk) {
    return static_cast<std::uint32_t>((size + chunk - 1) / chunk);
  }

  core::runtime::Runtime rt_{4, 1};
  std::filesystem::path dir_;
  std::filesystem::path dest_;
  std::optional<files::testing::ReceiveHome> home_;
  std::unique_ptr<two_nodes::NodePair> pair_;
  SessionSender tx_;
};

TEST_F(FileSendTwoNodes, FilesOfEdgeSizesArriveWholeInBothModes) {
  struct Case {
    const char* name;
    std::uint64_t size;
    bool acks;
  };
  const std::vector<Case> cases{
      {"empty, paced", 0, true},
      {"three whole chunks", kFastChunkBytes * 3, true},
      {"one byte past three chunks", kFastChunkBytes * 3 + 1, true},
      {"empty, plain", 0, false},
      {"one byte past a plain chunk", kPlainChunkBytes + 1, false},
  };
  // Every case over the same session, one after the other.
  auto seen = start({}, {});
  std::uint32_t id = 9700;
  for (const Case& c : cases) {
    // A fresh id for each case, since finished looks the file up by id in a record that spans the
    // whole session.
    ++id;
    receiver_answers(c.acks);
    const Bytes bytes = pattern(c.size);
    std::size_t begins_before = 0;
    std::size_t ends_before = 0;
    {
      std::scoped_lock lock(seen->mu);
      // The record keeps growing from case to case, so the counts before the send mark where this
      // case starts.
      begins_before = seen->begins.size();
      ends_before = seen->ends;
    }
    auto ok = finish(run_send({c.name, std::make_shared<const Bytes>(bytes), tx_, c.size, nullptr, id}),
                     std::chrono::seconds(20));
    ASSERT_TRUE(ok.has_value()) << c.name;
    EXPECT_TRUE(*ok) << c.name;
    auto path = finished(*seen, id);
    ASSERT_TRUE(path) << c.name;
    EXPECT_EQ(read_back(*path), bytes) << c.name;
    // The name in the announcement becomes the file's name on disk, spaces and comma included.
    EXPECT_EQ(path->filename().string(), c.name) << c.name;
    // The file may be finished before the second FileEnd has arrived, so the pair is waited for.
    // The condition takes the mutex itself, which is why the lock below comes only afterwards.
    EXPECT_TRUE(files::testing::wait_until([&] {
      std::scoped_lock lock(seen->mu);
      return seen->ends >= ends_before + 2;
    })) << "the FileEnd pair: " << c.name;
    std::scoped_lock lock(seen->mu);
    std::vector<std::uint32_t> counts;
    for (std::size_t i = begins_before; i < seen->begins.size(); ++i) counts.push_back(seen->begins[i].chunks);
    if (c.acks) {
      // Exactly one begin: the first one was answered before its wait ran out.
      EXPECT_EQ(counts, std::vector<std::uint32_t>{fsend2_chunks(c.size, kFastChunkBytes)}) << c.name;
    } else {
      const auto fast = fsend2_chunks(c.size, kFastChunkBytes);
      // For one byte past a plain chunk, 2,049 bytes, both modes need two chunks and the counts
      // are 2, 2, 2. For the empty file they are 0, 0, 0.
      EXPECT_EQ(counts, (std::vector<std::uint32_t>{fast, fast, fsend2_chunks(c.size, kPlainChunkBytes)})) << c.name;
    }
  }
}

TEST_F(FileSendTwoNodes, LostAndSwappedFramesAreSentAgainUntilTheFileIsBitIdentical) {
  auto seen = start({.drop = 0.02, .reorder = true}, {});
  const Bytes bytes = pattern(kFastChunkBytes * 1500 + 77);
  const auto path = write_file("lossy.bin", bytes);
  log::CaptureSink logs;
  auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto ok = finish(run_send({"lossy.bin", path, tx_, bytes.size(), progress, 9801}), std::chrono::seconds(60));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  auto got = finished(*seen, 9801);
  ASSERT_TRUE(got);
  EXPECT_EQ(read_back(*got), bytes);
  EXPECT_EQ(progress->load(), bytes.size());
  std::scoped_lock lock(seen->mu);
  // About 30 of the 1,501 chunks should be lost at 2 %, so more than 10 shows that the faults were
  // at work without depending on the exact number.
  EXPECT_GT(pair_->fault_counts().lost.load(), 10u);
  EXPECT_GT(pair_->fault_counts().swapped.load(), 0u);
  // A late chunk may be sent again as well as a lost one.
  EXPECT_GE(seen->binary_chunks, 1501u);
  EXPECT_EQ(seen->message_chunks, 0u);
  // Chunks went out repeatedly, but the end of the send is logged a single time.
  EXPECT_EQ(logs.count(log::Level::Info, kLogTarget, kSendDone), 1u) << logs.dump();
}

TEST_F(FileSendTwoNodes, ASilentReceiverGetsPlainChunksAndItsResendRequestsMendTheLosses) {
  auto seen = start({.drop = 0.02}, {.acks = false});
  const Bytes bytes = pattern(kPlainChunkBytes * 300 + 5);
  const auto t0 = std::chrono::steady_clock::now();
  auto ok = finish(run_send({"plain.bin", std::make_shared<const Bytes>(bytes), tx_, bytes.size(), nullptr, 9802}),
                   std::chrono::seconds(30));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  // Without acks the sender cannot know what was lost, so its true result does not yet mean a
  // whole file. The receiver's resend requests fill the gaps while finished waits.
  auto got = finished(*seen, 9802);
  ASSERT_TRUE(got);
  EXPECT_EQ(read_back(*got), bytes);
  std::scoped_lock lock(seen->mu);
  ASSERT_EQ(seen->begins.size(), 3u);
  EXPECT_EQ(seen->begins[0].chunks, fsend2_chunks(bytes.size(), kFastChunkBytes));
  EXPECT_EQ(seen->begins[1].chunks, seen->begins[0].chunks);
  EXPECT_EQ(seen->begins[2].chunks, 301u);
  // Asked twice, 400 ms then 600 ms, before the plain mode is announced.
  const auto waited = seen->begin_times[2] - seen->begin_times[0];
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  EXPECT_GE(seen->begin_times[0], t0);
  EXPECT_EQ(seen->binary_chunks, 0u);
  EXPECT_GT(pair_->fault_counts().lost.load(), 0u);
  EXPECT_GE(seen->message_chunks, 301u) << "every lost chunk was asked for and sent again";
  EXPECT_GE(seen->resend_requests, 1u);
}

TEST_F(FileSendTwoNodes, AReceiverThatOnlyAnswersTheProbeEndsTheSendAfterTwentySeconds) {
  // The begin is answered but no chunk is, and the receiver is told not to finish files.
  auto seen = start({}, {.acks = true, .acks_only_probe = true, .finish = false});
  const Bytes bytes = pattern(kFastChunkBytes * 400);
  log::CaptureSink logs;
  const auto t0 = std::chrono::steady_clock::now();
  auto ok = finish(run_send({"stuck.bin", std::make_shared<const Bytes>(bytes), tx_, bytes.size(), nullptr, 9803}),
                   std::chrono::seconds(45));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(*ok);
  EXPECT_GE(took, kNoAckLimit);
  // The ack to the begin reported nothing received, and no later report raised it, so got is still
  // 0 of 400.
  EXPECT_TRUE(logs.contains(log::Level::Warn, kLogTarget, kNoAckStop, {{"id", 9803}, {"got", 0}, {"total", 400}}))
      << logs.dump();
  std::scoped_lock lock(seen->mu);
  EXPECT_TRUE(seen->finished.empty());
}

TEST_F(FileSendTwoNodes, AResendPastTheEndIsSkippedAndTheFileEndPairStillGoesOut) {
  auto seen = start({}, {});
  const Bytes bytes = pattern(kFastChunkBytes * 10);
  auto ok = finish(run_send({"again.bin", std::make_shared<const Bytes>(bytes), tx_, bytes.size(), nullptr, 9804}),
                   std::chrono::seconds(20));
  ASSERT_TRUE(ok.has_value() && *ok);
  ASSERT_TRUE(finished(*seen, 9804));
  // Taken after the first send, so that only what the resend adds is judged below.
  std::size_t ends = 0;
  std::size_t chunks = 0;
  {
    std::scoped_lock lock(seen->mu);
    ends = seen->ends;
    chunks = seen->chunk_indexes.size();
  }
  // The peer asks, over the session, for one chunk past the end and one inside.
  ASSERT_TRUE(finish(fsend2_ask_again(pair_->receiving(), wire::FileResend{9804, {10, 4000000000u, 3}}),
                     std::chrono::seconds(5)));
  // The request holds index 10, the first one past the ten chunks, a far larger one, and 3.
  // Skipped indexes do not suppress the end pair, which serves here as the sign that the request
  // was handled.
  ASSERT_TRUE(files::testing::wait_until([&] {
    std::scoped_lock lock(seen->mu);
    return seen->ends >= ends + 2;
  }));
  std::scoped_lock lock(seen->mu);
  // Starts at the old length, so the list holds just the chunks that arrived after the request: 3
  // and nothing else.
  EXPECT_EQ(std::vector<std::uint32_t>(seen->chunk_indexes.begin() + static_cast<std::ptrdiff_t>(chunks),
                                       seen->chunk_indexes.end()),
            std::vector<std::uint32_t>{3});
}

TEST_F(FileSendTwoNodes, SendPathOnAFolderSendsNothing) {
  auto seen = start({}, {});
  std::filesystem::create_directories(dir_ / "folder");
  auto ok = finish(send_path(tx_, dir_ / "folder"), std::chrono::seconds(5));
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(*ok);
  // Nothing signals that a message will not come, so a stray begin is given 200 ms to cross the
  // session before the record is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::scoped_lock lock(seen->mu);
  EXPECT_TRUE(seen->begins.empty());
  EXPECT_EQ(seen->chunk_indexes.size(), 0u);
}

}  // namespace
}  // namespace kestrune::app::file_send
