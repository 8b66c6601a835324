// The host's file receive handler over the real spool writer in a private
// KESTRUNE_HOME, the simulated shell's event log and the session's real
// outbound queue: what a viewer's FileBegin, FileChunk and FileEnd give back,
// what reaches the pages and the received-files folder, clipboard parts, the
// finishing permits, and what the end of the session leaves on disk. The last
// tests drive the real paced sender over two nodes into the handler.

#include "app/host/file_receive.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/clipboard/finish_part.hpp"
#include "app/clipboard/xfer.hpp"
#include "app/file_send/send.hpp"
#include "app/files/save_spool.hpp"
#include "files/inbound_support.hpp"
#include "file_send/two_node_support.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "support/node_tasks.hpp"
#include "viewer/sim_app.hpp"

namespace kestrune::app::host {
namespace {

namespace stdfs = std::filesystem;
namespace xfer = clipboard::xfer;
namespace log = core::log;
namespace wire = core::service::wire;
using files::testing::ReceiveHome;
using files::testing::wait_until;
using namespace std::chrono_literals;

// The handler context, the registry entry and the expected session events share this id; a
// registry entry under another id would leave the session without file rights.
constexpr std::uint64_t kFrSid = 41;
constexpr const char* kFrPeer = "viewer 1";

// Byte i is seed + 31 * i + i / 251, cut to eight bits, so seed 3 starts 3, 34, 65. The last term
// keeps the pattern from repeating every 256 bytes, and giving each chunk its own seed makes
// swapped or duplicated chunks show in a byte comparison.
std::vector<std::uint8_t> fr_bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + i / 251);
  return b;
}

// A file that cannot be opened reads as an empty vector, so a missing file shows up as a failed
// comparison and not as an exception.
std::vector<std::uint8_t> fr_read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every finishing permit of the process; a job of an earlier test may still hold one a moment longer.
std::vector<files::FinishPermit> fr_take_every_permit() {
  // Permits already taken stay in this vector between polls, so the count climbs to kFinishPermits
  // as earlier jobs let go of theirs. If the wait runs out the vector is short, which is why a
  // caller should check its size. Clearing the vector gives the permits back.
  std::vector<files::FinishPermit> held;
  wait_until([&] {
    while (auto p = files::try_finish_slot()) held.push_back(std::move(*p));
    return held.size() == static_cast<std::size_t>(files::kFinishPermits);
  });
  return held;
}

// The expected text comes from the program's own serializer, so comparisons with it check the
// event's fields and not the JSON layout itself.
std::string fr_recv(const std::string& name, std::uint64_t bytes, bool ok, std::uint32_t id) {
  return file_recv_json(FileRecvEvent{kFrPeer, name, bytes, ok, id}).to_text();
}

// One session's handler context over its own queue, registry and home.
class FileReceive : public ::testing::Test {
 protected:
  // Sets the context up as an admitted session: table on the home's manual clock, own registry,
  // own runtime, private received folder. Neither self nor the context's own clock is set here;
  // the tests that wait for timed work set what they need before the first message.
  FileReceive() {
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(kFrQueue);
    out_rx_.emplace(std::move(rx));
    ctx_ = std::make_shared<FileReceiveContext>(file_receive_context(sim_.handle(), kFrPeer, tx, kFrSid));
    ctx_->transfers = home_.table();
    ctx_->registry = registry_;
    ctx_->registry_sid = kFrSid;
    ctx_->runtime = &rt_;
    // The lambda owns a copy of the path, so a finishing job that still holds the function does
    // not reach back into the fixture.
    ctx_->received_dir = [dir = received_] { return std::optional<stdfs::path>(dir); };
    // Without a registry entry the handler ignores every file message, so the default is a session
    // with full file rights.
    admit(false, false);
  }
  // Dropping the context ends the session. The spools are deleted in the background, so their
  // absence has to be waited for, and this body runs while home_ and the other members still
  // exist.
  ~FileReceive() override {
    ctx_.reset();
    EXPECT_TRUE(wait_until([&] { return home_.spools().empty(); })) << "a spool outlived its session";
  }

  // Deep enough for the replies a test lets pile up before it drains them by hand.
  static constexpr std::size_t kFrQueue = 4096;

  // Calling this again for the same session has to replace its rights: the constructor admits it
  // with full rights and a test may narrow them afterwards.
  void admit(bool view_only, bool files_blocked) {
    registry_->insert(kFrSid, new_registry_entry(kFrPeer, 0, view_only, files_blocked));
  }
  // This and the next two helpers call the handler on the test's own thread. Replies and table
  // changes made within the call can be checked as soon as it returns; whatever the spool writer,
  // a timer or a finishing job does has to be waited for.
  void begin(std::uint32_t id, std::string name, std::uint64_t size, std::uint32_t chunks) {
    handlers::receive_file(*ctx_, wire::FileBegin{id, std::move(name), size, chunks});
  }
  void chunk(std::uint32_t id, std::uint32_t index, std::vector<std::uint8_t> data) {
    handlers::receive_file(*ctx_, wire::FileChunk{id, index, std::move(data)});
  }
  void end(std::uint32_t id) { handlers::receive_file(*ctx_, wire::FileEnd{id}); }
  // A whole file of `chunks` pieces of `piece` bytes: begin, every chunk, end.
  std::vector<std::uint8_t> send_whole(std::uint32_t id, const std::string& name, std::uint32_t chunks,
                                       std::size_t piece) {
    std::vector<std::uint8_t> all;
    // Widening before the multiplication keeps the announced size in 64 bits whatever the width of
    // size_t.
    begin(id, name, std::uint64_t{chunks} * piece, chunks);
    for (std::uint32_t i = 0; i < chunks; ++i) {
      auto b = fr_bytes(piece, static_cast<std::uint8_t>(i));
      // The bytes are copied into the expected content before the next step moves them into the
      // message.
      all.insert(all.end(), b.begin(), b.end());
      chunk(id, i, std::move(b));
    }
    end(id);
    return all;
  }

