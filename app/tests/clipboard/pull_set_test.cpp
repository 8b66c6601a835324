// Pulling parts and sets of files against an in-process peer: the peer reads
// the pull's ClipGet requests from the session queue and answers each as the
// session's file receiving code would see it arrive (begin, chunks into the
// real spool writer, end, the routing table and the real finishing step), or
// stays silent, stalls, or plants a link. The lists of files are real JSON.

#include "app/clipboard/pull_set.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/clipboard/finish_part.hpp"
#include "app/clipboard/offers.hpp"
#include "app/clipboard/xfer.hpp"
#include "app/files/finish.hpp"
#include "files/inbound_support.hpp"
#include "kestrune-core/config/manifest.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace kestrune::app::clipboard {
namespace {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;
namespace wire = core::service::wire;
namespace manifest = core::config::manifest;
using files::testing::ReceiveHome;
using namespace std::chrono_literals;

constexpr std::size_t kPsChunk = 1191;

// The same length and seed give the same bytes. The i / 97 term keeps the pattern from repeating
// every 256 bytes, so a chunk written to the wrong place shows up in a comparison.
std::string ps_bytes(std::size_t n, unsigned seed) {
  std::string b(n, '\0');
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>((seed * 7 + i * 13 + i / 97) & 0xff);
  return b;
}

std::string ps_read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every path under `root`, relative, with "/" for folders and the size of files.
std::map<std::string, std::string> ps_tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With an error code instead of exceptions, a missing root gives an empty map.
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = stdfs::relative(it->path(), root).generic_string();
    // The link test comes first because is_directory follows a link and would call a link to a
    // folder a folder.
    if (it->is_symlink()) {
      out[rel] = "link";
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      // The value is the content itself, so two equal trees hold the same bytes and not just the
      // same names.
      out[rel] = ps_read(it->path());
    }
  }
  return out;
}

std::string ps_list(const std::vector<manifest::Entry>& entries) {
  return manifest::to_text(manifest::Manifest{entries});
}

// How the peer answers one part.
enum class PsAnswer { Serve, Silent, Stall, WrongSize };

// The other side: serves `parts` by index (the list of files under the manifest index).
struct PsPeer {
  // Guards parts, answers and gets, which the test thread and the peer's loop both use.
  // before_serve is called without it and has to be set before the pull starts.
  std::mutex mu;
  std::map<std::uint32_t, std::string> parts;
  std::map<std::uint32_t, PsAnswer> answers;
  std::function<void(std::uint32_t)> before_serve;  // the index asked for
  std::vector<wire::ClipGet> gets;
  std::atomic<int> begun{0};

  // An index with no set answer is served. The function takes the lock itself, so it must not be
  // called with mu held.
  PsAnswer answer_for(std::uint32_t index) {
    std::scoped_lock lock(mu);
    auto it = answers.find(index);
    return it == answers.end() ? PsAnswer::Serve : it->second;
  }
};

