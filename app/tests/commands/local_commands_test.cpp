// The small commands of the device list and the settings page: the LAN
// devices, this machine's encoder families and sound sources, a peer's pins
// forgotten, the local address, and the log folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/commands/lan_commands.hpp"
#include "app/commands/local_commands.hpp"
#include "app/commands/media_lists.hpp"
#include "app/host/online_hooks.hpp"
#include "app/process/encoder_listing.hpp"
#include "app/process/tool_path.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "common/testing/pulse_server.hpp"
#include "common/testing/thread_netns.hpp"
#include "kestrune-core/known_peers/known_peers.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/sim/open_address.hpp"
#include "support/env.hpp"
#include "app/tests/support/dispatch.hpp"

namespace kestrune::app {
namespace {

using core::discovery::LanPeer;
using namespace std::chrono_literals;

using LocalAnswer = app::testing::CommandReply;

// A dispatcher over the commands of this file, with a private home.
class LocalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    home = testing::test_dir();
    app.env = testing::env_of({{"KESTRUNE_HOME", home.string()}});
    app.states = &states;
    st = state::AppState::create(app.env);
    // Handing the state to the manager that app points to lets commands given only the app handle
    // reach the same state as the test.
    states.manage(st);
    // Registration takes the app handle, so this comes after its environment and states are set. A
    // test that changes the environment later has to build the dispatcher again.
    make_dispatcher();
  }
  // Stops the runtime while the state, the app handle and the dispatcher still exist, since
  // commands running on it use them.
  void TearDown() override { runtime.shutdown(); }

  void make_dispatcher() {
    auto registry = std::make_shared<commands::Registry>();
    commands::register_lan_commands(*registry);
    commands::register_local_commands(*registry, app);
    commands::register_media_list_commands(*registry);
    dispatcher.emplace(registry, core::runtime::executor(runtime), &runtime);
  }

  LocalAnswer call(const std::string& command, const std::string& args = "{}",
                   std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto reply = app::testing::dispatch_command(*dispatcher, command, args, st, std::make_shared<commands::Application>());
    // A command that gives no answer within the limit turns into a failed reply with a
    // recognisable text, so a hang shows up as a failed check and does not block the run.
    return app::testing::reply_within(reply, limit).value_or(LocalAnswer{false, "unanswered"});
  }

  std::filesystem::path home;
  state::StateManager states;
  shell::AppHandle app;
  std::shared_ptr<state::AppState> st;
  core::runtime::Runtime runtime{2, 2};
  std::optional<commands::Dispatcher> dispatcher;
};

// Fills the whole key with one byte, so two peers have the same key exactly when their numbers are
// equal.
proto::PublicKey lan_cmd_key(std::uint8_t b) {
  proto::PublicKey k{};
  k.fill(b);
  return k;
}

LanPeer lan_cmd_peer(std::string name, std::uint8_t key, std::optional<std::uint32_t> id, int seen_s,
                     std::uint8_t last_octet = 2) {
  LanPeer p;
  p.name = std::move(name);
  p.platform = "linux";
  p.id = id;
  // Times count from 1000 s, which is also where the test beacon's clock starts, so a peer with
  // seen_s 0 was heard at that clock's first moment.
  p.seen = platform::MonoTime(std::chrono::seconds(1000 + seen_s));
  // The last octet has no part in choosing or ordering entries; it shows which of two entries with
  // one key was kept.
  p.addr = platform::SocketAddress::v4({10, 0, 0, last_octet}, 21116);
  p.pubkey = lan_cmd_key(key);
  return p;
}