  // Empties the queue, so each reply is seen once. Tests also call it and ignore the result, to
  // discard acks they do not care about before the step under test.
  std::vector<wire::DataMsg> replies() {
    std::vector<wire::DataMsg> out;
    while (auto m = out_rx_->try_receive()) out.push_back(std::move(*m));
    return out;
  }
  // Replies of other types are drained and lost too, so two types from the same step cannot be
  // read with two calls.
  template <class T>
  std::vector<T> replies_of() {
    std::vector<T> out;
    for (auto& m : replies()) {
      if (auto* t = std::get_if<T>(&m)) out.push_back(std::move(*t));
    }
    return out;
  }
  // Unlike replies(), this leaves the log as it is: events add up over the test, and comparing the
  // whole list also catches a report made twice.
  std::vector<std::pair<std::string, std::string>> events_named(std::string_view name) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : sim_.events()) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }
  std::vector<stdfs::path> received() {
    std::vector<stdfs::path> out;
    std::error_code ec;
    // With the error code a folder that does not exist yet gives an end iterator, so it counts as
    // empty and does not throw.
    for (const auto& e : stdfs::directory_iterator(received_, ec)) out.push_back(e.path());
    return out;
  }

  // The order of the members matters: timers_ and received_ are initialised from home_, and
  // destruction runs in reverse, so home_ outlives everything that uses its clock or its folder.
  ReceiveHome home_;
  // The idle expiry's timers, on the table's clock.
  core::runtime::ManualClock timers_{home_.clock};
  // Not created here. Tests that only receive files leave that to the finishing job, and a test
  // that needs a file already in place creates the folder itself.
  stdfs::path received_ = home_.root / "Received";
  app::testing::SimApp sim_{kFileRecvEvent.data(), kFileProgressEvent.data(), kSessionEventName.data()};
  std::shared_ptr<SessionRegistry> registry_ = std::make_shared<SessionRegistry>();
  core::runtime::Runtime rt_{1, 4};
  // Optional so that the two-node fixture can move the receiver into a coroutine and leave this
  // empty; replies() must not be called after that.
  std::optional<OutboundReceiver> out_rx_;
  std::shared_ptr<FileReceiveContext> ctx_;
};

TEST_F(FileReceive, AChunkBeforeItsBeginIsKeptAndTheBeginCountsOnlyWhatFits) {
  chunk(5, 3, fr_bytes(10, 3));
  chunk(5, 12, fr_bytes(10, 12));
  EXPECT_TRUE(events_named(kFileProgressEvent).empty()) << "no name yet, so no progress";
  replies();
  // Ten chunks are announced, so only index 3 of the two early ones counts: got is 1, high is 3
  // and stored is 10 bytes. The missing list holds just the gaps below high, which are 0, 1 and 2;
  // chunks 4 to 9 are simply not here yet.
  begin(5, "../notes.txt", 100, 10);
  auto acks = replies_of<wire::FileAck>();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].id, 5u);
  EXPECT_EQ(acks[0].got, 1u) << "chunk 12 lies past the ten announced";
  EXPECT_EQ(acks[0].high, 3u);
  EXPECT_EQ(acks[0].missing, (std::vector<std::uint32_t>{0, 1, 2}));
  const auto& t = ctx_->transfers.transfers.at(5);
  EXPECT_EQ(t.stored, 10u);
  EXPECT_NE(t.name.find("notes.txt"), std::string::npos);
  EXPECT_EQ(t.name.find('/'), std::string::npos) << "the peer's name never names a folder";
}

TEST_F(FileReceive, ASecondBeginForAHeldIdKeepsItsChunksAndOnlyRenamesIt) {
  begin(6, "a.bin", 30, 3);
  chunk(6, 0, fr_bytes(10, 0));
  chunk(6, 1, fr_bytes(10, 1));
  replies();
  // Same id, size and chunk count with a new name. The ack still reports both chunks, and stored
  // stays at 2 * 10 = 20 bytes, so the begin has not started the transfer over.
  begin(6, "b.bin", 30, 3);
  auto acks = replies_of<wire::FileAck>();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].got, 2u);
  EXPECT_EQ(ctx_->transfers.transfers.at(6).name, "b.bin");
  EXPECT_EQ(ctx_->transfers.transfers.at(6).stored, 20u);
}