// Feeds one part into the receiving table the way the session's messages would.
void ps_deliver(files::InboundTransfers& table, const file_send::SessionSender& session, std::uint32_t id,
                std::string bytes, PsAnswer answer, std::atomic<int>& begun) {
  if (answer == PsAnswer::WrongSize) bytes.pop_back();  // one byte short of what the list says
  // Rounds up: 3000 bytes give (3000 + 1190) / 1191 = 3 chunks, and an empty part gives 0.
  const std::uint32_t chunks = static_cast<std::uint32_t>((bytes.size() + kPsChunk - 1) / kPsChunk);
  (void)table.begin(id, "part.bin", bytes.size(), chunks);
  (void)xfer::owns_transfer(id, 0);
  // Counted only after table.begin and the first owns_transfer call, so a test that waits for this
  // number finds the part already begun in both.
  ++begun;
  // A stalled part gets at most its first chunk and never an end, so the transfer stays open until
  // the pull gives up.
  const std::uint32_t send_chunks = answer == PsAnswer::Stall ? std::min<std::uint32_t>(1, chunks) : chunks;
  for (std::uint32_t i = 0; i < send_chunks; ++i) {
    const auto off = std::size_t{i} * kPsChunk;
    const auto len = std::min(kPsChunk, bytes.size() - off);
    files::ChunkBuffer piece(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                             bytes.begin() + static_cast<std::ptrdiff_t>(off + len));
    // A chunk the writer had no room for yet is sent again, as a sender would.
    for (int tries = 0; tries < 2000; ++tries) {
      // Dropped is the only outcome tried again, up to 2000 times with a pause of 1 ms; any other
      // ends the loop for this chunk.
      auto outcome = files::receive_chunk(table, id, i, piece);
      if (!std::holds_alternative<files::Dropped>(outcome)) break;
      std::this_thread::sleep_for(1ms);
    }
    auto found = table.transfers.find(id);
    if (found != table.transfers.end()) (void)xfer::owns_transfer(id, found->second.stored);
  }
  if (answer == PsAnswer::Stall) return;
  auto step = table.end(id);
  auto* finished = std::get_if<files::EndFinished>(&step);
  if (!finished) return;
  auto delivery = xfer::deliver_part(session, id);
  // Read before the transfer is moved into finish_part, as arguments may be evaluated in any
  // order.
  const std::uint64_t received = finished->transfer.stored;
  // Taken brings an entry for finish_part, and Ended calls it without one. With any other kind
  // finish_part is not called at all.
  if (delivery.kind == xfer::DeliveryKind::Taken) {
    xfer::finish_part(std::move(delivery.entry), std::move(finished->transfer), received);
  } else if (delivery.kind == xfer::DeliveryKind::Ended) {
    xfer::finish_part(std::nullopt, std::move(finished->transfer), received);
  }
}

// Session and peer are held by value in the coroutine's frame, but the table is a bare pointer, so
// it has to outlive the loop. Requests are answered one at a time, since ps_deliver runs to its
// end before the next receive.
asio::awaitable<void> ps_peer_loop(core::runtime::Receiver<wire::DataMsg> rx, file_send::SessionSender session,
                                   std::shared_ptr<PsPeer> peer, files::InboundTransfers* table) {
  for (;;) {
    auto m = co_await rx.receive();
    if (!m) co_return;
    auto* get = std::get_if<wire::ClipGet>(&*m);
    if (!get) continue;
    std::string bytes;
    bool known = false;
    {
      // The block ends the lock before before_serve and answer_for run; answer_for takes the same
      // mutex.
      std::scoped_lock lock(peer->mu);
      // Recorded before any answer is chosen, so requests that stay unanswered are counted too.
      peer->gets.push_back(*get);
      auto it = peer->parts.find(get->index);
      if (it != peer->parts.end()) {
        bytes = it->second;
        known = true;
      }
    }
    // The hook runs once the request is here and before any byte of the part is sent, which lets a
    // test change the disk at a known step of the pull.
    if (peer->before_serve) peer->before_serve(get->index);
    const auto answer = peer->answer_for(get->index);
    if (!known || answer == PsAnswer::Silent) continue;
    ps_deliver(*table, session, get->xfer, bytes, answer, peer->begun);
  }
}

class PullSet : public ::testing::Test {
 protected:
  PullSet() {
    stdfs::create_directories(dest_);
    stdfs::create_directories(work_);
    table_ = home_.table();
    table_.clock = &platform::system_clock();
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(256);
    ctx_.queue = tx;
    ctx_.clip = 77;
    // The callback runs wherever the pull reports, on threads of the runtime, so the list has a
    // lock of its own.
    ctx_.progress = std::make_shared<const PullProgress>([this](std::uint64_t done, std::uint64_t total) {
      std::scoped_lock lock(progress_mu_);
      progress_.emplace_back(done, total);
    });
    auto peer_tx = tx;
    core::runtime::spawn(core::runtime::executor(rt_), ps_peer_loop(std::move(rx), std::move(peer_tx), peer_, &table_),
                         "pull test peer");
  }
  ~PullSet() override {
    ctx_.queue = {};
    // The peer's loop ends with the queue; wait for its spool writers.
    files::testing::wait_until([&] { return home_.spools().empty(); });
  }

  // offer_list writes proper JSON; offer_raw_list takes any text, for lists that are broken or too
  // long. Both land under kManifestPart, which the pull asks for first.
  void offer_list(const std::vector<manifest::Entry>& entries) { offer_raw_list(ps_list(entries)); }
  void offer_raw_list(std::string text) {
    std::scoped_lock lock(peer_->mu);
    peer_->parts[kManifestPart] = std::move(text);
  }
  // The index is the entry's position in the list, counting folders: in {docs, docs/a} the file is
  // 1.
  void offer_part(std::uint32_t index, std::string bytes) {
    std::scoped_lock lock(peer_->mu);
    peer_->parts[index] = std::move(bytes);
  }
  void answer(std::uint32_t index, PsAnswer a) {
    std::scoped_lock lock(peer_->mu);
    peer_->answers[index] = a;
  }

