// The rate limit of repeatable log lines, with its summary of what it held
// back, and the size cap of the daily log file.

#include <gtest/gtest.h>

#include <spdlog/pattern_formatter.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "kestrune-core/log/capped_file_sink.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/log/rate_limit.hpp"

namespace kestrune::core::log {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr std::string_view kTarget = "kestrune_core::log_test";

TEST(RateLimit, ABurstAWindowThenOneSummaryWithTheCount) {
  RateLimit limit(1s, 3);
  const platform::MonoTime t0{10s};
  CaptureSink cap;
  for (int i = 0; i < 50; ++i) warn_limited(limit, kTarget, "noisy line", {{"i", i}}, t0 + i * 10ms);
  EXPECT_EQ(cap.count(Level::Warn, kTarget, "noisy line"), 3u);
  EXPECT_EQ(cap.count(Level::Warn, kTarget, kSuppressedLog), 0u);
  warn_limited(limit, kTarget, "other line", {}, t0);  // a key of its own
  EXPECT_EQ(cap.count(Level::Warn, kTarget, "other line"), 1u);
  // The next window: the summary first, then the line, text unchanged.
  warn_limited(limit, kTarget, "noisy line", {{"i", 50}}, t0 + 1s);
  const auto records = cap.of_target(kTarget);
  ASSERT_GE(records.size(), 2u);
  const auto& summary = records[records.size() - 2];
  EXPECT_EQ(summary.message, kSuppressedLog);
  EXPECT_EQ(summary.field("message"), "noisy line");
  EXPECT_EQ(summary.field("suppressed"), "47");
  EXPECT_EQ(records.back().message, "noisy line");
  EXPECT_EQ(records.back().field("i"), "50");
  // Nothing held back since: no second summary.
  warn_limited(limit, kTarget, "noisy line", {}, t0 + 1s + 1ms);
  EXPECT_EQ(cap.count(Level::Warn, kTarget, kSuppressedLog), 1u);
  EXPECT_EQ(cap.count(Level::Warn, kTarget, "noisy line"), 5u);
}

class CappedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = stdfs::temp_directory_path() / ("kestrune-capped-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
  }
  void TearDown() override { stdfs::remove_all(dir); }
  static spdlog::details::log_msg line(spdlog::log_clock::time_point at, std::string_view text) {
    return spdlog::details::log_msg(at, spdlog::source_loc{}, "kestrune_test", spdlog::level::warn, text);
  }
  static std::string read(const stdfs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t files() const {
    return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()));
  }
  stdfs::path dir;
};

// A flood of lines fills the day's file up to its limit, says so once, and
// no further; the next day's file starts again.
TEST_F(CappedFile, ADaysFileStopsAtItsLimitAndTheNextDayStartsAgain) {
  constexpr std::uintmax_t kLimit = 8192;
  CappedDailyFileSink sink(dir / "kestrune.log", 7, kLimit);
  sink.set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  const auto today = spdlog::log_clock::now();
  const std::string text(99, 'x');  // 100 bytes a line with its newline
  for (int i = 0; i < 50000; ++i) sink.log(line(today, text));
  sink.flush();
  const std::string first = sink.filename();
  const auto size = stdfs::file_size(first);
  EXPECT_LE(size, kLimit + kLogFileFullLog.size() + 1);
  EXPECT_GE(size, kLimit - 100);
  const std::string content = read(first);
  EXPECT_EQ(content.find(kLogFileFullLog), content.rfind(kLogFileFullLog));
  EXPECT_NE(content.find(kLogFileFullLog), std::string::npos);

  const auto tomorrow = today + 24h;
  sink.log(line(tomorrow, "a new day"));
  sink.flush();
  EXPECT_NE(sink.filename(), first);
  EXPECT_EQ(read(sink.filename()), "a new day\n");
  EXPECT_EQ(stdfs::file_size(first), size);
  EXPECT_EQ(files(), 2u);
}

// A process started again on the same day counts what the file holds.
TEST_F(CappedFile, ARestartCountsWhatTheDaysFileHolds) {
  constexpr std::uintmax_t kLimit = 1000;
  std::string name;
  {
    CappedDailyFileSink sink(dir / "kestrune.log", 7, kLimit);
    sink.set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    for (int i = 0; i < 9; ++i) sink.log(line(spdlog::log_clock::now(), std::string(99, 'a')));
    sink.flush();
    name = sink.filename();
  }
  CappedDailyFileSink again(dir / "kestrune.log", 7, kLimit);
  again.set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  for (int i = 0; i < 5; ++i) again.log(line(spdlog::log_clock::now(), std::string(99, 'b')));
  again.flush();
  ASSERT_EQ(again.filename(), name);
  const std::string content = read(name);
  EXPECT_EQ(std::count(content.begin(), content.end(), 'b'), 99);  // one more line fitted
  EXPECT_NE(content.find(kLogFileFullLog), std::string::npos);
}

}  // namespace
}  // namespace kestrune::core::log
