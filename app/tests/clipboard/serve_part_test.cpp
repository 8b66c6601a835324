// The part server against a real offer of a real folder tree: what a ClipGet
// starts on the session queue (the real sender, in its plain mode since
// nothing here acknowledges), what it logs, what it tells the host's user,
// and how a failed send is answered and leaves its transfer id free again.

#include "app/clipboard/serve_part.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/records.hpp"
#include "files/inbound_support.hpp"
#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "support/env.hpp"

namespace kestrune::app::clipboard {
namespace {

namespace stdfs = std::filesystem;
namespace wire = core::service::wire;
namespace log = core::log;
using namespace std::chrono_literals;

// Builds a small folder tree, offers it through a real store, and drives the part server against
// that offer. Each request goes in through serve_part_request, the send runs on the runtime, and
// its messages come back out of the queue's receiving end, which collect drains by polling. Two
// things are shared with the running send: the store's set of transfer ids being served, and the
// list of user notices, which is kept under a mutex. An id must leave that set before it can be
// requested again, so tests wait for that between sends.
bool sp_keep_all(const stdfs::path&) { return true; }

// What one test sees of the session queue and the host's user interface.
class ServePart : public ::testing::Test {
 protected:
  ServePart() {
    stdfs::create_directories(root_ / "set" / "inner");
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before build_offer looks at the tree. "alpha" gives the 5 bytes that a later size check
    // expects.
    std::ofstream(root_ / "set" / "inner" / "a.txt") << "alpha";
    std::ofstream(root_ / "set" / "b.txt") << std::string(5000, 'b');
    auto offer = build_offer(std::vector<stdfs::path>{root_ / "set"}, sp_keep_all);
    EXPECT_TRUE(offer.ok()) << offer.error();
    // The store and the fixture share one immutable offer, so tests can look up positions and the
    // manifest without going through the store.
    offer_ = std::make_shared<const Offer>(std::move(offer.value()));
    clip_ = store_->add(offer_);
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(4096);
    rx_.emplace(std::move(rx));
    serve_.store = store_;
    // The local tx ends with the constructor; the sender held in serve_ is what keeps the queue
    // open for the tests.
    serve_.queue = tx;
    serve_.runtime = &rt_;
    // The notice takes the lock because a send may report while the test reads the list. The value
    // is turned to text at once, so nothing refers to it after the call.
    serve_.access = AccessNotice{[this](std::string_view name, const core::json::Value& v) {
                                   std::scoped_lock lock(mu_);
                                   events_.emplace_back(std::string(name), v.to_text());
                                 },
                                 "viewer 9", 12};
  }

  // Position of the entry named `rel` inside the set.
  std::uint32_t position(const std::string& rel) {
    for (std::uint32_t i = 0; i < offer_->local_paths.size(); ++i) {
      // An entry can be without a local path, so it is tested before it is dereferenced.
      if (offer_->local_paths[i] && *offer_->local_paths[i] == root_ / rel) return i;
    }
    // The helper has to return a number, so a miss is recorded as a failure and 0 is returned,
    // which is the folder's own position and has no part.
    ADD_FAILURE() << "no entry " << rel;
    return 0;
  }
  // The messages until `done` holds for them, for at most `limit`.
  std::vector<wire::DataMsg> collect(const std::function<bool(const std::vector<wire::DataMsg>&)>& done,
                                     std::chrono::milliseconds limit = 10s) {
    std::vector<wire::DataMsg> got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is asked before the first drain, so it must cope with an empty list. Running
    // out of time is no failure here: the caller gets whatever came, and a condition that stays
    // false turns the call into listening for the whole limit.
    while (std::chrono::steady_clock::now() < deadline && !done(got)) {
      while (auto m = rx_->try_receive()) got.push_back(std::move(*m));
      std::this_thread::sleep_for(2ms);
    }
    return got;
  }
  // A finished send gives two FileEnd messages for its id, while a failed one gives a ClipDone,
  // which names the clip and not the transfer. Counting ClipDone as 2 lets a caller wait for "at
  // least 2" and stop early in both cases.
  static std::size_t count_ends(const std::vector<wire::DataMsg>& got, std::uint32_t id) {
    std::size_t n = 0;
    for (const auto& m : got) {
      if (auto* e = std::get_if<wire::FileEnd>(&m); e && e->id == id) ++n;
      if (std::holds_alternative<wire::ClipDone>(m)) n += 2;
    }
    return n;
  }
  // Everything of one send and whatever a second send would add meanwhile.
  std::vector<wire::DataMsg> one_send(std::uint32_t id) {
    auto got = collect([id](const auto& g) { return count_ends(g, id) >= 2; });
    // Listens for the full 1500 ms, so an unwanted second send has time to show up in the result.
    auto more = collect([](const auto&) { return false; }, 1500ms);
    got.insert(got.end(), more.begin(), more.end());
    return got;
  }
  // Counts the ends of every id, unlike count_ends, so a stray send under another id would also
  // raise the number.
  static std::size_t file_ends(const std::vector<wire::DataMsg>& got) {
    std::size_t n = 0;
    for (const auto& m : got) n += std::holds_alternative<wire::FileEnd>(m) ? 1 : 0;
    return n;
  }
  template <class T>
  static std::vector<T> only(const std::vector<wire::DataMsg>& got) {
    std::vector<T> out;
    for (const auto& m : got) {
      if (auto* t = std::get_if<T>(&m)) out.push_back(*t);
    }
    return out;
  }
  bool serving(std::uint32_t xfer) {
    return store_->with([&](OfferStore::Locked& l) { return l.serving().contains(xfer); });
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::scoped_lock lock(mu_);
    return events_;
  }