  PullResult pull(std::chrono::seconds limit = 30s) {
    auto fut = start_pull();
    if (fut.wait_for(limit) != std::future_status::ready) {
      // On a timeout the pull is cancelled and given 5 more seconds, since its coroutine still
      // uses the fixture's members.
      ctx_.cancel->store(true);
      fut.wait_for(5s);
      ADD_FAILURE() << "the pull did not end in time";
      return Err(std::string("timed out"));
    }
    // The coroutine returns a value on each path that does not throw, so the optional is not
    // tested before use. It is there because co_spawn needs a result type with a default
    // constructor.
    return std::move(*fut.get());
  }
  std::future<std::optional<PullResult>> start_pull() {
    return asio::co_spawn(
        core::runtime::executor(rt_),
        [this]() -> asio::awaitable<std::optional<PullResult>> { co_return co_await pull_to_folder(dest_, work_, ctx_); },
        asio::use_future);
  }
  FetchResult fetch(PartRequest r, std::chrono::seconds limit = 30s) { return ps_fetch(rt_, ctx_, std::move(r), limit); }
  // Takes the runtime and context as parameters so that a test can fetch with a context of its
  // own. The coroutine holds that context by reference, so it has to live until the future is
  // ready.
  static FetchResult ps_fetch(core::runtime::Runtime& rt, const PullContext& ctx, PartRequest r,
                              std::chrono::seconds limit) {
    auto fut = asio::co_spawn(
        core::runtime::executor(rt),
        [&ctx, r]() -> asio::awaitable<std::optional<FetchResult>> { co_return co_await fetch_part(ctx, r); },
        asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ctx.cancel->store(true);
      fut.wait_for(5s);
      ADD_FAILURE() << "the fetch did not end in time";
      return Err(std::string("timed out"));
    }
    return std::move(*fut.get());
  }
  std::size_t gets_for(std::uint32_t index) {
    std::scoped_lock lock(peer_->mu);
    return static_cast<std::size_t>(
        std::count_if(peer_->gets.begin(), peer_->gets.end(), [&](const wire::ClipGet& g) { return g.index == index; }));
  }