TEST_F(FileReceive, TheNinthTransferPushesOutOneWithoutBeginSilently) {
  for (std::uint32_t id = 1; id <= 7; ++id) {
    begin(id, "f" + std::to_string(id), 10, 1);
    // One millisecond between begins gives every transfer its own time of last activity, which
    // makes the choice of the least recent one definite.
    home_.clock.advance(1ms);
  }
  // This is the eighth entry and the table is now full. It is also the most recently active one,
  // so its removal by the next begin shows that a missing begin counts for more than age.
  chunk(100, 0, fr_bytes(4, 0));  // never begun
  home_.clock.advance(1ms);
  begin(9, "ninth", 10, 1);
  EXPECT_EQ(ctx_->transfers.transfers.size(), 8u);
  EXPECT_FALSE(ctx_->transfers.transfers.contains(100)) << "a transfer without a begin goes first";
  begin(10, "tenth", 10, 1);
  EXPECT_FALSE(ctx_->transfers.transfers.contains(1)) << "then the least recently active";
  // The progress entry has to go together with its transfer, or these entries would pile up past
  // the eight transfers.
  EXPECT_FALSE(ctx_->transfers.progress_entries.contains(1));
  EXPECT_EQ(ctx_->transfers.progress_entries.size(), 8u);
  // Neither removal is reported to the pages, and the chunk of transfer 100 had no name to show
  // progress under.
  EXPECT_TRUE(sim_.events().empty());
}

TEST_F(FileReceive, AMissingChunkIsAskedForEightTimesThenTheFileFails) {
  begin(7, "ten.bin", 100, 10);
  for (std::uint32_t i = 0; i < 10; ++i) {
    if (i != 4) chunk(7, i, fr_bytes(10, static_cast<std::uint8_t>(i)));
  }
  replies();
  log::CaptureSink logs;
  // Each round gets one request for chunk 4. The clock then stops at 99 ms, where a FileEnd is
  // ignored, and reaches 100 ms, where the next round may ask again. Round 8 leaves the loop
  // before the clock moves, so the 99 ms after it show that the final FileEnd is not held to that
  // spacing.
  for (std::uint64_t round = 1; round <= 8; ++round) {
    end(7);
    auto resends = replies_of<wire::FileResend>();
    ASSERT_EQ(resends.size(), 1u) << "round " << round;
    EXPECT_EQ(resends[0].id, 7u);
    EXPECT_EQ(resends[0].missing, std::vector<std::uint32_t>{4});
    EXPECT_TRUE(logs.contains(log::Level::Info, handlers::kFileLogTarget, handlers::kChunksLostLog,
                              {{"id", std::uint64_t{7}}, {"n", std::uint64_t{1}}, {"round", round}}))
        << logs.dump();
    // After the eighth request the next FileEnd ends the transfer, however soon.
    if (round == 8) break;
    home_.clock.advance(99ms);
    end(7);
    EXPECT_TRUE(replies().empty()) << "a second FileEnd within 100 ms does nothing";
    home_.clock.advance(1ms);
  }
  EXPECT_TRUE(events_named(kFileRecvEvent).empty());
  home_.clock.advance(99ms);
  end(7);
  EXPECT_TRUE(replies_of<wire::FileResend>().empty()) << "no ninth request";
  // The failure is reported by a finishing job and not within the call, hence the wait.
  ASSERT_TRUE(wait_until([&] { return !events_named(kFileRecvEvent).empty(); }));
  // Nine chunks did arrive, but a failed file is reported with 0 bytes. The decltype only names
  // the vector-of-pairs type for the braced list; events_named is not called by it.
  EXPECT_EQ(events_named(kFileRecvEvent), (decltype(events_named("")){{"file-recv", fr_recv("ten.bin", 0, false, 7)}}));
  EXPECT_TRUE(events_named(kSessionEventName).empty());
  EXPECT_TRUE(received().empty());
  EXPECT_FALSE(ctx_->transfers.transfers.contains(7));
}

TEST_F(FileReceive, ResendListsAndAcknowledgementsAreCut) {
  // 5000 missing of 5001: the first 900 are asked for.
  begin(8, "big", 5001 * 2, 5001);
  chunk(8, 5000, fr_bytes(2, 0));
  replies();
  end(8);
  auto resends = replies_of<wire::FileResend>();
  ASSERT_EQ(resends.size(), 1u);
  ASSERT_EQ(resends[0].missing.size(), 900u);
  EXPECT_EQ(resends[0].missing.front(), 0u);
  EXPECT_EQ(resends[0].missing.back(), 899u);

  // Chunks 0, 1, 2 and 5 of 10: the ack after chunk 5.
  begin(9, "ten", 40, 10);
  for (std::uint32_t i : {0u, 1u, 2u}) chunk(9, i, fr_bytes(4, 1));
  // Acks are spaced by 25 ms. Moving the clock on lets the ack for chunk 5 leave within its own
  // call, and draining first makes it the only one found.
  home_.clock.advance(25ms);
  replies();
  chunk(9, 5, fr_bytes(4, 5));
  auto acks = replies_of<wire::FileAck>();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].got, 4u);
  EXPECT_EQ(acks[0].high, 5u);
  EXPECT_EQ(acks[0].missing, (std::vector<std::uint32_t>{3, 4}));
  // Chunks 0, 1 and 2 are held without a gap, so the cursor rests on 3, the first one absent,
  // although 5 has arrived.
  EXPECT_EQ(ctx_->transfers.transfers.at(9).ack_cursor, 3u);
}

