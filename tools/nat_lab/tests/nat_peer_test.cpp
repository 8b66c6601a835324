// The lab's peer program without namespaces: its options, the published id
// file, and both roles against the relay stand-in on 127.0.0.1 (the
// namespace run itself is the netns-labelled CTest of ./run).

#include "tools/nat_lab/nat_peer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "kestrune-core/connection/connect_error.hpp"
#include "tools/relay_standin/addresses.hpp"
#include "tools/relay_standin/relay_standin.hpp"

namespace kestrune::tools::nat_lab {
namespace {

using namespace std::chrono_literals;
using core::connection::NetworkMode;
using core::connection::SocketAddress;
namespace standin = tools::relay_standin;

// Splits on whitespace, so a line given here cannot express an empty argument or one that holds a
// space.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(NatPeerOptions, AcceptsBothRolesWithTheirDefaults) {
  auto host = parse_peer_options(words("--role host --bind 10.1.0.2:0 --relay 203.0.113.1:3478 --id-file /x/id"));
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(host.value().role, Role::Host);
  EXPECT_EQ(host.value().bind, *SocketAddress::parse("10.1.0.2:0"));
  EXPECT_EQ(host.value().relay, *SocketAddress::parse("203.0.113.1:3478"));
  EXPECT_EQ(host.value().id_file, std::filesystem::path("/x/id"));
  EXPECT_EQ(host.value().timeout, kDefaultTimeout);
  EXPECT_EQ(host.value().mode, NetworkMode::Auto);

  // Uses the largest id that fits 32 bits, 4294967295, to pin the upper bound from the accepted
  // side; RefusesWhatCannotRun takes the next number.
  auto viewer = parse_peer_options(
      words("--role viewer --bind 127.0.0.1:0 --relay 127.0.0.1:9 --target 4294967295 --mode relay-only "
            "--timeout-s 5 --seed 3 --message hi"));
  ASSERT_TRUE(viewer) << viewer.error();
  EXPECT_EQ(viewer.value().target, 4294967295u);
  EXPECT_EQ(viewer.value().mode, NetworkMode::RelayOnly);
  EXPECT_EQ(viewer.value().timeout, 5s);
  EXPECT_EQ(viewer.value().seed, 3);
  EXPECT_EQ(viewer.value().message, "hi");
}

TEST(NatPeerOptions, RefusesWhatCannotRun) {
  const char* base = "--bind 127.0.0.1:0 --relay 127.0.0.1:9 ";
  // Each line breaks one rule and is otherwise complete. The loop checks only that parsing fails,
  // not the message, so a new entry with a second mistake could pass for the wrong reason.
  const std::vector<std::string> bad = {
      std::string(base),                                       // no role
      "--role host --relay 127.0.0.1:9",                       // no bind
      "--role host --bind 127.0.0.1:0",                        // no relay
      std::string(base) + "--role viewer",                     // viewer without target
      std::string(base) + "--role host --target 5",            // host with target
      std::string(base) + "--role peer",                       // unknown role
      "--role host --bind localhost:1 --relay 127.0.0.1:9",    // names are not resolved
      std::string(base) + "--role viewer --target 4294967296", // beyond u32
      std::string(base) + "--role viewer --target 12x",
      std::string(base) + "--role host --mode direct",
      std::string(base) + "--role host --timeout-s 0",
      std::string(base) + "--role host --seed 256",
      std::string(base) + "--role host --what 1",
      std::string(base) + "--role host --timeout-s",           // flag without its value
  };
  for (const auto& line : bad) {
    EXPECT_FALSE(parse_peer_options(words(line))) << line;
  }
}

TEST(NatPeerIdFile, HoldsTheIdAndNothingBesideIt) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("nat-peer-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(publish_relay_id(dir / "id", 7));
  // 4000000000 lies above the signed 32-bit maximum of 2147483647, so the text read back also
  // shows that the id is written unsigned.
  ASSERT_TRUE(publish_relay_id(dir / "id", 4000000000u));  // replaced whole
  std::ifstream in(dir / "id");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "4000000000\n");
  // Counts the directory's entries. Exactly one means that both temporaries were renamed onto the
  // file and none stayed behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  // The parent directory does not exist and publish_relay_id creates none, so opening the
  // temporary fails.
  EXPECT_FALSE(publish_relay_id(dir / "missing" / "id", 1));
  std::filesystem::remove_all(dir);
}