  ReceiveHome home_;
  stdfs::path dest_ = home_.root / "parent" / "dest";
  stdfs::path work_ = home_.root / "work";
  files::InboundTransfers table_;
  // Declared after home_ and table_, so it is destroyed before them; the peer's loop works on the
  // table from this runtime's threads.
  core::runtime::Runtime rt_{2, 4};
  std::shared_ptr<PsPeer> peer_ = std::make_shared<PsPeer>();
  PullContext ctx_;
  std::mutex progress_mu_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

TEST_F(PullSet, ATreeArrivesWithSafeNamesAnExistingFolderGetsANumberAndEmptyFilesNeedNoRequest) {
  stdfs::create_directories(dest_ / "docs");  // taken: the set's folder becomes "docs (1)"
  std::ofstream(dest_ / "empty.txt").put('x');  // taken: the set's empty file becomes "empty (1).txt"
  const auto big = ps_bytes(300000, 1);
  const auto small = ps_bytes(5000, 2);
  // Positions matter below: big is entry 2 and top.txt entry 4, so those are the parts offered; 3
  // and 5 are the empty files.
  offer_list({{"docs", 0, true},
              {"docs/sub dir", 0, true},
              {"docs/sub dir/ünï: côde.bin", big.size(), false},
              {"docs/nothing.dat", 0, false},
              {"top.txt", small.size(), false},
              {"empty.txt", 0, false}});
  offer_part(2, big);
  offer_part(4, small);
  auto made = pull();
  ASSERT_TRUE(made.ok()) << made.error();
  // Only top-level entries are returned, in the order of the list and under the names they got;
  // what lies inside docs (1) is not listed.
  EXPECT_EQ(made.value(),
            (std::vector<stdfs::path>{dest_ / "docs (1)", dest_ / "top.txt", dest_ / "empty (1).txt"}));
  auto tree = ps_tree(dest_);
  EXPECT_EQ(tree.at("docs (1)/sub dir/ünï côde.bin"), big) << "the colon goes, the rest stays";
  EXPECT_EQ(tree.at("docs (1)/nothing.dat"), "");
  EXPECT_EQ(tree.at("top.txt"), small);
  EXPECT_EQ(tree.at("empty (1).txt"), "");
  EXPECT_EQ(tree.at("empty.txt"), "x") << "what was there stays";
  EXPECT_EQ(gets_for(3), 0u) << "an empty file is made without asking";
  EXPECT_EQ(gets_for(5), 0u);
  EXPECT_TRUE(stdfs::is_empty(work_)) << "the list of files is gone";
  std::scoped_lock lock(progress_mu_);
  ASSERT_FALSE(progress_.empty());
  // The last report has 300000 + 5000 = 305000 bytes both done and due; folders, empty files and
  // the list itself add nothing.
  EXPECT_EQ(progress_.back(), std::make_pair(std::uint64_t{big.size() + small.size()},
                                             std::uint64_t{big.size() + small.size()}));
}

TEST_F(PullSet, AStoredTopLevelFileIsNamedByThePathItGot) {
  std::ofstream(dest_ / "a.txt").put('x');
  const auto bytes = ps_bytes(100, 3);
  offer_list({{"a.txt", bytes.size(), false}});
  offer_part(0, bytes);
  auto made = pull();
  ASSERT_TRUE(made.ok()) << made.error();
  ASSERT_EQ(made.value().size(), 1u);
  EXPECT_NE(made.value()[0], dest_ / "a.txt");
  EXPECT_EQ(ps_read(made.value()[0]), bytes);
}

TEST_F(PullSet, HostileListsAnswerTheirTextAndLeaveTheParentAsItWas) {
  struct Case {
    const char* what;
    std::string list;
    std::string error_start;  // empty: the pull succeeds, only inside the destination
  };
  auto one = [](std::string path, std::uint64_t size, bool dir) { return ps_list({{std::move(path), size, dir}}); };
  // Builds the chain d, d/d and so on up to 33 pieces, each folder listed after its parent, so
  // that depth is the only rule broken.
  std::vector<manifest::Entry> deep;
  std::string p = "d";
  deep.push_back({p, 0, true});
  for (int i = 1; i < 33; ++i) {
    p += "/d";
    deep.push_back({p, 0, true});
  }
  // An error about a bad name quotes the entry as sent, while a clash quotes the safe form: a:b
  // and ab both become ab. Backslashes, a device name and 300 letters are no errors; such an entry
  // must still land directly in the destination. The list over 1 MiB is refused for its length, as
  // its spaces would otherwise fail as JSON.
  const std::vector<Case> cases = {
      {"a parent step", one("../x", 1, false), "a bad name in the list: ../x"},
      {"an absolute path", one("/etc/passwd", 1, false), "a bad name in the list: /etc/passwd"},
      {"steps inside", ps_list({{"a", 0, true}, {"a/../../b", 1, false}}), "a bad name in the list: a/../../b"},
      {"backslashes", one("a\\..\\b", 0, false), ""},
      {"a device name", one("con", 0, false), ""},
      {"a long name", one(std::string(300, 'n'), 0, false), ""},
      {"33 levels", ps_list(deep), "the folders are too deep"},
      {"equal after the safe form", ps_list({{"a:b", 0, false}, {"ab", 0, false}}),
       "two entries have the same name: ab"},
      {"a file under a file", ps_list({{"f", 0, false}, {"f/g", 0, false}}), "a file comes before its folder: f/g"},
      {"3 GiB", one("big", 3ull << 30, false), "the files are too large"},
      {"a list over 1 MiB", std::string(kListLimit + 1, ' '), "the item is too large"},
      {"not JSON", "{\"entries\":[", "a bad list of files: "},
      {"a key twice", R"({"entries":[{"path":"a","path":"b","size":0,"dir":false}]})", "a bad list of files: "},
  };
  const auto parent = dest_.parent_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(dest_);
    stdfs::create_directories(dest_);
    const auto before = ps_tree(parent);
    offer_raw_list(c.list);
    auto made = pull(60s);
    if (c.error_start.empty()) {
      ASSERT_TRUE(made.ok()) << made.error();
      for (const auto& m : made.value()) EXPECT_EQ(m.parent_path(), dest_) << m;
      // What a successful pull made is removed first, so the comparison below finds the parent as
      // it was only if nothing went elsewhere.
      for (const auto& m : made.value()) stdfs::remove(m);
    } else {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().rfind(c.error_start, 0), 0u) << made.error();
    }
    EXPECT_EQ(ps_tree(parent), before);
    EXPECT_TRUE(stdfs::is_empty(work_));
  }
}

