// Files from a play session through the command layer the page uses: the
// real file sender against a stand-in host that acknowledges on the
// session's data queue, a private home folder, the audit trail as a
// recorder, and the host folder requests.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <span>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/audit_watch/listeners.hpp"
#include "app/audit_watch/port.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/file_send/routes.hpp"
#include "app/i18n/tr.hpp"
#include "app/play/play_session.hpp"
#include "app/session_cmds/file_commands.hpp"
#include "app/session_cmds/session_commands.hpp"
#include "app/state/app_state.hpp"
#include "app/tests/support/dispatch.hpp"
#include "app/recording/recorder.hpp"
#include "app/viewer/session_lookup.hpp"
#include "common/base64.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/process.hpp"
#include "support/env.hpp"
#include "support/files_host.hpp"

namespace kestrune::app::session_cmds {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
namespace wire = core::service::wire;
using namespace std::chrono_literals;
using Msg = wire::DataMsg;

// Sends page commands as JSON through a dispatcher and compares the answer with what reached the
// far side. For transfers, start_session links a play session and a host coroutine by one data
// queue, and the host's findings are kept in a record guarded by a mutex. Audit entries arrive
// through a process-wide port that SetUp installs and TearDown clears. The recording tests instead
// replace the desktop's opener and session bus and read what these were asked to show. The id must
// stay equal to the "id":3 written in the JSON arguments.
constexpr std::uint64_t kFilesPlayId = 3;
constexpr auto kFilesAnswerLimit = 30s;

using testing::files_host;
using testing::FilesHostSeen;

// Each byte depends on its position: index 1 gives 131 and index 2 gives 262 & 0xff = 6. The
// product alone would repeat every 256 bytes; the i / 977 term shifts it, so lost or swapped
// blocks change the content.
Bytes files_pattern(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 977) & 0xff);
  return b;
}

// Writes the bytes as a JSON array: {1, 2} becomes [1,2] and no bytes become [].
std::string files_numbers(const Bytes& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
}

// Tests run on the calling thread while the host runs on the runtime, so their shared records are
// read under a lock.
class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::test_dir();
    home_ = root_ / "home";
    stdfs::create_directories(home_);
    env_vars_["HOME"] = home_.string();
    // Looks the name up in the map at each call, so a test can change the environment after SetUp,
    // as the one that removes HOME does.
    app_.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_vars_.find(std::string(name));
      if (it == env_vars_.end()) return std::nullopt;
      return it->second;
    };
    audit_watch::AuditPort port;
    port.record = [this](const shell::AppHandle&, audit_watch::AuditInput in) {
      // The recorder may be called from a runtime thread while the test takes the entries.
      std::scoped_lock lock(audit_mu_);
      audits_.push_back(in.detail.to_text());
    };
    audit_watch::set_port(std::move(port));
    // Comes after app_.env is set, because the commands are registered with this handle.
    register_session_commands(registry_, app_);
    dispatcher_.emplace(std::make_shared<const commands::Registry>(registry_), core::runtime::executor(rt_), &rt_);
  }
  // The order matters: closing the queue lets the host's loop end, the wait gives it time to do
  // so, and only then does the runtime stop. The port goes last because its recorder points into
  // this fixture.
  void TearDown() override {
    if (session_tx_) session_tx_.close();
    // The future is not valid in a test that never started a session.
    if (host_done_.valid()) (void)host_done_.wait_for(10s);
    rt_.shutdown();
    audit_watch::clear_port();
  }

  // A play session whose data queue the stand-in host drains.
  void start_session(bool goes_away = false) {
    // The host receives both ends: it drains the receiver and puts its acknowledgements back
    // through a copy of the sender, on the same queue as the file data.
    auto [tx, rx] = core::runtime::make_channel<Msg>(play::kDataQueueCapacity);
    session_tx_ = tx;
    auto session = std::make_shared<play::PlaySession>();
    session->data_queue = tx;
    state_->sessions->with([&](state::ViewerSessions& s) { s[kFilesPlayId] = std::move(session); });
    // The strand keeps the host's steps from overlapping on the runtime. `goes_away` makes it
    // leave after the announcement of a file.
    host_done_ = asio::co_spawn(asio::make_strand(core::runtime::executor(rt_)),
                                files_host(std::move(rx), tx, seen_, goes_away), asio::use_future);
  }

  testing::CommandReply call(const std::string& command, std::string args) {
    auto f = testing::dispatch_command(*dispatcher_, command, std::move(args), state_);
    if (f.wait_for(kFilesAnswerLimit) != std::future_status::ready) {
      // Records a failure and returns an empty reply, so the test goes on to its own checks
      // instead of blocking in get().
      ADD_FAILURE() << "no answer to " << command;
      return {};
    }
    return f.get();
  }

  // The file the host assembled from the last transfer.
  Bytes received() {
    std::scoped_lock lock(seen_->mu);
    Bytes out;
    for (const auto& [k, v] : seen_->chunks) out.insert(out.end(), v.begin(), v.end());
    return out;
  }
  // Needed before each case; otherwise chunks of an earlier transfer would be joined to those of
  // the next.
  void forget_received() {
    std::scoped_lock lock(seen_->mu);
    seen_->chunks.clear();
    seen_->begins.clear();
  }
  std::vector<std::string> take_audits() {
    std::scoped_lock lock(audit_mu_);
    // Leaves the list empty, so each check sees only the entries made since the last one.
    return std::exchange(audits_, {});
  }
  // Goes through the translation table as the command does, so the expected text does not depend
  // on the wording.
  std::string quoted_key(std::string_view key) { return core::json::Value(i18n::tr_owned(key)).to_text(); }

  core::runtime::Runtime rt_{2, 1};
  std::shared_ptr<state::AppState> state_ = state::AppState::create(testing::env_of({}));
  shell::AppHandle app_;
  std::map<std::string, std::string> env_vars_;
  commands::Registry registry_;
  std::optional<commands::Dispatcher> dispatcher_;
  core::runtime::Sender<Msg> session_tx_;
  std::future<void> host_done_;
  // Shared with the host coroutine, so the record lives as long as either side needs it.
  std::shared_ptr<FilesHostSeen> seen_ = std::make_shared<FilesHostSeen>();
  std::mutex audit_mu_;
  std::vector<std::string> audits_;
  stdfs::path root_, home_;
};