// The switch is process-wide, so it is flipped in a child process only.
TEST(NatLabAddresses, TheLabRangeIsAllowedOnlyWhenAskedAndNothingElse) {
  // This style starts the test program anew for the child instead of going on from a bare fork,
  // which matters once the process may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto ip = [](const char* text) { return *platform::IpAddress::parse(text); };
  EXPECT_TRUE(standin::in_lab_range(ip("203.0.113.0")));
  EXPECT_TRUE(standin::in_lab_range(ip("203.0.113.255")));
  for (const char* off : {"203.0.114.1", "203.1.113.1", "10.1.0.2", "198.51.100.1", "::ffff:203.0.113.1", "::2"}) {
    EXPECT_FALSE(standin::in_lab_range(ip(off))) << off;
  }
  EXPECT_EXIT(
      {
        const bool before = standin::is_permitted(ip("203.0.113.18"));
        standin::allow_lab_addresses();
        const bool after = standin::is_permitted(ip("203.0.113.18")) && standin::is_permitted(ip("127.0.0.1")) &&
                           !standin::is_permitted(ip("10.1.0.2")) && !standin::is_permitted(ip("203.0.114.1"));
        std::exit(!before && after ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Both roles in this process, each with its own node and runtime, against
// the stand-in on 127.0.0.1.
class NatPeerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relay has to exist before options() is called, because that asks it for its port.
    auto created = standin::RelayStandin::create({});
    ASSERT_TRUE(created.ok()) << created.error();
    relay = std::move(created).value();
    relay->start();
    dir = std::filesystem::temp_directory_path() / ("nat-peer-run-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    relay->stop();
    std::filesystem::remove_all(dir);
  }

  PeerOptions options(Role role) const {
    PeerOptions o;
    o.role = role;
    o.bind = SocketAddress::loopback_v4(0);
    o.relay = SocketAddress::loopback_v4(relay->port());
    // Only a bound for a run that fails: a loaded machine under the
    // sanitizers needs more than a few seconds for a session.
    o.timeout = 60s;
    return o;
  }

  struct Ran {
    // run_peer does not return -1, so a code that was never set stands out.
    int code = -1;
    std::string out;
    std::string errors;
  };
  // Runs the peer on its own thread, because run_peer blocks until its role ends and the tests
  // need host and viewer at once. The options are copied in and the streams live inside the task,
  // so the output is read only after the run and comes back by value.
  static std::future<Ran> start(PeerOptions o) {
    return std::async(std::launch::async, [o] {
      std::ostringstream out, errors;
      Ran r;
      r.code = run_peer(o, out, errors);
      r.out = out.str();
      r.errors = errors.str();
      return r;
    });
  }

  // Starts the host and answers its published relay id.
  std::uint32_t start_host() {
    auto o = options(Role::Host);
    o.id_file = dir / "host.id";
    // Left in place, the old file would end the wait below at once and hand out the id of a host
    // that is already gone.
    std::filesystem::remove(*o.id_file);  // the last round's host
    host = start(o);
    const auto until = std::chrono::steady_clock::now() + 60s;
    // Existence is signal enough: publish_relay_id renames a finished file into place, so the read
    // after the loop finds the whole number.
    while (!std::filesystem::exists(*o.id_file)) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the host did not publish its id");
      std::this_thread::sleep_for(5ms);
    }
    std::ifstream in(*o.id_file);
    std::uint32_t id = 0;
    in >> id;
    return id;
  }

  static std::string path_line(std::string_view kind) {
    return std::string(kPathLine) + std::string(kind) + std::string(kPeerField) + "127.0.0.1:";
  }

  std::unique_ptr<standin::RelayStandin> relay;
  std::filesystem::path dir;
  // Set by start_host and good for one get(), so each round collects its own host. A future from
  // std::async blocks in its destructor until the task ends, so a test that leaves early still
  // waits for the host.
  std::future<Ran> host;
};

TEST_F(NatPeerRun, ViewerAndHostExchangeOneMessageAndReportThePath) {
  struct Case {
    NetworkMode viewer_mode;
    std::string_view path;
  };
  // The host stays on the default mode, Auto, in both rounds; the viewer's mode alone makes the
  // difference, and both ends must report the same kind of path.
  for (const Case& c : {Case{NetworkMode::Auto, kPathDirect}, Case{NetworkMode::RelayOnly, kPathRelayed}}) {
    const std::uint32_t id = start_host();
    auto o = options(Role::Viewer);
    o.target = id;
    o.mode = c.viewer_mode;
    const Ran viewer = start(o).get();
    const Ran h = host.get();
    EXPECT_EQ(viewer.code, 0) << viewer.errors;
    EXPECT_EQ(h.code, 0) << h.errors;
    EXPECT_NE(viewer.out.find(path_line(c.path)), std::string::npos) << viewer.out;
    EXPECT_NE(h.out.find(path_line(c.path)), std::string::npos) << h.out;
    EXPECT_NE(h.out.find(std::string(kRegisteredLine) + std::to_string(id)), std::string::npos) << h.out;
  }
  EXPECT_GE(relay->counters().relayed, 2u);  // the relay-only round carried both messages
}

// Covers two ways to end badly: an error from the node, which gives code 1, and the time limit,
// which gives code 3.
TEST_F(NatPeerRun, FailuresEndWithOneClearLineAndTheirCode) {
  // A target the relay does not know: the node's own text for it.
  auto o = options(Role::Viewer);
  o.target = 999;
  const Ran unknown = start(o).get();
  EXPECT_EQ(unknown.code, kExitFailed);
  // Built from the error value rather than spelled out, so the wording can change without breaking
  // this test.
  const auto unreachable =
      core::connection::connect_error_text(core::connection::connect_error::TargetUnreachable{.target = 999});
  EXPECT_NE(unknown.errors.find(unreachable), std::string::npos) << unknown.errors;

  // A host nobody calls gives up at its time limit.
  auto lonely = options(Role::Host);
  // Replaces the 60 seconds from options(), because this run has to sit out its whole limit.
  lonely.timeout = 1s;
  const Ran waited = start(lonely).get();
  EXPECT_EQ(waited.code, kExitTimeout);
  EXPECT_NE(waited.errors.find(timeout_text(1s)), std::string::npos) << waited.errors;
}

}  // namespace
}  // namespace kestrune::tools::nat_lab