TEST_F(PullSet, ALinkPlantedWhereANestedFolderGoesFailsThePullAndNothingOutsideIsTouched) {
  const auto outside = home_.root / "outside";
  stdfs::create_directories(outside);
  const auto bytes = ps_bytes(50, 4);
  offer_list({{"top", 0, true}, {"top/first.bin", bytes.size(), false}, {"top/sub", 0, true},
              {"top/sub/x.bin", bytes.size(), false}});
  offer_part(1, bytes);
  // Part 3 is offered too, so that a followed link would let x.bin arrive in outside and the check
  // below would find it.
  offer_part(3, bytes);
  peer_->before_serve = [&](std::uint32_t index) {
    // The request for part 1 comes when top exists and top/sub is not made yet, as entries are
    // worked through in order. The link is then in the way when the pull gets to entry 2.
    if (index == 1) stdfs::create_directory_symlink(outside, dest_ / "top" / "sub");
  };
  auto made = pull();
  ASSERT_FALSE(made.ok());
  // The descriptor opened without following names a link as no folder.
  EXPECT_EQ(made.error(), std::error_code(ENOTDIR, std::system_category()).message());
  EXPECT_TRUE(stdfs::is_empty(outside));
  EXPECT_TRUE(stdfs::exists(outside)) << "the link was removed as a link";
  EXPECT_TRUE(stdfs::is_empty(dest_)) << "what the pull made is gone";
}

TEST_F(PullSet, AFailedPartRemovesTheFoldersMadeAndTheNextAttemptsAskAgain) {
  const auto bytes = ps_bytes(3000, 5);
  offer_list({{"keep", 0, true}, {"keep/a.bin", bytes.size(), false}});
  offer_part(1, bytes);
  answer(1, PsAnswer::WrongSize);
  auto made = pull();
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "the size is wrong (2999 bytes, not 3000)");
  // Each attempt meets the same short part, 2999 of 3000 bytes, so the pull asks three times
  // before it gives up.
  EXPECT_EQ(gets_for(1), 3u);
  EXPECT_TRUE(stdfs::is_empty(dest_));
  EXPECT_TRUE(stdfs::is_empty(work_));
}

TEST_F(PullSet, CancelDuringAPartEndsAtTheNextTickAndRemovesWhatWasMade) {
  const auto bytes = ps_bytes(20000, 6);
  offer_list({{"made", 0, true}, {"made/a.bin", bytes.size(), false}});
  offer_part(1, bytes);
  answer(1, PsAnswer::Stall);
  auto fut = start_pull();
  // The list is the first part begun and a.bin the second, so the cancel falls while a.bin, which
  // gets only one of its 17 chunks, is still open.
  ASSERT_TRUE(files::testing::wait_until([&] { return peer_->begun.load() == 2; }));
  const auto asked = std::chrono::steady_clock::now();
  ctx_.cancel->store(true);
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 400ms);
  auto made = std::move(*fut.get());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "cancelled");
  EXPECT_TRUE(stdfs::is_empty(dest_));
}

TEST_F(PullSet, ASilentPeerGetsThreeAttemptsOfAboutFourSeconds) {
  offer_list({{"x", 1, false}});
  answer(kManifestPart, PsAnswer::Silent);
  const auto start = std::chrono::steady_clock::now();
  auto made = pull(40s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "no answer from the other computer");
  EXPECT_EQ(gets_for(kManifestPart), 3u);
  {
    std::scoped_lock lock(peer_->mu);
    std::set<std::uint32_t> ids;
    for (const auto& g : peer_->gets) ids.insert(g.xfer);
    EXPECT_EQ(ids.size(), 3u) << "each attempt under its own transfer id";
    for (const auto& g : peer_->gets) EXPECT_EQ(g.clip, 77u);
  }
  EXPECT_GE(took, 12s);
  EXPECT_LT(took, 14s);
}

