// The program over the library: flags and a script file, one Register over
// the wire, its counters at the end.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_node.hpp"

namespace kestrune::tools::relay_standin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test works in its own temporary directory, named from the steady clock's tick count so that
// runs do not collide. The program is driven as a separate process and its output is read back
// from files there.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("kestrune-relay-standin-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Blocks until the program ends, since std::system waits for the shell. Each call truncates
  // `out` and `err`, so they hold the latest run only. Returns the exit code, or -1 when the shell
  // did not exit normally.
  int run(const std::string& args) {
    const std::string cmd = std::string(KESTRUNE_RELAY_STANDIN_PROGRAM) + " " + args + " > " +
                            (dir / "out").string() + " 2> " + (dir / "err").string();
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir;
};

TEST_F(ProgramTest, ServesARegistrationFromScriptAndFlags) {
  {
    std::ofstream script(dir / "relay.script");
    script << "# test relay\nfirst-id 700\n";
  }
  int rc = -1;
  // Runs on a second thread because run() returns only after the program has ended, while the test
  // must talk to it as it serves.
  std::thread program([&] { rc = run("--port 0 --run-ms 1000 --script " + (dir / "relay.script").string() +
                                     " --e2e-required true --rate-cap-kbps 500"); });
  // The port is known once the program says where it listens.
  std::optional<platform::IpEndpoint> relay;
  for (int i = 0; i < 100 && !relay; ++i) {
    const std::string out = read(dir / "out");
    // Waiting for the newline too keeps a half-written line from being parsed as a shorter
    // address. The 10 skips "listening " with its space.
    if (const auto at = out.find("listening "); at != std::string::npos && out.find('\n', at) != std::string::npos) {
      relay = platform::IpEndpoint::parse(out.substr(at + 10, out.find('\n', at) - at - 10));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(relay) << read(dir / "err");
  testing::TestNode n(*relay, 1);
  n.send(proto::encode_register(6, 6, n.pubkey, std::nullopt, std::nullopt));
  const auto r = n.expect<proto::Registered>();
  // The join must come before rc is read, as the thread writes it, and before the closing counters
  // are looked for in `out`.
  program.join();
  ASSERT_TRUE(r);
  // 700 comes from the script file and e2e_required from a flag, so this shows both sources in one
  // script.
  EXPECT_EQ(r->id, 700u);
  EXPECT_TRUE(r->e2e_required);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(read(dir / "out").find("registered 1 "), std::string::npos);
}

TEST_F(ProgramTest, RefusesBadArguments) {
  EXPECT_EQ(run("--no-such-setting 1"), 2);
  EXPECT_NE(read(dir / "err").find("line 1: unknown setting `no-such-setting`"), std::string::npos);
  EXPECT_EQ(run("--listen 192.0.2.1:9"), 2);
  EXPECT_EQ(run("--script " + (dir / "missing").string()), 2);
}

}  // namespace
}  // namespace kestrune::tools::relay_standin
