// Finishing received transfers into a real folder: free names, index order,
// empty transfers, links planted under a candidate name, the zone mark,
// names that would leave the folder, failures that leave nothing behind,
// and a seeded road through the table checked against a plain model.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "app/files/finish.hpp"
#include "app/files/zone_mark.hpp"
#include "files/inbound_support.hpp"
#include "kestrune-core/log/capture.hpp"

namespace kestrune::app::files {
namespace {

using namespace testing;
namespace log = core::log;

// The names are sorted because a directory iterator gives no fixed order, so callers can compare
// the result with a literal list. Dot files are included, which lets a hidden leftover show up in
// the counts.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Finds out by trying whether the file system under `dir` accepts attributes in the user
// namespace. The probe is removed before returning, so it never shows up in what names_in lists
// afterwards.
bool user_attributes_kept(const stdfs::path& dir) {
  const auto probe = dir / ".xattr-probe";
  { std::ofstream(probe) << "x"; }
  const bool kept = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  stdfs::remove(probe);
  return kept;
}

class FinishTest : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(dest_); }
  // The counters belong to the whole process and a writer thread may end a little after its
  // transfer is gone, so this polls. A share still held here would spill into the next test's
  // limits.
  void TearDown() override { EXPECT_TRUE(wait_until(counters_at_rest)); }

  // Receives `chunks` (index, bytes) in that order, joins the writer and finishes the file.
  std::optional<stdfs::path> receive(std::string_view name,
                                     const std::vector<std::pair<std::uint32_t, std::string>>& chunks) {
    // Only the table's spool settings are used. The transfer stays a local that never enters the
    // table, so none of the table's own rules about ids, idling or acknowledgements apply here.
    auto table = home_.table();
    InboundTransfer x;
    x.name = std::string(name);
    for (const auto& [i, bytes] : chunks) {
      if (!write_chunk(x, i, bytes_of(bytes), table.spool).ok()) return std::nullopt;
    }
    // Joining comes before finishing because the writer thread fills the spool; the reader must
    // not start while chunks may still be on their way to the file.
    if (!join_writer(x).ok()) return std::nullopt;
    // The reader refers to the transfer's index and spool, so `x` has to live until the finish
    // returns. It is destroyed on leaving this function, and the spool file goes with it.
    return finish_inbound_file(dest_, x.name, spool_reader(x));
  }

  ReceiveHome home_;
  // Initialised from `home_`, so it must stay declared after it.
  stdfs::path dest_ = home_.root / "received";
};

// The number goes between stem and extension, and the extension starts at the last dot:
// "archive.tar.gz" gives "archive.tar (1).gz". A leading dot starts no extension, so ".profile"
// becomes ".profile (1)", while "trailing." has the extension "." and becomes "trailing (1).".
TEST_F(FinishTest, AFreeNameIsMadeOfTheStemAndTheExtension) {
  struct Row {
    const char* name;
    std::vector<std::string> present;
    const char* lands_as;
  };
  const Row rows[] = {
      {"a.txt", {}, "a.txt"},
      {"a.txt", {"a.txt", "a (1).txt"}, "a (2).txt"},
      {"README", {"README"}, "README (1)"},
      {".profile", {".profile"}, ".profile (1)"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"report.pdf", {"report.pdf", "report (1).pdf", "report (2).pdf"}, "report (3).pdf"},
      {"trailing.", {"trailing."}, "trailing (1)."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty folder; files of an earlier row would otherwise take names and
    // shift the expected number.
    stdfs::remove_all(dest_);
    stdfs::create_directories(dest_);
    // Every old file holds its own name, so an overwritten or swapped one is noticed below.
    for (const auto& p : row.present) std::ofstream(dest_ / p) << "old " << p;
    auto path = receive(row.name, {{0, "new"}});
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, dest_ / row.lands_as);
    EXPECT_EQ(app::testing::slurp(*path), "new");
    for (const auto& p : row.present) EXPECT_EQ(app::testing::slurp(dest_ / p), "old " + p);
    EXPECT_EQ(names_in(dest_).size(), row.present.size() + 1);  // no temporary left
  }
  EXPECT_EQ(split_name("report.tar.gz"), (std::pair<std::string_view, std::string_view>{"report.tar", ".gz"}));
  EXPECT_EQ(split_name(".profile"), (std::pair<std::string_view, std::string_view>{".profile", ""}));
}