// The sizes run from 3 bytes to 5,242,880, and the audit must state the size after decoding: 3
// bytes are 4 characters in Base64, but the entry says 3.
TEST_F(FileCommands, PageBytesArriveWholeAsNumbersOrBase64AndAreAuditedWithTheirSize) {
  start_session();
  struct Case {
    std::size_t size;
    bool base64;
  };
  for (const Case c : {Case{3, false}, Case{3, true}, Case{5u << 20, true}, Case{70000, false}}) {
    SCOPED_TRACE(::testing::Message() << c.size << (c.base64 ? " as Base64" : " as numbers"));
    forget_received();
    const Bytes bytes = files_pattern(c.size);
    const std::string data = c.base64 ? core::json::Value(to_base64(bytes)).to_text() : files_numbers(bytes);
    // The name has a space and a letter outside ASCII, and must reach the host and the audit
    // unchanged.
    const auto answer = call("send_file", R"({"id":3,"name":"ä b.bin","data":)" + data + "}");
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(received(), bytes);
    {
      std::scoped_lock lock(seen_->mu);
      ASSERT_FALSE(seen_->begins.empty());
      EXPECT_EQ(seen_->begins.back().name, "ä b.bin");
    }
    EXPECT_EQ(take_audits(), std::vector<std::string>{R"({"name":"ä b.bin","size":)" + std::to_string(c.size) + "}"});
  }
}

// Separates two texts: an id without a session gives the session text, while a transfer that
// breaks off gives the file text. Neither leaves an audit entry, so an entry means that the file
// was delivered.
TEST_F(FileCommands, FailuresAnswerTheirTextAndAuditNothing) {
  // No session: nothing is sent.
  EXPECT_EQ(call("send_file", R"({"id":9,"name":"a","data":[1]})").json, quoted_key(viewer::kSessionKey));
  EXPECT_EQ(call("send_file_path", R"({"id":9,"path":"a"})").json, quoted_key(viewer::kSessionKey));
  EXPECT_EQ(call("fs_list", R"({"id":9,"path":"/"})").json, quoted_key(viewer::kSessionKey));
  EXPECT_EQ(call("fs_get", R"({"id":9,"path":"/a"})").json, quoted_key(viewer::kSessionKey));
  // A receiver that goes away after the announcement.
  start_session(true);
  // The Base64 alphabet has no character that JSON must escape, so the data can be placed between
  // plain quotes.
  const auto gone = call("send_file", R"({"id":3,"name":"a","data":")" + to_base64(files_pattern(50000)) + "\"}");
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.json, quoted_key(kFileKey));
  EXPECT_TRUE(take_audits().empty());
}