TEST_F(PullSet, AFailureThePeerReportedEndsTheFetchAtOnce) {
  // The peer says nothing, so only the error placed in the slot can end the fetch; it is given
  // back as the fetch's own error and taken out of the slot.
  answer(kManifestPart, PsAnswer::Silent);
  offer_raw_list("{}");
  {
    std::scoped_lock lock(ctx_.error->mu);
    ctx_.error->text = "the other computer could not send the item";
  }
  PartRequest r;
  r.folder = work_;
  r.name = "manifest.json";
  r.limit = kListLimit;
  r.index = kManifestPart;
  auto got = fetch(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "the other computer could not send the item");
  EXPECT_FALSE(take_pull_error(ctx_)) << "the slot is left empty";
}

TEST_F(PullSet, AClosedSessionEndsTheFetch) {
  // The inner block moves the receiver out and destroys it, so the queue has no reader when the
  // fetch sends its request.
  auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(4);
  { auto gone = std::move(rx); }
  PullContext closed;
  closed.queue = tx;
  PartRequest r;
  r.folder = work_;
  r.name = "x";
  r.limit = 10;
  // The 5 second limit is shorter than the 12 seconds that three unanswered attempts take, so the
  // fetch has to notice the closed queue.
  auto got = ps_fetch(rt_, closed, r, 5s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "the session ended");
}

// Where the small-disk child finds its mount; unset everywhere else.
constexpr const char* kPsSmallDiskVar = "KESTRUNE_PULL_SMALL_DISK";

// Run only by PullSmallDisk's child, inside its own mount namespace where a
// 1 MiB memory file system holds the destination (the spool and the work
// folder stay on the ordinary disk, so it is the finished copy that fails).
TEST_F(PullSet, DISABLED_InsideASmallDisk) {
  // Without the variable the test skips, so a run of all disabled tests outside the child does not
  // pull here.
  const char* at = std::getenv(kPsSmallDiskVar);
  if (at == nullptr) GTEST_SKIP() << "runs only in the child of PullSmallDisk, inside its own mount namespace";
  namespace log = core::log;
  const std::string no_space = std::error_code(ENOSPC, std::system_category()).message();
  dest_ = stdfs::path(at) / "dest";
  stdfs::create_directories(dest_);
  std::ofstream(dest_ / "earlier.bin") << "kept";  // a file received before the pull
  const auto fits = ps_bytes(200000, 7);
  const auto big = ps_bytes(2u << 20, 8);
  offer_list({{"set", 0, true}, {"set/fits.bin", fits.size(), false}, {"set/big.bin", big.size(), false}});
  offer_part(1, fits);
  offer_part(2, big);
  log::CaptureSink cap;
  auto made = pull(60s);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "the file could not be saved");
  EXPECT_EQ(gets_for(1), 1u) << "the part that fitted was saved at once";
  EXPECT_EQ(gets_for(2), 3u) << "each attempt meets the full disk";
  EXPECT_EQ(ps_tree(dest_), (std::map<std::string, std::string>{{"earlier.bin", "kept"}}))
      << "no half set is left, and what was there stays";
  EXPECT_TRUE(cap.contains(log::Level::Warn, files::kLogTarget, files::kStoreFailed,
                           {{"name", "big.bin"}, {"folder", (dest_ / "set" / "").string()}, {"e", no_space}}))
      << cap.dump();
  EXPECT_TRUE(stdfs::is_empty(work_));
}