TEST_F(FinishTest, ChunksAreWrittenInIndexOrderWhateverOrderTheyCameIn) {
  // Chunk 2 arrives first, so spool order and index order differ: the pieces come as "cc", "a",
  // "bbb", and the finished file must read "a", "bbb", "cc".
  auto path = receive("order.bin", {{2, "cc"}, {0, "a"}, {1, "bbb"}});
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(app::testing::slurp(*path), "abbbcc");
  struct stat st {};
  ASSERT_EQ(::lstat(path->c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the check also proves
  // that none of those are set. Only the owner may read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(home_.spools().empty());  // let go of with the transfer
}

TEST_F(FinishTest, NoChunksGiveAnEmptyFileWithoutASpool) {
  InboundTransfer x;
  x.name = "empty.txt";
  // With no chunk there is no writer to join, and joining must still succeed without creating a
  // spool.
  ASSERT_TRUE(join_writer(x).ok());
  EXPECT_FALSE(x.spool.has_value());
  auto done = finish_inbound_file(dest_, x.name, spool_reader(x), 42);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->first, dest_ / "empty.txt");
  EXPECT_EQ(done->second, 42);  // the caller's value comes back
  EXPECT_EQ(stdfs::file_size(done->first), 0u);
}

// Any entry under a candidate name counts as taken, whatever it points to. The second link matters
// most: an existence check that follows links reports a dangling one as absent, and opening it for
// writing could create its target.
TEST_F(FinishTest, ALinkUnderTheNameIsTakenAndNeverFollowed) {
  const auto target = home_.root / "precious.txt";
  std::ofstream(target) << "keep me";
  stdfs::create_symlink(target, dest_ / "x.bin");
  stdfs::create_symlink(home_.root / "nowhere", dest_ / "x (1).bin");  // dangling
  auto path = receive("x.bin", {{0, "payload"}});
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dest_ / "x (2).bin");
  EXPECT_EQ(app::testing::slurp(target), "keep me");
  EXPECT_TRUE(stdfs::is_symlink(dest_ / "x.bin"));
  // Had the payload been written through the dangling link, this file would now exist.
  EXPECT_FALSE(stdfs::exists(home_.root / "nowhere"));
  EXPECT_EQ(app::testing::slurp(*path), "payload");
}

TEST_F(FinishTest, TheFileIsMarkedAsFromAnotherComputer) {
  // The sink must be in place before the transfer is finished, since the marking and its debug
  // line happen inside that call.
  log::CaptureSink cap;
  auto path = receive("marked.txt", {{0, "m"}});
  ASSERT_TRUE(path.has_value());
  // Whether the mark can be stored depends on the file system the tests run on, so both outcomes
  // are accepted, each with its own evidence: the stored record, or one debug line naming the
  // path.
  if (user_attributes_kept(dest_)) {
    char buf[64] = {};
    const auto n = ::getxattr(path->c_str(), std::string(kZoneAttribute).c_str(), buf, sizeof buf);
    // Checked with ASSERT because the next line reads exactly 26 bytes from the buffer; a failed
    // call returns -1 and leaves it zeroed.
    ASSERT_EQ(n, 26);
    EXPECT_EQ(std::string_view(buf, 26), kZoneRecord);
    EXPECT_EQ(cap.count(log::Level::Debug, kLogTarget, kZoneMarkFailed), 0u);
    // Marking again replaces it.
    mark_zone_identifier(*path);
    // The length is still 26, so the second record took the place of the first and was not added
    // to it.
    EXPECT_EQ(::getxattr(path->c_str(), std::string(kZoneAttribute).c_str(), buf, sizeof buf), 26);
  } else {
    EXPECT_TRUE(cap.contains(log::Level::Debug, kLogTarget, kZoneMarkFailed, {{"path", path->string()}}));
  }
  // Where nothing can be marked, only the debug line tells.
  cap.clear();
  mark_zone_identifier(home_.root / "missing.txt");
  EXPECT_TRUE(cap.contains(log::Level::Debug, kLogTarget, kZoneMarkFailed,
                           {{"path", (home_.root / "missing.txt").string()}}));
  // A missing mark never counts as a failed store: nothing at warning level has been logged since
  // the sink was cleared.
  EXPECT_EQ(cap.count(log::Level::Warn, kLogTarget, kStoreFailed), 0u);
}

TEST_F(FinishTest, ANameThatWouldLeaveTheFolderIsRefused) {
  log::CaptureSink cap;
  using namespace std::string_literals;
  // The `s` suffix keeps the whole literal, including the embedded zero byte. As a plain C string
  // the last name would end at "nul" and be a perfectly usable file name.
  for (const auto& name : {""s, "."s, ".."s, "a/b"s, "../up.txt"s, "/etc/passwd"s, "nul\0inside"s}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(receive(name, {{0, "x"}}).has_value());
  }
  EXPECT_TRUE(names_in(dest_).empty());
  // This is where "../up.txt" would land when joined to the destination folder.
  EXPECT_FALSE(stdfs::exists(home_.root / "up.txt"));
  // One warning for each of the seven names. It also shows that the refusal came from the finish
  // step, because `receive` returns the same empty result when a chunk or the join fails.
  EXPECT_EQ(cap.count(log::Level::Warn, kLogTarget, kStoreFailed), 7u);
  EXPECT_TRUE(home_.spools().empty());
}