TEST(LanDeviceEntries, OwnKeyDroppedNewestPerKeyIdFormsAndLowerCaseOrder) {
  const std::vector<LanPeer> peers{
      lan_cmd_peer("beta", 1, 123045006, 5),
      lan_cmd_peer("Alpha", 2, std::nullopt, 5),
      lan_cmd_peer("alpha2", 3, 12345, 5),
      lan_cmd_peer("us", 9, 987654321, 9),
      // Two entries of one key: the later one is kept, wherever it stands.
      lan_cmd_peer("old name", 4, std::nullopt, 1, 40),
      lan_cmd_peer("É", 4, std::nullopt, 7, 41),
      lan_cmd_peer("e", 5, std::nullopt, 3),
      // Equal times: the first met stays.
      lan_cmd_peer("twin", 6, std::nullopt, 2, 60),
      lan_cmd_peer("twin", 6, std::nullopt, 2, 61),
  };
  // Key 9 stands for this machine, so "us" is left out although it is the most recently seen.
  const auto entries = commands::lan_device_entries(peers, lan_cmd_key(9));
  // Nine digits are grouped in threes with inner zeros kept, so 123045006 reads "123 045 006",
  // while the five digits of 12345 stay ungrouped. For key 4 the entry seen at 7 beats the one at
  // 1, hence address .41; for key 6 both were seen at 2 and the first, .60, stays. "É" sorts after
  // "twin" and not next to "e", because accents are not folded.
  EXPECT_EQ(entries.to_text(),
            R"([{"id":"","has_id":false,"name":"Alpha","addr":"10.0.0.2:21116","platform":"linux"},)"
            R"({"id":"12345","has_id":true,"name":"alpha2","addr":"10.0.0.2:21116","platform":"linux"},)"
            R"({"id":"123 045 006","has_id":true,"name":"beta","addr":"10.0.0.2:21116","platform":"linux"},)"
            R"({"id":"","has_id":false,"name":"e","addr":"10.0.0.2:21116","platform":"linux"},)"
            R"({"id":"","has_id":false,"name":"twin","addr":"10.0.0.60:21116","platform":"linux"},)"
            R"({"id":"","has_id":false,"name":"É","addr":"10.0.0.41:21116","platform":"linux"}])");
  // Without a node there is no own key to drop.
  EXPECT_NE(commands::lan_device_entries(peers, std::nullopt).to_text().find("\"us\""), std::string::npos);
}

// The discovery table behind the beacon interface, on a clock the test moves.
class LanCmdTableBeacon final : public host::LanBeacon {
 public:
  LanCmdTableBeacon() : table_(proto::Announce{}, 7) {}
  core::runtime::Task<> update_announce(std::optional<std::uint32_t>) override { co_return; }
  // Passes the clock at the time of the call, so moving now between two lookups is enough to make
  // entries expire.
  core::runtime::Task<std::vector<LanPeer>> lookup() override { co_return table_.lookup(now); }
  void hear(LanPeer peer, std::uint64_t nonce) { table_.insert(nonce, std::move(peer), now); }
  platform::MonoTime now{std::chrono::seconds(1000)};

 private:
  core::discovery::LanTable table_;
};

TEST_F(LocalCommands, LanDevicesAnswersNothingOfflineAndForgetsAPeerUnheardForEightSeconds) {
  // No beacon has been set yet, which gives an empty list and not an error.
  EXPECT_EQ(call("lan_devices").json, "[]");
  auto beacon = std::make_shared<LanCmdTableBeacon>();
  beacon->hear(lan_cmd_peer("desk", 1, 123456789, 0), 11);
  beacon->hear(lan_cmd_peer("attic", 2, std::nullopt, 0), 12);
  // The beacon is put in place after the dispatcher was built and a first call was answered, so
  // the command has to look it up on each call.
  st->discovery->set(beacon);
  EXPECT_EQ(call("lan_devices").json,
            R"([{"id":"","has_id":false,"name":"attic","addr":"10.0.0.2:21116","platform":"linux"},)"
            R"({"id":"123 456 789","has_id":true,"name":"desk","addr":"10.0.0.2:21116","platform":"linux"}])");
  beacon->now += 5s;
  auto heard_again = lan_cmd_peer("desk", 1, 123456789, 0);
  // Both the peer's own time and the table's clock are brought to 1005 s. The key and the number
  // 11 stay the same, so this renews the entry for "desk".
  heard_again.seen = beacon->now;
  beacon->hear(heard_again, 11);
  beacon->now += 3s;  // attic last heard 8 s ago, desk 3 s ago
  // At 1008 s an age of exactly 8 s is already too old, so "attic" is gone while "desk" remains.
  EXPECT_EQ(call("lan_devices").json,
            R"([{"id":"123 456 789","has_id":true,"name":"desk","addr":"10.0.0.2:21116","platform":"linux"}])");
}

// A stand-in ffmpeg: a shell script in the test's folder.
std::string media_cmd_fake_ffmpeg(const std::filesystem::path& dir, const std::string& body) {
  const auto p = dir / "ffmpeg";
  // The temporary stream closes the script at the end of the statement. Linux refuses to run a
  // file that is still open for writing, so it must be closed before anyone starts it.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
  return p.string();
}