  stdfs::path root_ = app::testing::test_dir();
  core::runtime::Runtime rt_{2, 2};
  std::shared_ptr<OfferStore> store_ = std::make_shared<OfferStore>();
  SharedOffer offer_;
  std::uint32_t clip_ = 0;
  std::optional<core::runtime::Receiver<wire::DataMsg>> rx_;
  PartServe serve_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(ServePart, TwoIdenticalRequestsStartOneSendAndTheFileIsNamedToTheHostsUser) {
  const auto a = position("set/inner/a.txt");
  serve_part_request(serve_, clip_, a, 501);
  // The repeat comes while 501 is still marked as being served and must be dropped. Had it started
  // a send, four FileEnd messages would arrive instead of two.
  serve_part_request(serve_, clip_, a, 501);
  auto got = one_send(501);
  EXPECT_EQ(file_ends(got), 2u) << "one send ends with one pair of FileEnd";
  auto begins = only<wire::FileBegin>(got);
  ASSERT_FALSE(begins.empty());
  EXPECT_EQ(begins[0].id, 501u);
  EXPECT_EQ(begins[0].name, "a.txt");
  EXPECT_EQ(begins[0].size, 5u);
  EXPECT_TRUE(only<wire::ClipDone>(got).empty());
  // The id leaves the set when the send is over, so the notices are read after that point.
  ASSERT_TRUE(files::testing::wait_until([&] { return !serving(501); }));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "fs-access");
  EXPECT_EQ(ev[0].second, core::json::to_value(commands::FsAccessEvent{
                                                   12, "viewer 9", "get", (root_ / "set/inner/a.txt").string()})
                              .to_text());
}

TEST_F(ServePart, TheListOfFilesIsSentWithoutTellingTheHostsUser) {
  serve_part_request(serve_, clip_, kManifestPart, 502);
  auto got = one_send(502);
  EXPECT_EQ(file_ends(got), 2u);
  auto begins = only<wire::FileBegin>(got);
  ASSERT_FALSE(begins.empty());
  EXPECT_EQ(begins[0].name, "manifest.json");
  // kManifestPart selects the offer's prepared manifest instead of a file on disk, so the size is
  // that of the manifest itself.
  EXPECT_EQ(begins[0].size, offer_->manifest->size());
  EXPECT_TRUE(events().empty());
}

TEST_F(ServePart, RequestsThatNameNothingServableAreLoggedOrIgnored) {
  struct Case {
    const char* what;
    std::uint32_t clip;
    std::uint32_t index;
    std::uint32_t xfer;
    std::string_view log;  // empty: nothing logged
  };
  const std::uint32_t folder = 0;  // the set's own folder comes first
  ASSERT_EQ(offer_->parts.at(folder), nullptr);
  const std::vector<Case> cases = {
      {"an unknown offer", clip_ + 1, 0, 600, kUnknownOffer},
      {"a folder's position", clip_, folder, 601, kUnknownPart},
      {"past the parts", clip_, 99, 602, kUnknownPart},
      {"transfer id 0", clip_, position("set/b.txt"), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sink for each case keeps a line logged by an earlier case from satisfying this one.
    log::CaptureSink cap;
    serve_part_request(serve_, c.clip, c.index, c.xfer);
    auto got = collect([](const auto&) { return false; }, 300ms);
    EXPECT_TRUE(got.empty());
    if (!c.log.empty()) {
      EXPECT_TRUE(cap.contains(log::Level::Info, kOffersLogTarget, c.log));
    } else {
      // The part asked for here does exist, so the zero id alone accounts for the silence.
      EXPECT_TRUE(cap.of_target(kOffersLogTarget).empty());
    }
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(ServePart, AFileRemovedAfterItWasOfferedIsAnsweredAndItsIdCanBeServedAgain) {
  const auto b = position("set/b.txt");
  // The offer keeps its entry and path after the file is gone, so the position stays valid and the
  // failure shows up in the send.
  stdfs::remove(root_ / "set" / "b.txt");
  {
    log::CaptureSink cap;
    serve_part_request(serve_, clip_, b, 700);
    auto got = collect([](const auto& g) { return !only<wire::ClipDone>(g).empty(); });
    auto done = only<wire::ClipDone>(got);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], (wire::ClipDone{clip_, false, "the other computer could not send the item"}));
    EXPECT_TRUE(cap.contains(log::Level::Info, kOffersLogTarget, kPartSendStopped,
                             {{"clip", std::to_string(clip_)}, {"index", std::to_string(b)}, {"xfer", "700"}}));
  }
  // Asking again while 700 is still in the set would be taken for a duplicate and dropped.
  ASSERT_TRUE(files::testing::wait_until([&] { return !serving(700); }));
  std::ofstream(root_ / "set" / "b.txt") << std::string(5000, 'b');
  serve_part_request(serve_, clip_, b, 700);
  auto got = one_send(700);
  EXPECT_EQ(file_ends(got), 2u) << "the same id is served again";
  EXPECT_TRUE(only<wire::ClipDone>(got).empty());
}

}  // namespace
}  // namespace kestrune::app::clipboard