TEST_F(FinishTest, AFailedFinishLeavesNeitherTheTemporaryNorTheReservedName) {
  log::CaptureSink cap;
  std::ofstream(dest_ / "kept.txt") << "earlier";
  // Chunks but no spool file.
  ChunkIndex index;
  // Chunk 0 is placed at offset 0 with a length of 5. The same index serves all three failures
  // below; only the descriptor or the folder changes.
  ASSERT_TRUE(index.insert(0, 0, 5));
  EXPECT_FALSE(finish_inbound_file(dest_, "a.txt", SpoolReader{&index, -1}).has_value());
  EXPECT_TRUE(cap.contains(log::Level::Warn, kLogTarget, kStoreFailed,
                           {{"name", "a.txt"}, {"folder", dest_.string()}, {"e", std::string(kMissingSpool)}}));
  // A spool shorter than its index says.
  const auto short_spool = home_.root / "short.part";
  // Three bytes where the index promises five, so the copy meets the end of the file with two
  // bytes still owed.
  std::ofstream(short_spool) << "abc";
  const int fd = ::open(short_spool.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(finish_inbound_file(dest_, "a.txt", SpoolReader{&index, fd}).has_value());
  ::close(fd);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kLogTarget, kStoreFailed, {{"e", std::string(kSpoolEndedEarly)}}));
  // A folder that does not exist.
  EXPECT_FALSE(finish_inbound_file(dest_ / "gone", "a.txt", SpoolReader{&index, -1}).has_value());
  // One listing covers all three failures: no temporary, no empty "a.txt" left from reserving the
  // name, and no "gone" folder created along the way.
  EXPECT_EQ(names_in(dest_), std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(app::testing::slurp(dest_ / "kept.txt"), "earlier");
}

TEST_F(FinishTest, ConcurrentFinishesOfOneNameTakeDifferentNames) {
  InboundTransfer x;
  x.name = "same.txt";
  auto table = home_.table();
  ASSERT_TRUE(write_chunk(x, 0, bytes_of("same"), table.spool).ok());
  ASSERT_TRUE(join_writer(x).ok());
  // The vector has its full size before any thread starts, so each thread writes a slot of its own
  // and no element ever moves.
  std::vector<std::optional<stdfs::path>> got(8);
  {
    std::vector<std::jthread> finishers;
    // All eight read the same spool and index at once. Capturing `slot` by reference binds the
    // vector element itself, so it stays valid after the loop moves on. The threads are joined
    // when the inner scope closes, before `got` is read.
    for (auto& slot : got) finishers.emplace_back([&] { slot = finish_inbound_file(dest_, x.name, spool_reader(x)); });
  }
  std::set<stdfs::path> distinct;
  for (const auto& p : got) {
    ASSERT_TRUE(p.has_value());
    distinct.insert(*p);
    // Each copy is checked whole, so a finish that disturbed another one's reading would show here
    // and not only in the names.
    EXPECT_EQ(app::testing::slurp(*p), "same");
  }
  EXPECT_EQ(distinct.size(), 8u);
  EXPECT_EQ(names_in(dest_).size(), 8u);
}

// Holding every permit makes the next try return empty at once instead of blocking. Dropping one
// from the vector gives it back, and the rest return when `held` goes out of scope, so later
// finishes in this process find them free.
TEST_F(FinishTest, FinishPermitsAreTakenWithoutWaiting) {
  std::vector<FinishPermit> held;
  for (int i = 0; i < kFinishPermits; ++i) {
    auto p = finish_permits().try_take();
    ASSERT_TRUE(p.has_value()) << i;
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(finish_permits().try_take().has_value());
  held.pop_back();
  EXPECT_TRUE(finish_permits().try_take().has_value());
}

// The Part's rules over a plain map, chunk by chunk.
struct PlainTransfer {
  std::map<std::uint32_t, std::string> chunks;
  // The first index not yet seen as present. It only moves forward, and only `ack` moves it.
  std::uint32_t cursor = 0;

  // Lists the gaps between the cursor and the highest chunk, never beyond it. With 0, 1, 2, 5 and
  // 9 present the cursor stops at 3; the walk adds 3 and 4 before 5, then 6, 7 and 8 before 9.
  FileAck ack(std::uint32_t id) {
    while (chunks.contains(cursor)) ++cursor;
    FileAck a{id, static_cast<std::uint32_t>(chunks.size()), chunks.empty() ? 0 : chunks.rbegin()->first, {}};
    std::uint32_t value = cursor;
    for (auto it = chunks.lower_bound(cursor); it != chunks.end() && a.missing.size() < 128; ++it) {
      for (; value < it->first && a.missing.size() < 128; ++value) a.missing.push_back(value);
      value = it->first + 1;
    }
    return a;
  }
  // Unlike `ack`, this runs up to the total, so chunks missing after the highest one received are
  // listed too, up to 900 entries.
  std::vector<std::uint32_t> end_list(std::uint32_t total) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < total && out.size() < 900; ++i) {
      if (!chunks.contains(i)) out.push_back(i);
    }
    return out;
  }
};