TEST_F(FileReceive, ProgressComesWithTheFirstChunkThenAtMostEvery150Ms) {
  struct Step {
    std::chrono::milliseconds wait;
    bool event;
  };
  // The chunks arrive at 0, 149, 150, 300 and 310 ms. Events come at 0, 150 and 300; the spacing
  // is counted from the last event and not from the last chunk, or the one at 150 would be held
  // back.
  const Step steps[] = {{0ms, true}, {149ms, false}, {1ms, true}, {150ms, true}, {10ms, false}};
  begin(11, "p.bin", 1000, 100);
  std::uint32_t index = 0;
  std::size_t expected = 0;
  for (const Step& s : steps) {
    home_.clock.advance(s.wait);
    chunk(11, index++, fr_bytes(10, 0));
    expected += s.event ? 1 : 0;
    EXPECT_EQ(events_named(kFileProgressEvent).size(), expected) << "after a wait of " << s.wait.count() << " ms";
  }
  // The last event went out with the fourth chunk, so it says 4 * 10 = 40 bytes; the fifth chunk
  // came only 10 ms later and sent none.
  EXPECT_EQ(events_named(kFileProgressEvent).back().second,
            R"({"peer":"viewer 1","name":"p.bin","received":40,"total":1000,"xferId":11})");
}

TEST_F(FileReceive, AnAckHeldByItsPacingGoesOutWithoutAnotherChunk) {
  // The held ack is sent by a timer, so this test runs on real time. The tests whose result comes
  // from a timer also set self before their first message.
  ctx_->transfers.clock = &platform::system_clock();
  ctx_->self = ctx_;
  begin(13, "held.bin", 20, 2);
  chunk(13, 0, fr_bytes(10, 0));  // within 25 ms of the begin's ack: held
  const auto first = replies_of<wire::FileAck>();
  ASSERT_EQ(first.size(), 1u) << "only the begin's";
  EXPECT_EQ(first[0].got, 0u);
  // Each poll drains the queue, so the acks are collected outside the lambda; otherwise a
  // successful poll would throw away the one it found.
  std::vector<wire::FileAck> later;
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto& a : replies_of<wire::FileAck>()) later.push_back(a);
        return !later.empty();
      },
      2s));
  EXPECT_EQ(later[0].got, 1u);
  // Longer than two ack intervals of 25 ms, so a second copy of the held ack would have had time
  // to appear.
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(replies().empty()) << "one held ack, sent once";
}

TEST_F(FileReceive, AnUnknownFileEndDoesNothing) {
  // A chunk with an unknown id opens an entry, but a FileEnd must not, or stray ends could push
  // live transfers out of the table.
  end(12345);
  EXPECT_TRUE(replies().empty());
  EXPECT_TRUE(sim_.events().empty());
  EXPECT_TRUE(ctx_->transfers.transfers.empty());
}

TEST_F(FileReceive, AWholeFileIsKeptUnderAFreeNameAndReported) {
  stdfs::create_directories(received_);
  // The temporary stream closes at the end of this statement, so the name is taken on disk before
  // the first message goes in.
  std::ofstream(received_ / "report.pdf") << "taken";
  const auto bytes = send_whole(20, "report.pdf", 5, 1024);
  // The wait is for the session event because the next line reads the last file-recv without
  // checking that there is one; it relies on file-recv being emitted first.
  ASSERT_TRUE(wait_until([&] { return !events_named(kSessionEventName).empty(); }));
  EXPECT_EQ(events_named(kFileRecvEvent).back().second, fr_recv("report (1).pdf", 5120, true, 20));
  EXPECT_EQ(events_named(kSessionEventName).back().second,
            session_event_json(SessionEvent{"file", kFrPeer, kFrSid, "report (1).pdf \u00b7 5120 B"}).to_text());
  EXPECT_EQ(fr_read(received_ / "report (1).pdf"), bytes);
  EXPECT_TRUE(wait_until([&] { return home_.spools().empty(); }));
}

TEST_F(FileReceive, SessionsWithoutFileRightsGetNothingAndWriteNothing) {
  struct Case {
    const char* name;
    bool view_only;
    bool files_blocked;
    bool registered;
  };
  const Case cases[] = {{"view only", true, false, true},
                        {"files blocked", false, true, true},
                        {"no longer registered", false, false, false}};
  // The cases share one context and run in order. The unregistered case comes last because it
  // removes the session's entry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.registered) {
      admit(c.view_only, c.files_blocked);
    } else {
      registry_->remove_session(kFrSid, kFrPeer);
    }
    log::CaptureSink logs;
    send_whole(30, "x.bin", 3, 100);
    EXPECT_TRUE(replies().empty());
    // Nothing signals that no event is coming, so a job started by mistake gets a moment to
    // report.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(sim_.events().empty());
    EXPECT_TRUE(ctx_->transfers.transfers.empty());
    EXPECT_TRUE(home_.spools().empty());
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(logs.count(log::Level::Info, handlers::kFileLogTarget, handlers::kChunksLostLog), 0u);
  }
}

