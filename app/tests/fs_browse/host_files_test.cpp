// The host's answers to a viewer's file messages, over a session queue the
// test reads: listings with their fs-access events, denied paths, refused
// fetches, the gate of view-only and files-off sessions.

#include "app/fs_browse/host_files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/host/sensitive_paths.hpp"
#include "app/tests/support/env.hpp"
#include "app/tests/viewer/sim_app.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::app::fs_browse {
namespace host_files_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Rig {
  explicit Rig(bool view_only = false, bool no_files = false) {
    base = fs::canonical(testing::test_dir());
    home = base / "home";
    fs::create_directories(home / "Documents");
    fs::create_directories(home / ".ssh");
    fs::create_directories(home / "many");
    std::ofstream(home / ".ssh" / "id_ed25519") << "secret";
    std::ofstream(home / "Documents" / "a.txt") << "hello";
    for (int i = 0; i < 600; ++i) std::ofstream(home / "many" / ("f" + std::to_string(i))) << "";
    if (const char* v = getenv("HOME")) old_home = v;
    setenv("HOME", home.c_str(), 1);

    app = sim.handle();
    registry->insert(7, host::new_registry_entry("Desk", 0, view_only, no_files));
    auto [tx, r] = core::runtime::make_channel<wire::DataMsg>(256);
    rx = std::move(r);
    std::vector<std::string> paths = {".ssh"};
    auto list = std::make_shared<const host::SensitiveList>(host::SensitiveList::from_paths(paths));
    ctx = FilesContext{registry, 7, host::file_guard(app, "Desk", tx, list, 7)};
  }
  ~Rig() {
    if (old_home) {
      setenv("HOME", old_home->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  // The next message within a generous bound, or none.
  std::optional<wire::DataMsg> next(std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto m = rx.try_receive()) return m;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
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
  FilesContext ctx;
};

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
  for (const char* path : {"Documents", ".ssh/id_ed25519", "missing/x.bin"}) {
    SCOPED_TRACE(path);
    on_host_data(rig.ctx, wire::DataMsg{wire::FsGet{path}});
    auto begin = rig.next();
    ASSERT_TRUE(begin && std::holds_alternative<wire::FileBegin>(*begin));
    const auto& b = std::get<wire::FileBegin>(*begin);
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
  for (auto [view_only, no_files] : {std::pair{true, false}, std::pair{false, true}}) {
    Rig rig(view_only, no_files);
    on_host_data(rig.ctx, wire::DataMsg{wire::FsList{""}});
    on_host_data(rig.ctx, wire::DataMsg{wire::FsGet{"Documents/a.txt"}});
    on_host_data(rig.ctx, wire::DataMsg{wire::FileResend{77, {0}}});
    on_host_data(rig.ctx, wire::DataMsg{wire::FileAck{77, 1, 0, {}}});
    // A session that may use files answers its listing well within this.
    EXPECT_FALSE(rig.next(1500ms)) << "no answer";
    EXPECT_TRUE(rig.sim.events().empty()) << "no event";
  }
}

}  // namespace host_files_test
}  // namespace kestrune::app::fs_browse