// "AP8H" would be the valid bytes 00 FF 07. The variants break it with a foreign character, a
// missing last character without padding, a space inside, and padding after a complete group.
TEST_F(FileCommands, BadBase64IsTheFileError) {
  start_session();
  for (std::string data : {"AP*H", "AP8", "A P8H", "AP8H===="}) {
    SCOPED_TRACE(data);
    const auto answer = call("send_file", R"({"id":3,"name":"a","data":")" + data + "\"}");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, quoted_key(kFileKey));
  }
  std::scoped_lock lock(seen_->mu);
  // Not even an announcement was made, so the data is decoded before anything goes to the host.
  EXPECT_TRUE(seen_->begins.empty());
  EXPECT_TRUE(audits_.empty());
}

// Both kinds of slash separate folders, and a path is judged by where it ends up.
// "..\home\me\a.txt" leaves the home folder and comes back, so it is accepted; "../outside.txt" is
// refused although that file exists.
TEST_F(FileCommands, PagePathsStayInsideTheHomeFolder) {
  start_session();
  const Bytes inside = files_pattern(5000);
  testing::put(home_ / "docs" / "a.txt", std::string(inside.begin(), inside.end()));
  testing::put(home_ / "a.txt", "top");
  testing::put(home_ / "me" / "a.txt", "me");
  testing::put(root_ / "outside.txt", "secret");
  // One link leads out of the home folder and is refused; the other stays within it and is sent.
  // The accepted link is audited under its own name and not that of its target.
  stdfs::create_symlink(root_ / "outside.txt", home_ / "out-link.txt");
  stdfs::create_symlink(home_ / "docs" / "a.txt", home_ / "in-link.txt");
  struct Case {
    std::string path;
    std::optional<std::string> content;  // none: refused
    std::string audit_name;
  };
  // "sub/../a.txt" works although there is no "sub" folder. Drive letters, network shares,
  // folders, missing files and the empty path all end in the same file error, so the page cannot
  // tell from the answer whether a refused path exists.
  const std::vector<Case> cases = {
      {"docs/a.txt", std::string(inside.begin(), inside.end()), "a.txt"},
      {"docs\\a.txt", std::string(inside.begin(), inside.end()), "a.txt"},
      {"sub/../a.txt", "top", "a.txt"},
      {"..\\home\\me\\a.txt", "me", "a.txt"},
      {"in-link.txt", std::string(inside.begin(), inside.end()), "in-link.txt"},
      {"/etc/passwd", std::nullopt, ""},
      {"\\etc\\passwd", std::nullopt, ""},
      {"\\\\server\\share\\a.txt", std::nullopt, ""},
      {"..\\..\\etc\\passwd", std::nullopt, ""},
      {"../x", std::nullopt, ""},
      {"../outside.txt", std::nullopt, ""},
      {"C:x", std::nullopt, ""},
      {"C:\\a.txt", std::nullopt, ""},
      {"out-link.txt", std::nullopt, ""},
      {"docs", std::nullopt, ""},
      {"docs/missing.txt", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    forget_received();
    const auto answer = call("send_file_path", R"({"id":3,"path":)" + core::json::Value(c.path).to_text() + "}");
    if (c.content) {
      EXPECT_TRUE(answer.ok) << answer.json;
      const Bytes got = received();
      EXPECT_EQ(std::string(got.begin(), got.end()), *c.content);
      // A file sent by path is audited by name alone, without the size that page data gets.
      EXPECT_EQ(take_audits(), std::vector<std::string>{R"({"name":")" + c.audit_name + "\"}"});
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.json, quoted_key(kFileKey));
      EXPECT_TRUE(take_audits().empty());
      std::scoped_lock lock(seen_->mu);
      EXPECT_TRUE(seen_->begins.empty());
    }
  }
  // Without a home folder nothing is sent.
  env_vars_.clear();
  const auto no_home = call("send_file_path", R"({"id":3,"path":"docs/a.txt"})");
  EXPECT_EQ(no_home.json, quoted_key(kFileKey));
}