TEST_F(FileReceive, WithEveryFinishingPermitHeldTheNextFileFailsAtOnce) {
  auto held = fr_take_every_permit();
  ASSERT_EQ(held.size(), static_cast<std::size_t>(files::kFinishPermits));
  send_whole(40, "late.bin", 2, 100);
  // At once: on the session's own call, before any job could run.
  EXPECT_EQ(events_named(kFileRecvEvent), (decltype(events_named("")){{"file-recv", fr_recv("late.bin", 0, false, 40)}}));
  // The refused file's spool still has to be deleted although no finishing job ran for it.
  held.clear();
  EXPECT_TRUE(wait_until([&] { return home_.spools().empty(); }));
  EXPECT_TRUE(received().empty());
}

// A chunk resent or reordered behind the FileEnd that finished its file, then
// the second FileEnd of the sender's pair: an entry that was never begun.
TEST_F(FileReceive, AFileEndOfATransferNeverBegunReportsNoFailure) {
  const auto bytes = send_whole(45, "done.bin", 2, 100);
  // The first transfer must be over before the permits are collected, so that what follows
  // concerns the late chunk alone.
  ASSERT_TRUE(wait_until([&] { return !events_named(kSessionEventName).empty(); }));
  EXPECT_EQ(fr_read(received_ / "done.bin"), bytes);
  // With every permit held a failure would be reported at once, on this call.
  auto held = fr_take_every_permit();
  // Id 45 left the table when its file finished, so this chunk opens a new entry without a name.
  // The FileEnd then removes it, and the event list must still hold just the first success, with 2
  // * 100 = 200 bytes.
  chunk(45, 1, fr_bytes(100, 1));
  ASSERT_TRUE(ctx_->transfers.transfers.contains(45));
  end(45);
  EXPECT_FALSE(ctx_->transfers.transfers.contains(45));
  EXPECT_EQ(events_named(kFileRecvEvent), (decltype(events_named("")){{"file-recv", fr_recv("done.bin", 200, true, 45)}}));
  held.clear();
  EXPECT_TRUE(wait_until([&] { return home_.spools().empty(); }));
}

TEST_F(FileReceive, AWriterThatThrowsFailsTheFile) {
  // The exception must not escape from the spool work. It has to turn into an ordinary failed
  // report with 0 bytes, even though all 10 bytes were handed over.
  ctx_->transfers.spool.before_take = [] { throw std::runtime_error("disk gone"); };
  begin(50, "boom.bin", 10, 1);
  chunk(50, 0, fr_bytes(10, 0));
  end(50);
  ASSERT_TRUE(wait_until([&] { return !events_named(kFileRecvEvent).empty(); }));
  EXPECT_EQ(events_named(kFileRecvEvent).back().second, fr_recv("boom.bin", 0, false, 50));
  EXPECT_TRUE(events_named(kSessionEventName).empty());
  EXPECT_TRUE(received().empty());
}

TEST_F(FileReceive, TheEndOfTheSessionDeletesEverySpoolItHeld) {
  // The gate holds the spool writer at its hook until the test opens it, so both transfers are
  // queued before a spool is written.
  files::testing::WriterGate gate;
  ctx_->transfers.spool.before_take = gate.hook();
  begin(60, "held.bin", 30, 3);
  chunk(60, 0, fr_bytes(10, 0));
  chunk(61, 0, fr_bytes(10, 0));  // never begun
  ASSERT_TRUE(gate.wait_for_writer());
  gate.open();
  ASSERT_TRUE(wait_until([&] { return home_.spools().size() == 2; }));
  // A silent session: no later begin or chunk would ever expire these.
  home_.clock.advance(10min);
  // The context's clock was not replaced here, so moving the manual clock expired nothing;
  // dropping the context is what has to delete both spools, that of the never-begun 61 included.
  ctx_.reset();
  EXPECT_TRUE(wait_until([&] { return home_.spools().empty(); }));
  EXPECT_TRUE(wait_until(files::testing::counters_at_rest));
}

