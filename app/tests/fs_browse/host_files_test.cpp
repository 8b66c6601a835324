// The host's answers to a viewer's file messages, over a session queue the
// test reads: listings with their fs-access events, denied paths, refused
// fetches, the gate of view-only and files-off sessions; and a large fetch
// over a real session between two nodes on 127.0.0.1.

#include "app/fs_browse/host_files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/file_send/pacer.hpp"
#include "app/file_send/routes.hpp"
#include "app/host/sensitive_paths.hpp"
#include "app/tests/support/env.hpp"
#include "app/tests/viewer/sim_app.hpp"
#include "file_send/two_node_support.hpp"
#include "files/inbound_support.hpp"
#include "kestrune-core/json/value.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::fs_browse {
namespace host_files_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The host's end of one session without a network: a test hands messages to on_host_data with ctx,
// and the answers arrive in rx. The session id 7 and the peer name "Desk" are fixed here and must
// match what access() builds.
struct Rig {
  explicit Rig(bool view_only = false, bool no_files = false) {
    base = fs::canonical(testing::test_dir());
    home = base / "home";
    fs::create_directories(home / "Documents");
    fs::create_directories(home / ".ssh");
    fs::create_directories(home / "many");
    std::ofstream(home / ".ssh" / "id_ed25519") << "secret";
    std::ofstream(home / "Documents" / "a.txt") << "hello";
    // One hundred more than the 500 entries an answer may hold, so that the listing has to end in
    // a note.
    for (int i = 0; i < 600; ++i) std::ofstream(home / "many" / ("f" + std::to_string(i))) << "";
    if (const char* v = getenv("HOME")) old_home = v;
    setenv("HOME", home.c_str(), 1);

    app = sim.handle();
    // The session's rights are looked up under this id for each message, so a test can change them
    // by inserting another entry under 7.
    registry->insert(7, host::new_registry_entry("Desk", 0, view_only, no_files));
    auto [tx, r] = core::runtime::make_channel<wire::DataMsg>(256);
    rx = std::move(r);
    std::vector<std::string> paths = {".ssh"};
    auto list = std::make_shared<const host::SensitiveList>(host::SensitiveList::from_paths(paths));
    ctx = FilesContext{registry, 7, host::file_guard(app, "Desk", tx, list, 7)};
  }
  // Runs also when a failed ASSERT leaves the test early, so HOME does not stay pointed at the
  // scratch folder for later tests.
  ~Rig() {
    if (old_home) {
      setenv("HOME", old_home->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  // The next message within a generous bound, or none.
  std::optional<wire::DataMsg> next(std::chrono::milliseconds limit = 20s) {
    // Polls every 5 ms against the steady clock, which a change of the system time does not
    // disturb. An empty result means that the limit passed.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto m = rx.try_receive()) return m;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  // Takes whichever message comes next, so the queue must be empty before the call. A message of
  // another type is consumed and reported as no answer.
  std::optional<wire::FsEntries> list(const std::string& path) {
    on_host_data(ctx, wire::DataMsg{wire::FsList{path}});
    auto m = next();
    if (!m || !std::holds_alternative<wire::FsEntries>(*m)) return std::nullopt;
    return std::get<wire::FsEntries>(*m);
  }

  fs::path base, home;
  std::optional<std::string> old_home;
  testing::SimApp sim{{"fs-access"}};
  shell::AppHandle app;
  std::shared_ptr<host::SessionRegistry> registry = std::make_shared<host::SessionRegistry>();
  core::runtime::Receiver<wire::DataMsg> rx;
  // Declared last and therefore destroyed first, before the registry, the app handle and the
  // simulated app it was built from.
  FilesContext ctx;
};

// Builds the expected event payload as text. The path must be the one the viewer asked for,
// unresolved.
std::string access(std::string_view kind, std::string_view path) {
  auto v = core::json::Value::object();
  v.set("sid", core::json::Value(std::uint64_t{7}));
  v.set("peer", core::json::Value("Desk"));
  v.set("kind", core::json::Value(std::string(kind)));
  v.set("path", core::json::Value(std::string(path)));
  return v.to_text();
}

TEST(HostFiles, ListingsAndDeniedPathsWithTheirEvents) {
  Rig rig;
  struct Case {
    const char* path;
    const char* kind;
    bool empty;
  };
  // The viewer gets the same empty answer for a denied path, a path outside HOME and a plain file.
  // Only the event tells them apart: "denied" is kept for the sensitive list, the others count as
  // "list".
  const Case cases[] = {
      {"", "list", false},        {".ssh", "denied", true},         {".SSH", "denied", true},
      {"Documents/../.ssh", "denied", true}, {"../etc", "list", true}, {"/etc", "list", true},
      {"Documents/a.txt", "list", true},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = rig.list(c.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->entries.empty(), c.empty);
    for (const auto& e : got->entries) EXPECT_NE(e.name, ".ssh");
    // Events pile up over the life of the rig, so the n-th request waits for n of them; only then
    // is the last one sure to belong to this request.
    ASSERT_TRUE(rig.sim.wait_for(++n));
    EXPECT_EQ(rig.sim.events().back(), std::make_pair(std::string("fs-access"), access(c.kind, c.path)));
  }
}

TEST(HostFiles, AFolderOfSixHundredGivesFiveHundredAndTheNote) {
  Rig rig;
  auto got = rig.list("many");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->entries.size(), 501u);
  EXPECT_EQ(got->entries.back(), (FsEntry{"\xE2\x80\xA6 100 daha", false, 0, true}));
}

TEST(HostFiles, FetchingAFolderOrADeniedFileGivesTheEmptyPair) {
  Rig rig;
  // Three reasons for having nothing to send: a folder, a file below a denied folder, and a path
  // that does not exist.
  for (const char* path : {"Documents", ".ssh/id_ed25519", "missing/x.bin"}) {
    SCOPED_TRACE(path);
    on_host_data(rig.ctx, wire::DataMsg{wire::FsGet{path}});
    auto begin = rig.next();
    ASSERT_TRUE(begin && std::holds_alternative<wire::FileBegin>(*begin));
    const auto& b = std::get<wire::FileBegin>(*begin);
    // A refused fetch still looks like a transfer, with an id other than zero, size 0 and one
    // chunk announced. The end follows at once under the same id, so the viewer can close the
    // request without a separate error message.
    EXPECT_NE(b.id, 0u);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.chunks, 1u);
    EXPECT_EQ(b.name, fs::path(path).filename().string());
    auto end = rig.next();
    ASSERT_TRUE(end && std::holds_alternative<wire::FileEnd>(*end));
    EXPECT_EQ(std::get<wire::FileEnd>(*end).id, b.id);
  }
  ASSERT_TRUE(rig.sim.wait_for(3));
  const auto events = rig.sim.events();
  EXPECT_EQ(events[0].second, access("get", "Documents"));
  // Only the denied file is reported as such; the folder and the missing file are ordinary "get"
  // events.
  EXPECT_EQ(events[1].second, access("denied", ".ssh/id_ed25519"));
  EXPECT_EQ(events[2].second, access("get", "missing/x.bin"));
}

TEST(HostFiles, FetchingAFileStartsItsTransfer) {
  Rig rig;
  on_host_data(rig.ctx, wire::DataMsg{wire::FsGet{"Documents/a.txt"}});
  auto begin = rig.next();
  ASSERT_TRUE(begin && std::holds_alternative<wire::FileBegin>(*begin));
  const auto& b = std::get<wire::FileBegin>(*begin);
  EXPECT_EQ(b.name, "a.txt");
  EXPECT_EQ(b.size, 5u);
}

TEST(HostFiles, SessionsWithoutTheFilesRightGetNothing) {
  // Each flag alone must be enough to close the gate, so the two are never set together.
  for (auto [view_only, no_files] : {std::pair{true, false}, std::pair{false, true}}) {
    SCOPED_TRACE(view_only ? "view-only" : "files off");
    Rig rig(view_only, no_files);
    // A transfer of this session that an acknowledgement or a resend request would reach.
    constexpr std::uint32_t kId = 77;
    // The source is tied to this session's own outbound queue, so a resend request that got
    // through would put a chunk into rx.
    file_send::remember_source(kId, std::make_shared<const Bytes>(Bytes{'h', 'i'}), file_send::kFastChunkBytes, 1, true,
                               rig.ctx.guard.outbound);
    auto acks = core::runtime::make_unbounded_channel<file_send::AckReport>();
    ASSERT_TRUE(file_send::register_ack_route(kId, std::move(acks.first), rig.ctx.guard.outbound));
    // Four kinds of message, each of which would leave a trace if let through: a listing, a
    // transfer, a resent chunk, and a report in acks.
    on_host_data(rig.ctx, wire::DataMsg{wire::FsList{""}});
    on_host_data(rig.ctx, wire::DataMsg{wire::FsGet{"Documents/a.txt"}});
    on_host_data(rig.ctx, wire::DataMsg{wire::FileResend{kId, {0}}});
    on_host_data(rig.ctx, wire::DataMsg{wire::FileAck{kId, 1, 0, {}}});
    // An acknowledgement let through would be on its route by now.
    EXPECT_FALSE(acks.second.try_receive()) << "the acknowledgement is dropped";
    // The route is kept outside the rig, and the second pass registers the same id again.
    file_send::unregister_ack_route(kId);
    // The same session given the right: its next listing is the first thing
    // that comes back, and the only event.
    rig.registry->insert(7, host::new_registry_entry("Desk", 0, false, false));
    on_host_data(rig.ctx, wire::DataMsg{wire::FsList{"Documents"}});
    // The queue keeps its order, so an answer to one of the four earlier messages would come out
    // here in place of the marker's listing.
    auto first = rig.next();
    ASSERT_TRUE(first && std::holds_alternative<wire::FsEntries>(*first));
    EXPECT_EQ(std::get<wire::FsEntries>(*first).path, "Documents");
    EXPECT_FALSE(rig.rx.try_receive()) << "nothing beside the marker's answer (no resent chunk either)";
    ASSERT_TRUE(rig.sim.wait_for(1));
    const auto events = rig.sim.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, access("list", "Documents"));
  }
}

// The viewer asks for a file of 50 MB over a real session; the host's handler
// (the gate, the fetch, and the route for the viewer's acknowledgements and
// resend requests) answers on the other end, and the file is finished whole.
TEST(HostFilesTwoNodes, AFiftyMegabyteFetchArrivesBitIdentical) {
  Rig rig;
  constexpr std::size_t kSize = 50u << 20;
  std::string bytes(kSize, '\0');
  // With i * 131 alone the bytes would repeat every 256, and neighbouring blocks would look alike.
  // Adding i / 977 shifts the pattern by one more every 977 bytes, so a misplaced block shows.
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  std::ofstream(rig.home / "Documents" / "big.bin", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(kSize));

  core::runtime::Runtime rt{4, 1};
  auto pair = file_send::two_nodes::NodePair::open(rt);
  ASSERT_TRUE(pair) << "two nodes on 127.0.0.1";
  files::testing::ReceiveHome receive(rig.base / "receive");
  const auto dest = rig.base / "received";
  fs::create_directories(dest);
  auto table = receive.table();
  table.clock = &platform::system_clock();
  // Filled before the viewer's first message; the handler runs on the pair's reader.
  auto ctx = std::make_shared<FilesContext>();
  // The handler needs a context before the session starts, but the context needs the sender that
  // start returns. The shared object resolves this: it is captured empty and filled below, before
  // the viewer sends anything.
  auto started = pair->start({}, {}, std::move(table), dest, [ctx](wire::DataMsg m) { on_host_data(*ctx, std::move(m)); });
  host::OutboundSender tx = std::move(started.first);
  const auto seen = started.second;
  *ctx = FilesContext{rig.registry, 7, host::file_guard(rig.app, "Desk", tx, rig.ctx.guard.sensitive, 7)};

  // The only message the test itself sends. All that follows, from the begin to the
  // acknowledgements, comes from the two ends.
  boost::asio::co_spawn(core::runtime::executor(rt),
                        file_send::two_nodes::send_on(pair->receiving(), wire::DataMsg{wire::FsGet{"Documents/big.bin"}}),
                        boost::asio::detached);
  std::optional<fs::path> got;
  // Generous: the sanitizer builds move the file several times slower.
  EXPECT_TRUE(files::testing::wait_until(
      [&] {
        // The pair's threads write these records, hence the lock. A transfer reported as not
        // finished ends the wait too, so a failure does not use up the whole limit.
        std::scoped_lock lock(seen->mu);
        if (!seen->finished.empty()) got = seen->finished.begin()->second;
        return got.has_value() || !seen->not_finished.empty();
      },
      std::chrono::seconds(240)));
  {
    std::scoped_lock lock(seen->mu);
    // Exactly one begin: the file came in a single transfer and was not started over.
    ASSERT_EQ(seen->begins.size(), 1u);
    EXPECT_EQ(seen->begins[0].name, "big.bin");
    EXPECT_EQ(seen->begins[0].size, kSize);
    EXPECT_TRUE(seen->not_finished.empty());
  }
  ASSERT_TRUE(got) << "the fetched file on disk";
  EXPECT_EQ(got->filename(), "big.bin");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 50 MB strings on a mismatch.
  EXPECT_TRUE(testing::slurp(*got) == bytes) << "the fetched file equals the host's";
  ASSERT_TRUE(rig.sim.wait_for(1));
  EXPECT_EQ(rig.sim.events()[0].second, access("get", "Documents/big.bin"));

  // The runtime stops first, so that no handler is using the context when it is cleared. The
  // context and tx both hold the outbound sender and are emptied before the pair goes; only then
  // can the counters come to rest.
  rt.shutdown();
  *ctx = FilesContext{};
  tx = host::OutboundSender();
  pair.reset();
  EXPECT_TRUE(files::testing::wait_until(files::testing::counters_at_rest));
}

}  // namespace host_files_test
}  // namespace kestrune::app::fs_browse