// Folder requests name places on the host, so the rules for local paths do not apply: "C:\Users"
// and "../a b.txt", both refused or out of bounds for a local file, are passed on unchanged.
TEST_F(FileCommands, FolderRequestsGoToTheHostAsGivenAndAnswerAtOnce) {
  start_session();
  EXPECT_EQ(call("fs_list", R"({"id":3,"path":"C:\\Users"})").json, "null");
  EXPECT_EQ(call("fs_get", R"({"id":3,"path":"../a b.txt"})").json, "null");
  // Closing the queue and waiting for the host guarantees that both requests have been recorded
  // before they are compared.
  session_tx_.close();
  ASSERT_EQ(host_done_.wait_for(10s), std::future_status::ready);
  {
    std::scoped_lock lock(seen_->mu);
    EXPECT_EQ(seen_->requests, (std::vector<std::string>{"list C:\\Users", "get ../a b.txt"}));
  }
  // The hold task has ended: the queue is closed.
  EXPECT_EQ(call("fs_list", R"({"id":3,"path":"/"})").json, core::json::Value(kCannotList).to_text());
  EXPECT_EQ(call("fs_get", R"({"id":3,"path":"/a"})").json, core::json::Value(kCannotGet).to_text());
}

// Waits for a file that a child writes whole (through a rename).
std::optional<std::string> reveal_wait_file(const stdfs::path& p, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Existence is enough to start reading, because the rename makes the finished content appear
    // in one step.
    if (stdfs::exists(p)) return testing::slurp(p);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// A file:// address with every byte but the unreserved ones and "/" encoded.
std::string reveal_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Read as unsigned, since a negative char is not a valid argument for isalnum and would give a
  // wrong table index below.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: the byte C3 gives kHex[12] and kHex[3], so "ü" (C3 BC) becomes %C3%BC and
      // a space becomes %20.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A private session bus, a small file manager service on it, and xdg-open
// replaced by a script that writes its arguments, one a line.
class RecordingReveal : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::test_dir();
    opened_ = root_ / "opened.txt";
    shown_ = root_ / "shown.txt";
    env_vars_["HOME"] = (root_ / "home").string();
    app_.env = testing::env_of(env_vars_);
    folder_ = recording::recordings_dir(app_.env);
    const auto bin = root_ / "bin";
    stdfs::create_directories(bin);
    // Writes to a temporary name and then renames it, so a waiting test never reads half of the
    // arguments.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << opened_.string()
                                    << ".tmp'\nmv '" << opened_.string() << ".tmp' '" << opened_.string() << "'\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // The folder with the script goes in front of the old PATH, so its xdg-open is found before an
    // installed one. The old value is kept because the environment belongs to the whole process.
    const char* p = std::getenv("PATH");
    path_before_ = p ? p : "";
    ::setenv("PATH", (bin.string() + ":" + path_before_).c_str(), 1);
    // Kept as an optional, so TearDown can tell a variable that was not set from one that was set
    // and must be restored.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus) bus_before_ = bus;
  }
  // The service is stopped before the bus it is connected to, and the process environment is then
  // put back for later tests.
  void TearDown() override {
    stop(service_);
    stop(bus_);
    ::setenv("PATH", path_before_.c_str(), 1);
    if (bus_before_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_before_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  static void stop(std::optional<platform::ChildRecord>& child) {
    // An empty record is left alone, and the reset below makes a second stop harmless; one test
    // stops the service itself before TearDown does.
    if (!child) return;
    (void)child->process->kill();
    (void)child->process->wait();
    child.reset();
  }

  // False (the test skips) where no bus can be started here.
  bool start_bus_and_service() {
    platform::SpawnSpec daemon;
    daemon.program = "dbus-daemon";
    // Without forking, the spawned process is the daemon itself, so killing it ends the bus. The
    // address is printed to descriptor 1, which is the pipe read below.
    daemon.args = {"--session", "--nofork", "--nopidfile", "--print-address=1"};
    daemon.input = platform::Stdio::Null;
    daemon.output = platform::Stdio::Pipe;
    auto started = platform::os_child_processes().spawn(daemon);
    if (!started) return false;
    bus_ = std::move(started).value();
    std::string address;
    std::array<std::uint8_t, 512> buf{};
    // A read may return only a part of the line, so the pieces are joined until the newline
    // arrives. Zero bytes mean that the daemon ended without giving an address.
    while (address.find('\n') == std::string::npos) {
      auto n = platform::read_some(bus_->output, std::span<std::uint8_t>(buf));
      if (!n || *n == 0) return false;
      address.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    address.resize(address.find('\n'));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The service creates its ready file only after it has taken the bus name and registered its
    // object, so once that file exists a call can reach it. It must start after the bus address is
    // set, because it connects to the session bus.
    const auto script = root_ / "file_manager.py";
    std::ofstream(script) << R"(import os, sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
seen, ready = sys.argv[1], sys.argv[2]
class FileManager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        with open(seen + ".tmp", "w") as f:
            f.write("\n".join(uris))
        os.rename(seen + ".tmp", seen)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.FileManager1", bus)
FileManager(bus, "/org/freedesktop/FileManager1")
open(ready, "w").close()
GLib.MainLoop().run()
)";
    platform::SpawnSpec service;
    service.program = "/usr/bin/python3";
    service.args = {script.string(), shown_.string(), (root_ / "ready").string()};
    service.input = platform::Stdio::Null;
    auto svc = platform::os_child_processes().spawn(service);
    if (!svc) return false;
    service_ = std::move(svc).value();
    return reveal_wait_file(root_ / "ready").has_value();
  }

  // Removes the file after reading it, so a later wait or existence check can only see a new
  // request.
  std::optional<std::string> take(const stdfs::path& p) {
    auto got = reveal_wait_file(p);
    std::error_code ec;
    stdfs::remove(p, ec);
    return got;
  }

  stdfs::path root_, folder_;
  stdfs::path opened_, shown_;
  std::map<std::string, std::string> env_vars_;
  shell::AppHandle app_;
  std::string path_before_;
  std::optional<std::string> bus_before_;
  std::optional<platform::ChildRecord> bus_, service_;
};

// Two refused paths would lead back into the recordings folder once their ".." was resolved; they
// are refused nevertheless, as is a file in a subfolder. None of the refusals may start the
// opener.
TEST_F(RecordingReveal, OnlyTheRecordingsFolderAndItsFilesAreShown) {
  testing::put(folder_ / "sub" / "x.mp4", "x");
  testing::put(root_ / "elsewhere.mp4", "x");
  const std::vector<stdfs::path> refused = {
      root_ / "elsewhere.mp4", folder_ / "sub" / "x.mp4", folder_ / "sub" / ".." / "x.mp4",
      folder_.parent_path() / "Other" / ".." / folder_.filename() / "x.mp4", folder_.parent_path()};
  for (const auto& p : refused) {
    SCOPED_TRACE(p.string());
    auto answer = recording_reveal(app_, p);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kNotARecording);
  }
  EXPECT_FALSE(stdfs::exists(opened_));
  // The folder itself, and a recording that is gone: the folder opens, made when missing.
  stdfs::remove_all(folder_);
  for (const auto& p : {folder_, folder_ / "gone.mp4"}) {
    SCOPED_TRACE(p.string());
    EXPECT_TRUE(recording_reveal(app_, p));
    // Exactly one line, so the opener was given the folder as its only argument.
    EXPECT_EQ(take(opened_), folder_.string() + "\n");
    EXPECT_TRUE(stdfs::is_directory(folder_));
  }
}

TEST_F(RecordingReveal, ARecordingIsSelectedByTheFileManagerElseItsFolderOpens) {
  if (!start_bus_and_service()) GTEST_SKIP() << "no private session bus or python3-dbus here";
  // The spaces and the "ü" make the address sent to the file manager differ from the plain path,
  // so a missing encoding would show.
  const auto file = folder_ / "Kestrune ü 2026-01-02 10-00-00.mp4";
  testing::put(file, "mp4");
  EXPECT_TRUE(recording_reveal(app_, file));
  EXPECT_EQ(take(shown_), reveal_uri(file.string()));
  // Selecting the file must replace opening the folder, not come in addition to it.
  EXPECT_FALSE(stdfs::exists(opened_));
  // Nobody owns the name any more: the folder through the opener.
  stop(service_);
  EXPECT_TRUE(recording_reveal(app_, file));
  EXPECT_EQ(take(opened_), folder_.string() + "\n");
  EXPECT_FALSE(stdfs::exists(shown_));
}

}  // namespace
}  // namespace kestrune::app::session_cmds