TEST_F(FileReceive, TransfersIdleForAMinuteExpireWithoutAnotherMessage) {
  // Expiry timers follow the home's manual clock here, so advancing it fires them. Last activity
  // is at 0 s for 71 and at 59 s for 70, which makes them due at 60 s and 119 s.
  ctx_->clock = &timers_;
  ctx_->self = ctx_;
  auto held = [&] {
    // Expiry may change the table from another thread, so this test counts the transfers under the
    // context's lock.
    std::scoped_lock hold(*ctx_->mu);
    return ctx_->transfers.transfers.size();
  };
  begin(70, "idle.bin", 30, 3);
  chunk(70, 0, fr_bytes(10, 0));
  chunk(71, 0, fr_bytes(10, 0));  // never begun
  // Both spools must exist before time moves, or their later absence would prove nothing.
  ASSERT_TRUE(wait_until([&] { return home_.spools().size() == 2; }));
  home_.clock.advance(59s);
  chunk(70, 1, fr_bytes(10, 1));  // keeps 70 alive
  EXPECT_EQ(held(), 2u);
  home_.clock.advance(1s);
  ASSERT_TRUE(wait_until([&] { return held() == 1 && home_.spools().size() == 1; }));
  EXPECT_TRUE(events_named(kFileRecvEvent).empty()) << "a transfer never begun is nothing the user saw";
  home_.clock.advance(58s);  // 59 s after 70's last chunk
  EXPECT_EQ(held(), 1u);
  home_.clock.advance(1s);
  ASSERT_TRUE(wait_until([&] { return held() == 0 && home_.spools().empty(); }));
  ASSERT_TRUE(wait_until([&] { return !events_named(kFileRecvEvent).empty(); }));
  auto recv = events_named(kFileRecvEvent);
  ASSERT_EQ(recv.size(), 1u);
  // Transfer 70 had 20 bytes stored, but an expired file is reported like any failed one, with 0
  // bytes. Only 70 appears in the list.
  EXPECT_EQ(recv[0].second, fr_recv("idle.bin", 0, false, 70));
  EXPECT_TRUE(received().empty());
  // A transfer begun later gets a timer of its own.
  begin(72, "later.bin", 10, 1);
  EXPECT_EQ(held(), 1u);
  home_.clock.advance(60s);
  EXPECT_TRUE(wait_until([&] { return held() == 0; }));
  EXPECT_TRUE(wait_until(files::testing::counters_at_rest));
}

TEST_F(FileReceive, TheViewersJobReportsOnlyFileRecvWithItsSecondNameWhenNothingIsKept) {
  struct Case {
    const char* name;
    bool complete;
    std::string shown;
    bool ok;
  };
  const Case cases[] = {{"kept", true, "clip.png", true}, {"incomplete", false, "Clip from host", false}};
  std::uint32_t id = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.clear();
    ++id;
    // The table is driven directly, without the handler, so no ack or progress event mixes with
    // what the job reports.
    ctx_->transfers.begin(id, "clip.png", 100, 1);
    files::receive_chunk(ctx_->transfers, id, 0, fr_bytes(100, 1));
    // Throws if the table does not consider the transfer finished, which fails the test here and
    // not in the job. The incomplete case has all its bytes as well; only the job's flag makes it
    // fail.
    auto finished = std::get<files::EndFinished>(ctx_->transfers.end(id));
    InboundFileJob job;
    // Name and stored size are read before the transfer is moved into the job.
    job.name = finished.transfer.name;
    job.second_name = "Clip from host";
    job.total = finished.transfer.stored;
    job.transfer = std::move(finished.transfer);
    job.id = id;
    job.complete = c.complete;
    job.peer = kFrPeer;
    job.emit = app_emitter(sim_.handle());
    job.received_dir = ctx_->received_dir;
    play::announce_inbound_file(std::move(job));
    // Read straight after the call without a wait, so the job has to report before it returns.
    EXPECT_EQ(events_named(kFileRecvEvent),
              (decltype(events_named("")){{"file-recv", fr_recv(c.shown, c.ok ? 100 : 0, c.ok, id)}}));
    EXPECT_TRUE(events_named(kSessionEventName).empty());
    // Frees the name, so a kept file cannot make a later one come out as "clip (1).png". Removing
    // a file that is not there is no error.
    stdfs::remove(received_ / "clip.png");
  }
}

