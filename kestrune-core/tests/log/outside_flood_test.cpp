// A real node flooded from outside, with the process's log set up as the
// program sets it up: the day's file keeps the other lines.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "connection/support/node_support.hpp"
#include "kestrune-core/connection/hello.hpp"
#include "kestrune-core/log/capped_file_sink.hpp"
#include "kestrune-core/log/init.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/log/rate_limit.hpp"
#include "kestrune-proto/probe.hpp"

namespace kestrune::core::log {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using connection::testing::FakeSocket;

constexpr std::string_view kTarget = "kestrune_core::outside_flood_test";
constexpr std::string_view kOwnLine = "own line";
// The budget and its summary interval, shortened by the same factor as the
// flood's four seconds stand for its ten minutes.
constexpr OutsideLineBudget kShortened{.bytes = 4096, .summary_every = 500ms};
constexpr int kPerSecond = 5000;
constexpr auto kFlood = 4s;
constexpr auto kStep = 5ms;

// The same name in the parent and in the re-executed child.
stdfs::path flood_dir() {
  auto p = stdfs::temp_directory_path() /
           ("kestrune-outside-flood-" + std::to_string(std::hash<std::string_view>{}(KESTRUNE_BINARY_DIR)));
  if (!::testing::internal::InDeathTestChild()) stdfs::remove_all(p);
  stdfs::create_directories(p);
  return p;
}

// Stray answers to connects the node never made, at 5,000 a second from
// one outside address, while the program writes a line of its own every
// 50 ms; the node warns about the strays through its rate limit.
void flood_the_node(const stdfs::path& logs) {
  init_logging_with({.filter = "info", .log_dir = logs, .color = false, .outside = kShortened});
  runtime::Runtime rt{2, 1};
  FakeSocket relay;
  FakeSocket stray("127.0.40.1");
  auto node = connection::testing::bind_node(rt, relay.addr());
  proto::PublicKey key{};
  key.fill(0x42);
  const proto::Salt salt{};
  const auto start = std::chrono::steady_clock::now();
  constexpr int kSteps = static_cast<int>(kFlood / kStep);
  constexpr int kPerStep = kPerSecond * kStep.count() / 1000;
  std::uint64_t session = 1;
  for (int step = 0; step < kSteps; ++step) {
    for (int i = 0; i < kPerStep; ++i) {
      const auto ack = proto::encode_hello_ack(session++, key, salt);
      stray.send(node->local_addr(), ByteView(ack.data(), ack.size()));
    }
    if (step % 10 == 0) info(kTarget, kOwnLine, {{"n", step / 10}});
    std::this_thread::sleep_until(start + (step + 1) * kStep);
  }
  info(kTarget, kOwnLine, {{"n", kSteps / 10}});
}

TEST(OutsideFlood, AFloodedNodeLeavesTheDaysFileToTheOtherLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const stdfs::path dir = flood_dir();
  const stdfs::path logs = dir / "logs";
  EXPECT_EXIT(
      {
        flood_the_node(logs);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<stdfs::path> files;
  for (auto& e : stdfs::directory_iterator(logs)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  int own = 0;
  std::size_t flood_bytes = 0;
  std::size_t flood_lines = 0;
  std::size_t summaries = 0;
  std::uint64_t left_out = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(std::string(kTarget) + ": " + std::string(kOwnLine) + " n=") != std::string::npos) {
      EXPECT_NE(line.find(" n=" + std::to_string(own)), std::string::npos) << line;
      ++own;
    } else if (line.ends_with(kOutsideSuppressedLog)) {
      const auto colon = line.rfind(": ");
      ASSERT_NE(colon, std::string::npos) << line;
      const std::string count = line.substr(colon + 2, line.size() - colon - 2 - kOutsideSuppressedLog.size());
      left_out += std::stoull(count);
      ++summaries;
    } else if (line.find(connection::kHelloAckUnknownLog) != std::string::npos ||
               line.find(kSuppressedLog) != std::string::npos) {
      flood_bytes += line.size() + 1;
      ++flood_lines;
    }
  }
  const int steps = static_cast<int>(kFlood / kStep);
  EXPECT_EQ(own, steps / 10 + 1) << "every line of the program's own is in the file";
  EXPECT_GT(flood_lines, 0u);
  EXPECT_LE(flood_bytes, kShortened.bytes);
  EXPECT_GE(summaries, 1u);
  EXPECT_LE(summaries, static_cast<std::size_t>(kFlood / kShortened.summary_every) + 1);
  EXPECT_GT(left_out, 0u);
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace kestrune::core::log