// Also run only by PullSmallDisk's child: a folder the failed pull made
// cannot go while something is mounted on a folder inside it, and the line
// says which and why.
TEST_F(PullSet, DISABLED_InsideASmallDiskAFolderThatCannotGoIsLogged) {
  const char* at = std::getenv(kPsSmallDiskVar);
  if (at == nullptr) GTEST_SKIP() << "runs only in the child of PullSmallDisk, inside its own mount namespace";
  namespace log = core::log;
  dest_ = stdfs::path(at) / "busy";
  stdfs::create_directories(dest_);
  const auto busy = dest_ / "set" / "sub";
  const auto bytes = ps_bytes(3000, 9);
  offer_list({{"set", 0, true}, {"set/sub", 0, true}, {"set/a.bin", bytes.size(), false}});
  offer_part(2, bytes);
  answer(2, PsAnswer::WrongSize);
  std::atomic<bool> mounted{false};
  peer_->before_serve = [&](std::uint32_t index) {
    // The wrong size makes the pull ask for part 2 again, and exchange lets only the first request
    // mount. Both folders stand before the file in the list, so busy exists by then.
    if (index == 2 && !mounted.exchange(true)) {
      EXPECT_EQ(::mount("kestrune-pull-busy", busy.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    }
  };
  log::CaptureSink cap;
  auto made = pull(60s);
  ASSERT_TRUE(mounted.load());
  ::umount2(busy.c_str(), MNT_DETACH);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "the size is wrong (2999 bytes, not 3000)");
  // The record looked for is the one about the top folder the pull made: set cannot go while sub
  // inside it is busy.
  EXPECT_TRUE(cap.contains(log::Level::Debug, kPullLogTarget, kPartStays,
                           {{"path", (dest_ / "set").string()},
                            {"e", std::error_code(EBUSY, std::system_category()).message()}}))
      << cap.dump();
}

// A pull into a folder on a file system that fills up. The small file system
// is mounted only in a child's private mount namespace, so nothing of it is
// seen outside; the child then runs the two tests above in a fresh process.
TEST(PullSmallDisk, AFullDiskFailsThePullWithItsTextAndRemovesWhatItMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const auto dir = app::testing::test_dir();
  const auto small = dir / "small";
  stdfs::create_directories(small);
  const auto log_path = dir / "child.log";
  std::error_code ec;
  const auto exe = stdfs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();

  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<std::string> args = {exe.string(), "--gtest_filter=PullSet.DISABLED_InsideASmallDisk*",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "GTEST_", 6) != 0) envs.emplace_back(*e);  // ctest's filters and shards stay outside
  }
  envs.push_back(std::string(kPsSmallDiskVar) + "=" + small.string());
  // The pointer lists are filled only once args and envs are complete, as a growing vector moves
  // its strings and would leave the pointers stale. The null at the end of each is what execve
  // needs.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Close-on-exec applies to this descriptor alone; the copies made by dup2 on 1 and 2 stay open,
  // so the child's output reaches the log.
  const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0) << std::strerror(errno);
  // Codes for setup steps that did not work, apart from gtest's own 0 and 1, let the parent tell a
  // machine that cannot mount from a failed test.
  constexpr int kNoNamespace = 71, kNoMount = 72, kNoExec = 73;

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
    // Making all mounts private, recursively, keeps the tmpfs that follows from spreading back to
    // the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoNamespace);
    if (::mount("kestrune-pull-small", small.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) ::_exit(kNoMount);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(kNoExec);
  }
  ::close(out);
  ASSERT_GT(pid, 0) << std::strerror(errno);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the small-disk child did not end in time:\n" << ps_read(log_path);
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal:\n" << ps_read(log_path);
  const int code = WEXITSTATUS(status);
  if (code == kNoNamespace) GTEST_SKIP() << "cannot make a private mount namespace here";
  if (code == kNoMount) GTEST_SKIP() << "cannot mount a tmpfs in the private namespace";
  ASSERT_NE(code, kNoExec) << "could not start " << exe;
  const auto child_log = ps_read(log_path);
  EXPECT_EQ(code, 0) << child_log;
  // An exit code of 0 would also come from a run that skipped its tests, so the count of passed
  // tests is checked as well.
  EXPECT_NE(child_log.find("[  PASSED  ] 2 tests."), std::string::npos) << "the inner tests did not run:\n" << child_log;
  EXPECT_TRUE(stdfs::is_empty(small)) << "the mount was never visible here";
}