// The kept path supplies the name when it is valid UTF-8, as with "a (1).txt". With the bytes ff
// fe in it the announced "a.txt" is shown instead, still as a success with 5 bytes. Without a
// result the event carries 0 bytes and ok is false.
TEST(FileRecvEventCreate, AKeptNameThatIsNotUtf8ShowsTheAnnouncedName) {
  struct Case {
    std::optional<FinishedFile> result;
    FileRecvEvent want;
  };
  const Case cases[] = {
      {FinishedFile{"/r/a (1).txt", 5}, {"p", "a (1).txt", 5, true, 3}},
      {FinishedFile{"/r/\xff\xfe.txt", 5}, {"p", "a.txt", 5, true, 3}},
      {std::nullopt, {"p", "a.txt", 0, false, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(FileRecvEvent::create("p", "a.txt", 3, c.result), c.want);
}

// Clipboard parts: the pull that asked for the id gets the file or the reason.
class FileReceivePull : public FileReceive {
 protected:
  // The sender passed as `on` ties the pull to a session: a part is matched by its id and by the
  // session it arrives on. The pull lasts as long as the returned guard.
  xfer::TransferGuard reg(std::uint32_t id, std::optional<std::uint64_t> expected, std::uint64_t limit,
                          const file_send::SessionSender& on) {
    stdfs::create_directories(pull_dir_);
    return xfer::register_transfer(on, id, pull_dir_, "part.bin", expected, limit);
  }
  // Taking the outcome removes it from the channel, so it can be read once. An empty result means
  // that none came in time.
  std::optional<xfer::PartOutcome> outcome(xfer::TransferGuard& guard) {
    std::optional<xfer::PartOutcome> got;
    wait_until([&] {
      got = guard.done.try_receive();
      return got.has_value();
    });
    return got;
  }
  stdfs::path pull_dir_ = home_.root / "pull";
};

TEST_F(FileReceivePull, APartEndsInThePullsFolderOrWithItsReason) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> expected;
    std::uint64_t limit;
    bool drop_one;  // a chunk stays missing through every round
    std::string reason;
  };
  // Each case offers three chunks of 100 bytes. 300 meets the expected 300, misses 301, and is
  // over the limit of 299 when no size was expected. The last case withholds chunk 1.
  const std::vector<Case> cases{
      {"whole", 300, 1000, false, ""},
      {"wrong size", 301, 1000, false, "the size is wrong (300 bytes, not 301)"},
      {"too large", std::nullopt, 299, false, "the item is too large"},
      {"not complete", 300, 1000, true, "the transfer was not complete"},
  };
  std::uint32_t id = 0x70000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto guard = reg(id, c.expected, c.limit, ctx_->outbound);
    begin(id, "offered.bin", 300, 3);
    std::vector<std::uint8_t> all;
    for (std::uint32_t i = 0; i < 3; ++i) {
      auto b = fr_bytes(100, static_cast<std::uint8_t>(i));
      all.insert(all.end(), b.begin(), b.end());
      if (!(c.drop_one && i == 1)) chunk(id, i, std::move(b));
    }
    // A complete part needs one FileEnd. With chunk 1 missing it takes nine, 100 ms apart: eight
    // lead to resend requests and the ninth ends the transfer.
    for (int round = 0; round <= (c.drop_one ? 8 : 0); ++round) {
      end(id);
      home_.clock.advance(100ms);
    }
    auto got = outcome(guard);
    ASSERT_TRUE(got);
    if (c.reason.empty()) {
      ASSERT_TRUE(got->ok()) << got->error();
      EXPECT_EQ(got->value(), pull_dir_ / "part.bin");
      EXPECT_EQ(fr_read(got->value()), all);
      // Frees part.bin in the pull's folder for the cases that follow.
      stdfs::remove(got->value());
    } else {
      ASSERT_FALSE(got->ok());
      EXPECT_EQ(got->error(), c.reason);
    }
    EXPECT_GT(guard.progress->received.load(), 0u);
  }
  EXPECT_TRUE(events_named(kFileProgressEvent).empty()) << "a part's progress is the pull's";
  EXPECT_TRUE(events_named(kFileRecvEvent).empty());
  EXPECT_TRUE(received().empty());
  EXPECT_TRUE(wait_until([&] { return home_.spools().empty(); }));
}

TEST_F(FileReceivePull, AnEndedPullDiscardsItsPartAndAnotherSessionsPullGetsAnOrdinaryFile) {
  {
    // The guard is destroyed at the end of this block, yet its id is still remembered as a part:
    // the bytes are discarded and do not turn up as an ordinary received file.
    auto guard = reg(0x71001, 100, 1000, ctx_->outbound);
  }  // the pull gave up
  send_whole(0x71001, "gone.bin", 1, 100);
  auto [other_tx, other_rx] = core::runtime::make_channel<wire::DataMsg>(4);
  // Same registry of pulls but another session's queue. When id 0x71002 arrives on this session
  // the pull does not match, so the file goes to the received folder and the foreign pull hears
  // nothing.
  auto foreign = reg(0x71002, 100, 1000, other_tx);
  send_whole(0x71002, "mine.bin", 1, 100);
  ASSERT_TRUE(wait_until([&] { return !events_named(kFileRecvEvent).empty(); }));
  EXPECT_EQ(events_named(kFileRecvEvent), (decltype(events_named("")){{"file-recv", fr_recv("mine.bin", 100, true, 0x71002)}}));
  EXPECT_FALSE(foreign.done.try_receive().has_value());
  EXPECT_TRUE(wait_until([&] { return home_.spools().empty(); }));
  EXPECT_EQ(received(), std::vector<stdfs::path>{received_ / "mine.bin"});
}

TEST_F(FileReceivePull, FinishingForAnEndedPullRemovesTheSpoolAndReportsNothing) {
  ctx_->transfers.begin(0x71500, "late.bin", 100, 1);
  files::receive_chunk(ctx_->transfers, 0x71500, 0, fr_bytes(100, 0));
  // Without this wait the folder could be empty just because the writer had not started yet.
  ASSERT_TRUE(wait_until([&] { return home_.spools().size() == 1; }));
  auto finished = std::get<files::EndFinished>(ctx_->transfers.end(0x71500));
  xfer::finish_part(std::nullopt, std::move(finished.transfer), 100);
  EXPECT_TRUE(home_.spools().empty()) << "joined, so gone by the time it returns";
  EXPECT_TRUE(sim_.events().empty());
  EXPECT_FALSE(stdfs::exists(pull_dir_ / "part.bin"));
}

TEST_F(FileReceivePull, WithEveryPermitHeldAPartIsNotComplete) {
  auto held = fr_take_every_permit();
  ASSERT_EQ(held.size(), static_cast<std::size_t>(files::kFinishPermits));
  auto guard = reg(0x72001, 100, 1000, ctx_->outbound);
  send_whole(0x72001, "p.bin", 1, 100);
  auto got = guard.done.try_receive();  // at once, on the session's call
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error(), xfer::kPartIncomplete);
  held.clear();
}