TEST(MediaLists, EncoderFamiliesOfListings) {
  const auto dir = testing::test_dir();
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> families;
  };
  // The third listing names the encoders in the reverse of the expected order, so the result must
  // follow a fixed order of families and not that of the listing. One encoder is enough for its
  // family to appear, as hevc_amf shows without an H.264 one beside it. The last case proves that
  // standard error is not read.
  const std::vector<Case> cases{
      {"nvenc and software", "echo ' V....D h264_nvenc  NVIDIA'; echo ' V....D libx264  H.264'", {"nvenc", "software"}},
      {"one name of a family", "echo ' V....D hevc_amf  AMD'", {"amf"}},
      {"every family in order",
       "echo libx264 h264_rkmpp h264_mf h264_videotoolbox h264_vulkan h264_qsv h264_vaapi h264_amf h264_nvenc",
       {"nvenc", "amf", "vaapi", "qsv", "vulkan", "videotoolbox", "mediafoundation", "rkmpp", "software"}},
      {"an empty listing", "true", {}},
      {"a listing on the error output only", "echo h264_nvenc >&2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the old script makes the next one a new file, instead of writing into one that a
    // child process might still have open.
    std::filesystem::remove(dir / "ffmpeg");
    EXPECT_EQ(commands::encoder_families(media_cmd_fake_ffmpeg(dir, c.body)), c.families);
  }
  // A tool that cannot be started gives the same empty answer as one that lists nothing.
  EXPECT_TRUE(commands::encoder_families((dir / "missing").string()).empty());

  // An ffmpeg that never ends answers nothing once the bound runs out.
  std::filesystem::remove(dir / "ffmpeg");
  // The exec replaces the shell with sleep, so there is a single process to stop and no child left
  // holding the output pipe. The encoder name printed before the hang must be thrown away with the
  // rest.
  const auto hung = media_cmd_fake_ffmpeg(dir, "echo h264_nvenc; exec sleep 60");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(commands::encoder_families(hung, 1s).empty());
  // Ten seconds leaves a slow machine ample room over the 1 s bound, yet is far below the 60 s
  // that waiting for the script would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The real ffmpeg through the commands, as the page asks.
class MediaListCommands : public LocalCommands {
 protected:
  void SetUp() override {
    // Skipping returns before the base SetUp, so nothing is registered. TearDown still runs, which
    // works because the runtime is a member and exists from construction.
    if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    LocalCommands::SetUp();
    // No resource folder: the tool is found on PATH.
    process::register_resource_dir(std::nullopt);
  }
};

TEST_F(MediaListCommands, AvailableEncodersAreTheFamiliesOfTheRealListing) {
  std::string listing;
  if (FILE* f = ::popen("/usr/bin/ffmpeg -hide_banner -encoders 2>/dev/null", "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) listing.append(buf, n);
    ::pclose(f);
  }
  // The last check expects "software" at the end, which holds only if the installed ffmpeg offers
  // this encoder.
  ASSERT_NE(listing.find("libx264"), std::string::npos) << "this ffmpeg has no software H.264 encoder";
  std::string expected = "[";
  // The expected text comes from a listing the test took itself, passed through the same parser as
  // the application's. What is compared is therefore how the command finds and runs the tool and
  // writes its answer, not the parsing, which the scripted listings cover.
  for (auto family : app::handlers::listed_encoders(listing)) {
    // A length above 1 means something already follows the opening bracket, so a comma is needed.
    if (expected.size() > 1) expected += ",";
    expected += "\"" + std::string(core::pipeline::wire_name(family)) + "\"";
  }
  expected += "]";
  const auto a = call("available_encoders");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, expected);
  EXPECT_NE(a.json.find("\"software\"]"), std::string::npos) << "software comes last";
}

TEST_F(MediaListCommands, AudioSourcesAreTheSoundServersMonitorsInOrder) {
  {
    kestrune::testing::PulseServer server((home / "pulse").string(), {{"kt_first", "", "First"}, {"kt_second", "", "Second"}});
    if (!server.running()) GTEST_SKIP() << "no pulseaudio: " << server.error();
    // The server was given plain device names; the command answers with their monitor sources,
    // which carry the ".monitor" suffix, in the order they were given.
    EXPECT_EQ(call("list_audio_sources").json, R"(["kt_first.monitor","kt_second.monitor"])");
  }
  // No sound server to ask.
  const char* before = std::getenv("PULSE_SERVER");
  // Copied before the variable is changed, because setenv may invalidate the pointer that getenv
  // returned.
  const std::string kept = before ? before : "";
  ::setenv("PULSE_SERVER", ("unix:" + (home / "no-such-socket").string()).c_str(), 1);
  // The variable points at a socket that does not exist, so the command cannot reach some other
  // sound server of the machine. Failing to connect gives an empty list.
  EXPECT_EQ(call("list_audio_sources").json, "[]");
  // A variable that was not set is removed again, since leaving it set but empty would be a
  // different environment for later tests.
  if (before) {
    ::setenv("PULSE_SERVER", kept.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

TEST_F(LocalCommands, ForgetPeerRemovesOnlyThatPeersPinsAndRefusesOtherLengths) {
  // Pins are kept per relay, so they are saved under the relay in the settings, the one the
  // command will use.
  const std::string relay = st->settings->get().relay;
  const auto folder = core::fs::config_dir(app.env).value();
  core::known_peers::Key key{};
  key.fill(0x11);
  core::known_peers::save(folder, relay, 123456789, key, true);
  key.fill(0x22);
  core::known_peers::save(folder, relay, 987654321, key, false);
  const auto file = folder / "known_peers.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  // The raw file is kept so that refused calls can be shown to leave every byte as it was, not
  // just the two entries.
  const std::string stored = testing::slurp(file);

  // Eight and ten digits lie on either side of the nine that an id has; the other two contain no
  // number at all.
  for (const char* bad : {"12345678", "1234567890", "", "not an id"}) {
    SCOPED_TRACE(bad);
    const auto a = call("forget_peer", std::string(R"({"id":")") + bad + "\"}");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, "\"Invalid ID or IP\"");
    EXPECT_EQ(testing::slurp(file), stored);
  }
  // The grouped form with spaces, as the device list shows it, is accepted and means 123456789.
  const auto a = call("forget_peer", R"({"id":"123 456 789"})");
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  EXPECT_FALSE(core::known_peers::lookup(folder, relay, 123456789));
  const auto other = core::known_peers::lookup(folder, relay, 987654321);
  ASSERT_TRUE(other);
  // The variable was last filled with 0x22, so this compares with the second peer's pin.
  EXPECT_EQ(other->key, key);
}

// The transmit counter of a device of this thread's namespace, read by `ip`
// (a child inherits the namespace; /sys shows the mounting one).
std::optional<long> local_cmd_tx_packets(const std::string& dev) {
  // With -o, ip puts the whole record on one line and writes a backslash where each line break
  // would be; -s adds the counters.
  FILE* f = ::popen(("ip -s -o link show " + dev + " 2>/dev/null").c_str(), "r");
  if (!f) return std::nullopt;
  std::string out;
  char buf[1024];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  const auto tx = out.find("TX:");
  if (tx == std::string::npos) return std::nullopt;
  const auto values = out.find('\\', tx);
  if (values == std::string::npos) return std::nullopt;
  long bytes = 0, packets = 0;
  if (std::sscanf(out.c_str() + values + 1, "%ld %ld", &bytes, &packets) != 2) return std::nullopt;
  return packets;
}

TEST(LocalIp, NothingWithoutARouteAndTheRoutesSourceWithoutSendingAnything) {
  // The namespace belongs to this thread, so the addresses and routes set up below do not touch
  // the machine's own network.
  kestrune::testing::ThreadNetns ns;
  if (!ns.entered()) GTEST_SKIP() << "no network namespace here: " << ns.error();
  ASSERT_TRUE(kestrune::testing::netns_run_ip({"link", "set", "lo", "up"}));
  // Loopback is up but there is no route to the outside, and the answer is then empty text, not
  // 127.0.0.1.
  EXPECT_EQ(commands::local_ip_text(), "");

  // A veth pair without link-local addresses, so nothing else is sent on it.
  ASSERT_TRUE(kestrune::testing::netns_run_ip({"link", "add", "kt0", "type", "veth", "peer", "name", "kt1"}));
  for (const char* dev : {"kt0", "kt1"}) {
    // Set before either end comes up, because an interface gets its link-local address on coming
    // up, and the IPv6 traffic that follows would move the counter.
    ASSERT_TRUE(kestrune::testing::netns_run_ip({"link", "set", dev, "addrgenmode", "none"}));
  }
  // The peer end has to be up as well, or kt0 would have no carrier.
  ASSERT_TRUE(kestrune::testing::netns_run_ip({"link", "set", "kt1", "up"}));
  ASSERT_TRUE(kestrune::testing::netns_run_ip({"addr", "add", "10.77.5.2/24", "dev", "kt0"}));
  ASSERT_TRUE(kestrune::testing::netns_run_ip({"link", "set", "kt0", "up"}));
  ASSERT_TRUE(kestrune::testing::netns_run_ip({"route", "add", "default", "via", "10.77.5.1", "dev", "kt0"}));
  const auto before = local_cmd_tx_packets("kt0");
  // Without this check, two failed readings would compare equal at the end and the test would pass
  // without having measured anything.
  ASSERT_TRUE(before) << "cannot read the counter";
  EXPECT_EQ(commands::local_ip_text(), "10.77.5.2");
  EXPECT_EQ(commands::local_ip_text(), "10.77.5.2");
  EXPECT_EQ(local_cmd_tx_packets("kt0"), before) << "the route lookup sent a datagram";
}

TEST_F(LocalCommands, LogFolderIsNamedWithoutBeingMadeAndOpenedOnceMade) {
  const auto logs = home / "data" / "com.kestrune.app" / "logs";
  const auto named = call("log_dir_path");
  EXPECT_TRUE(named.ok);
  EXPECT_EQ(named.json, "\"" + logs.string() + "\"");
  // Asking for the path must not create the folder; that is left to open_log_dir.
  EXPECT_FALSE(std::filesystem::exists(logs));

  // The real opener, with a recording xdg-open first on PATH.
  const auto bin = home / "bin";
  std::filesystem::create_directories(bin);
  const auto seen = home / "opened.txt";
  // The script notes how many arguments it got and the first of them. It writes to a temporary
  // name and renames it, so the waiting loop sees the file either complete or not at all.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" > " << seen.string() << ".tmp && mv "
                                  << seen.string() << ".tmp " << seen.string() << "\n";
  ::chmod((bin / "xdg-open").c_str(), 0755);
  const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path_before).c_str(), 1);
  const auto opened = call("open_log_dir");
  ::setenv("PATH", path_before.c_str(), 1);
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(opened.json, named.json);
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  // The opener runs as a process of its own and may finish after the command has answered, so the
  // file is awaited for up to 200 times 25 ms, or 5 s.
  for (int i = 0; i < 200 && !std::filesystem::exists(seen); ++i) std::this_thread::sleep_for(25ms);
  // The count of 1 shows that the path arrived as a single argument.
  EXPECT_EQ(testing::slurp(seen), "1|" + logs.string() + "\n");

  // An opener that cannot start is not the page's concern.
  platform::sim::RecordingOpener opener;
  opener.fail_with("no opener");
  EXPECT_EQ(call("open_log_dir").json, named.json);
  // The request was made once with the right folder although the opener failed, and the page still
  // got the path as its answer.
  EXPECT_EQ(opener.opened(), std::vector<std::string>{logs.string()});
}

TEST_F(LocalCommands, LogFolderErrors) {
  // The folder cannot be made where a file stands.
  std::filesystem::create_directories(home / "data" / "com.kestrune.app");
  // A plain file with the folder's name makes creating the folder fail, while its parent is
  // present and usable.
  std::ofstream(home / "data" / "com.kestrune.app" / "logs") << "x";
  platform::sim::RecordingOpener opener;
  const auto blocked = call("open_log_dir");
  EXPECT_FALSE(blocked.ok);
  // The wording depends on the system, so the check is just that the error is not an empty text.
  EXPECT_NE(blocked.json, "\"\"");
  // The opener must not be asked for a folder that could not be made.
  EXPECT_TRUE(opener.opened().empty());

  // No home of any kind: no log folder.
  app.env = testing::env_of({});
  // The commands were registered with the earlier environment, so they are registered again with
  // the empty one.
  make_dispatcher();
  for (const char* command : {"log_dir_path", "open_log_dir"}) {
    SCOPED_TRACE(command);
    const auto a = call(command);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, "\"log directory unavailable\"");
  }
  // Covers both failures: neither the blocked folder nor the missing home led to a request to open
  // anything.
  EXPECT_TRUE(opener.opened().empty());
}

}  // namespace
}  // namespace kestrune::app