TEST_F(FinishTest, SeededRoadsThroughTheTableMatchAPlainModel) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    // The generator's sequence is fixed by the standard, so a seed named in a failure trace gives
    // the same road again.
    std::mt19937 rng(seed);
    const std::uint32_t total = 200 + rng() % 1500;
    const std::size_t len = 1 + rng() % 300;
    auto body = [&](std::uint32_t i) {
      // The last chunk gets a length between 1 and `len`; the others have exactly `len` bytes.
      auto b = chunk_bytes(i, i == total - 1 ? 1 + i % len : len);
      return std::string(b.begin(), b.end());
    };
    auto table = home_.table();
    InboundTransfer begun;
    begun.begun = true;
    begun.total = total;
    begun.name = "road-" + std::to_string(seed) + ".bin";
    begun.last_activity = home_.clock.now();
    table.transfers.emplace(seed, std::move(begun));
    PlainTransfer plain;

    std::vector<std::uint32_t> order(total);
    for (std::uint32_t i = 0; i < total; ++i) order[i] = i;
    // Swapping only a third as many times as there are chunks leaves the order partly intact. The
    // two draws may be evaluated in either order, which does not matter because a swap is
    // symmetric.
    for (std::uint32_t k = 0; k < total / 3; ++k) std::swap(order[rng() % total], order[rng() % total]);
    auto send = [&](std::uint32_t i) {
      // Steps of 0 to 39 ms fall on both sides of the 25 ms acknowledgement interval, so both
      // branches below are used.
      home_.clock.advance(std::chrono::milliseconds(rng() % 40));
      auto out = receive_chunk(table, seed, i, bytes_of(body(i)));
      // A busy writer drops the chunk; a sender sends it again later.
      ASSERT_TRUE(wait_until([&] {
        if (!std::holds_alternative<Dropped>(out)) return true;
        out = receive_chunk(table, seed, i, bytes_of(body(i)));
        return false;
      }));
      // An ASSERT inside this lambda leaves only the lambda; the loop that called it goes on with
      // the next chunk.
      ASSERT_FALSE(std::holds_alternative<Failed>(out));
      plain.chunks[i] = body(i);
      auto& x = table.transfers.at(seed);
      if (std::holds_alternative<Ack>(out)) {
        EXPECT_EQ(std::get<Ack>(out).ack, plain.ack(seed));
      } else {
        // When the table stays silent the acknowledgement is built directly, so the lists are
        // compared after every chunk. Building it also sets the time of the last acknowledgement,
        // so the interval starts anew here.
        EXPECT_EQ(build_ack(x, seed, home_.clock.now()), plain.ack(seed));
      }
      EXPECT_EQ(x.ack_cursor, plain.cursor);
    };
    for (auto i : order) {
      if (rng() % 6 == 0) continue;  // lost
      send(i);
      // The index is drawn from the whole order, so it may also be a chunk still to come or one
      // counted as lost.
      if (rng() % 10 == 0) send(order[rng() % total]);  // sent twice
    }
    // The end step asks for what is missing until nothing is.
    for (int round = 0; round < 8; ++round) {
      // The end step gives no new list within 100 ms of the last one unless a chunk was stored in
      // between.
      home_.clock.advance(100ms);
      auto& x = table.transfers.at(seed);
      auto check = missing_for_end(x, home_.clock.now());
      if (std::holds_alternative<EndDone>(check)) break;
      ASSERT_TRUE(std::holds_alternative<EndMissing>(check));
      const auto list = std::get<EndMissing>(check).missing;
      EXPECT_EQ(list, plain.end_list(total));
      for (auto i : list) send(i);
    }
    auto& x = table.transfers.at(seed);
    // The size is checked first because the end step also reports done once it has handed out
    // eight lists, with chunks still missing.
    ASSERT_EQ(x.chunks.size(), total);
    EXPECT_TRUE(std::holds_alternative<EndDone>(missing_for_end(x, home_.clock.now())));
    ASSERT_TRUE(join_writer(x).ok());
    auto path = finish_inbound_file(dest_, x.name, spool_reader(x));
    ASSERT_TRUE(path.has_value());
    std::string expected;
    // The map iterates by ascending index, which is the order the finished file must have.
    for (const auto& [i, b] : plain.chunks) expected += b;
    EXPECT_EQ(app::testing::slurp(*path), expected);
  }
}

}  // namespace
}  // namespace kestrune::app::files