// The real paced sender on one node, this handler behind the other.
class FileReceiveTwoNodes : public FileReceive {
 protected:
  void SetUp() override {
    pair_ = file_send::two_nodes::NodePair::open(net_rt_);
    // Skipping here keeps the test body from running, but GoogleTest still calls TearDown, which
    // therefore must not touch pair_.
    if (!pair_) GTEST_SKIP() << "cannot bind two nodes on 127.0.0.1";
  }
  // The serving coroutine holds a bare pointer to the context, so the network runtime has to stop
  // before the base destructor drops it.
  void TearDown() override { net_rt_.shutdown(); }

  // Session payloads into the handler on one strand; its replies back out.
  static boost::asio::awaitable<void> fr_serve(std::shared_ptr<core::connection::Session> s, FileReceiveContext* ctx) {
    for (;;) {
      auto payload = co_await s->recv();
      if (!payload) co_return;
      auto decoded = wire::Message::decode(*payload);
      if (!decoded) continue;
      if (auto* d = std::get_if<wire::Message::Data>(&decoded->value)) handlers::receive_file(*ctx, std::move(d->msg));
    }
  }
  // Each send is awaited before the next reply is taken, so acks and resend requests leave in the
  // order they were queued. The loop ends with the channel.
  static boost::asio::awaitable<void> fr_drain(std::shared_ptr<core::connection::Session> s, OutboundReceiver rx) {
    for (;;) {
      auto m = co_await rx.receive();
      if (!m) co_return;
      co_await file_send::two_nodes::send_on(s, std::move(*m));
    }
  }

  file_send::SessionSender start(file_send::two_nodes::Faults faults) {
    namespace asio = boost::asio;
    // Clock and self are set before any coroutine is spawned; from then on the handler runs on the
    // network runtime's threads.
    ctx_->transfers.clock = &platform::system_clock();
    ctx_->self = ctx_;
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(file_send::two_nodes::kQueueCapacity);
    // The pump and the reader of replies share one strand, so they never run at the same moment.
    // The receiving side has its own, which keeps the handler's calls one at a time.
    auto sender_side = asio::make_strand(core::runtime::executor(net_rt_));
    asio::co_spawn(sender_side, file_send::two_nodes::pump(std::move(rx), pair_->sending(), faults, counts_),
                   asio::detached);
    asio::co_spawn(sender_side, file_send::two_nodes::sender_reader(pair_->sending(), tx, sender_side), asio::detached);
    auto receiver_side = asio::make_strand(core::runtime::executor(net_rt_));
    asio::co_spawn(receiver_side, fr_serve(pair_->receiving(), ctx_.get()), asio::detached);
    asio::co_spawn(receiver_side, fr_drain(pair_->receiving(), std::move(*out_rx_)), asio::detached);
    // A moved-from optional still counts as engaged, so it is emptied explicitly.
    out_rx_.reset();
    return tx;
  }

  // Declared before pair_, so the nodes are destroyed while their runtime object still exists.
  core::runtime::Runtime net_rt_{3, 1};
  std::unique_ptr<file_send::two_nodes::NodePair> pair_;
  std::shared_ptr<file_send::two_nodes::FaultCounts> counts_ = std::make_shared<file_send::two_nodes::FaultCounts>();
};

TEST_F(FileReceiveTwoNodes, TwentyMebibytesWithLossesAreMendedAndKeptByteForByte) {
  constexpr std::size_t kSize = 20u << 20;
  auto data = std::make_shared<Bytes>(kSize);
  // A fixed seed gives the same 20 << 20 = 20971520 bytes on every run.
  std::mt19937_64 rng(108);
  for (auto& b : *data) b = static_cast<std::uint8_t>(rng());
  const auto want = core::crypto::sha256(*data);
  auto tx = start({.drop = 0.05, .reorder = true});
  log::CaptureSink logs;
  auto f = app::testing::launch_on(
      net_rt_, file_send::run_send({"movie.bin", std::shared_ptr<const Bytes>(data), tx, kSize, nullptr, 0x108}));
  const bool sent = app::testing::finish_within(f, 120s);
  EXPECT_TRUE(sent);
  // The sender may return before the receiving side has moved the spool into place, so the reports
  // get a wait of their own.
  ASSERT_TRUE(wait_until([&] { return !events_named(kSessionEventName).empty(); }, 30s));
  EXPECT_EQ(events_named(kFileRecvEvent), (decltype(events_named("")){{"file-recv", fr_recv("movie.bin", kSize, true, 0x108)}}));
  EXPECT_EQ(events_named(kSessionEventName),
            (decltype(events_named("")){
                {"session", session_event_json(SessionEvent{"file", kFrPeer, kFrSid, "movie.bin \u00b7 20971520 B"}).to_text()}}));
  const auto got = fr_read(received_ / "movie.bin");
  ASSERT_EQ(got.size(), kSize);
  EXPECT_EQ(core::crypto::sha256(got), want);
  // Guards against a run in which the faults did nothing. At a loss of 5 percent, 500 drops
  // correspond to about 10000 messages sent.
  EXPECT_GT(counts_->lost.load(), 500u);
  EXPECT_FALSE(events_named(kFileProgressEvent).empty());
  tx.close();
}

}  // namespace
}  // namespace kestrune::app::host