// The list checks alone, as one table.
TEST(PullCheckEntries, TheLimitsAndRules) {
  using E = manifest::Entry;
  auto flat = [](std::size_t n) {
    std::vector<E> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back({"f" + std::to_string(i), 1, false});
    return v;
  };
  // The last path has n pieces, n - 1 folders and the file f, so depth(32) lists folders down to
  // 31 pieces and a file at 32.
  auto depth = [](int n) {
    std::vector<E> v;
    std::string p = "d";
    v.push_back({p, 0, true});
    for (int i = 1; i < n - 1; ++i) {
      p += "/d";
      v.push_back({p, 0, true});
    }
    v.push_back({p + "/f", 0, false});
    return v;
  };
  struct Case {
    const char* what;
    std::vector<E> entries;
    std::string error;  // empty: accepted
  };
  // ~0ull is the largest 64-bit number, so adding two of them would wrap round; the answer has to
  // be the size error all the same. A folder with that size passes, as its size is ignored. Names
  // that differ only in case are accepted here, while the offer's own numbering treats them as a
  // clash.
  const std::vector<Case> cases = {
      {"empty", {}, "the list of files is empty"},
      {"1000 files", flat(1000), ""},
      {"1001 files", flat(1001), "more than 1000 files"},
      {"32 pieces", depth(32), ""},
      {"33 pieces", depth(33), "the folders are too deep"},
      {"exactly 2 GiB", {{"a", 1ull << 30, false}, {"b", 1ull << 30, false}}, ""},
      {"one byte more", {{"a", 1ull << 30, false}, {"b", (1ull << 30) + 1, false}}, "the files are too large"},
      {"a sum past the largest number",
       {{"a", ~0ull, false}, {"b", ~0ull, false}},
       "the files are too large"},
      {"a folder's size is not counted", {{"a", ~0ull, true}}, ""},
      {"an empty piece", {{"a", 0, true}, {"a//b", 0, false}}, "a bad name in the list: a//b"},
      {"a trailing slash", {{"a/", 0, true}}, "a bad name in the list: a/"},
      {"a dot", {{".", 0, true}}, "a bad name in the list: ."},
      {"file before folder", {{"a/b", 0, false}, {"a", 0, true}}, "a file comes before its folder: a/b"},
      {"colon collision", {{"a:b", 0, false}, {"ab", 0, false}}, "two entries have the same name: ab"},
      {"case counts", {{"A", 0, false}, {"a", 0, false}}, ""},
      {"exact duplicate folder", {{"a", 0, true}, {"a", 0, true}}, "two entries have the same name: a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = pull::check_entries(c.entries);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(PullCheckEntries, PlannedPathsAreTheSafePiecesWithTheirPositions) {
  // "con" becomes "_con" in its own entry and in the path of the file below it; "x: y.txt " loses
  // the colon and the space at the end.
  auto got = pull::check_entries({{"con", 0, true}, {"con/x: y.txt ", 4, false}});
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got.value().size(), 2u);
  EXPECT_EQ(got.value()[0].path, stdfs::path("_con"));
  EXPECT_EQ(got.value()[1].path, stdfs::path("_con") / "x y.txt");
  EXPECT_EQ(got.value()[1].index, 1u);
  EXPECT_EQ(got.value()[1].size, 4u);
  EXPECT_FALSE(got.value()[1].dir);
}

TEST(PullEmptyFile, TakenNamesGetANumberBeforeTheExtension) {
  const auto dir = app::testing::test_dir();
  struct Case {
    const char* name;
    std::vector<std::string> taken;
    std::string made;
  };
  // The number goes before the last extension only, so a.tar.gz gives "a.tar (1).gz"; with that
  // taken too, 2 is next. A leading dot starts no extension.
  const std::vector<Case> cases = {
      {"a.txt", {}, "a.txt"},
      {"a.txt", {"a.txt"}, "a (1).txt"},
      {"a.tar.gz", {"a.tar.gz", "a.tar (1).gz"}, "a.tar (2).gz"},
      {".hidden", {".hidden"}, ".hidden (1)"},
      {"plain", {"plain"}, "plain (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir / "e");
    stdfs::create_directories(dir / "e");
    // Taken files hold one byte, so the zero size below shows that a new file was made and not a
    // taken one returned.
    for (const auto& t : c.taken) std::ofstream(dir / "e" / t).put('x');
    auto got = pull::create_empty_file(dir / "e", c.name);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), dir / "e" / c.made);
    EXPECT_EQ(stdfs::file_size(got.value()), 0u);
  }
  // A link under the name is taken, never followed.
  stdfs::remove_all(dir / "e");
  stdfs::create_directories(dir / "e");
  // The link points to a file that does not exist; opening through it with creation would make the
  // target, which the last check would find.
  stdfs::create_symlink(dir / "target", dir / "e" / "l");
  auto got = pull::create_empty_file(dir / "e", "l");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), dir / "e" / "l (1)");
  EXPECT_FALSE(stdfs::exists(dir / "target"));
}

}  // namespace
}  // namespace kestrune::app::clipboard
