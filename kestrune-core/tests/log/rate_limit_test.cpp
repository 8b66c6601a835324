// The rate limit of repeatable log lines, with its summary of what it held
// back, and the size cap of the daily log file.

#include <gtest/gtest.h>

#include <ctime>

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
#include "kestrune-core/log/recorder.hpp"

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

// Lines an outside sender triggers share their own budget of the day's
// file. Ten minutes of a flood at 5,000 events a second, through the rate
// limit of repeatable warnings and into the file (the clock is the lines'
// own time, so the ten minutes take no real time): every other line of the
// ten minutes is in the file, the flood's lines take at most their budget,
// and what was left out is said about once a minute with its count.
TEST_F(CappedFile, AnOutsideFloodTakesOnlyItsBudgetAndTheOtherLinesStay) {
  CappedDailyFileSink sink(dir / "kestrune.log", 7);
  sink.set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  const OutsideLineBudget budget{};
  RateLimit limit(1s, 20);
  // Noon of today: the ten minutes of lines never cross midnight into the
  // next day's file, whenever the test runs.
  const auto start = [] {
    const std::time_t now = spdlog::log_clock::to_time_t(spdlog::log_clock::now());
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = 12;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    return spdlog::log_clock::from_time_t(std::mktime(&tm));
  }();
  const platform::MonoTime mono0{100s};
  const char* texts[] = {"stray answer from a peer", "bad first message from a peer", "unknown session data"};
  constexpr int kPerSecond = 5000;
  constexpr int kSeconds = 600;
  std::uint64_t flood_lines = 0;
  std::uint64_t other_lines = 0;
  for (int second = 0; second < kSeconds; ++second) {
    for (int i = 0; i < kPerSecond; ++i) {
      const auto offset = std::chrono::microseconds(second * 1'000'000LL + i * (1'000'000 / kPerSecond));
      const char* text = texts[i % 3];
      const auto pass = limit.pass(text, mono0 + offset);
      if (!pass.out) continue;
      detail::OutsideLineScope outside;
      const auto at = start + offset;
      if (pass.suppressed > 0) {
        sink.log(line(at, std::string(kSuppressedLog) + " message=\"" + text + "\" suppressed=" +
                              std::to_string(pass.suppressed)));
        ++flood_lines;
      }
      sink.log(line(at, std::string(text) + " from=203.0.113.7:40000 session=1234567890123"));
      ++flood_lines;
    }
    sink.log(line(start + std::chrono::seconds(second), "own line " + std::to_string(second)));
    ++other_lines;
  }
  sink.flush();
  const std::string content = read(sink.filename());
  std::size_t flood_bytes = 0;
  std::size_t own = 0;
  std::uint64_t said_left_out = 0;
  std::size_t summaries = 0;
  std::istringstream in(content);
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("own line ")) {
      EXPECT_EQ(l, "own line " + std::to_string(own));
      ++own;
    } else if (l.ends_with(kOutsideSuppressedLog)) {
      said_left_out += std::stoull(l.substr(0, l.size() - kOutsideSuppressedLog.size()));
      ++summaries;
    } else {
      flood_bytes += l.size() + 1;
    }
  }
  EXPECT_EQ(own, other_lines);
  EXPECT_LE(flood_bytes, budget.bytes);
  EXPECT_GT(flood_bytes, budget.bytes - 200);  // the budget was used
  EXPECT_EQ(content.find(kLogFileFullLog), std::string::npos);
  // Once a minute from the first line left out, within the ten minutes;
  // what was left out in the last minute waits for the next line.
  EXPECT_GE(summaries, 2u);
  EXPECT_LE(summaries, 10u);
  EXPECT_GT(said_left_out, 0u);
  // Everything the flood sent is in the file or counted, but for what the
  // last minute left out (at most a minute of the limit's lines).
  const std::size_t flood_in_file = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) -
                                    own - summaries;
  EXPECT_LE(flood_in_file + said_left_out, flood_lines);
  EXPECT_GE(flood_in_file + said_left_out + 60 * 63, flood_lines);
}

// The next day's file starts the outside budget afresh.
TEST_F(CappedFile, TheOutsideBudgetIsPerDay) {
  CappedDailyFileSink sink(dir / "kestrune.log", 7, kMaxLogFileBytes, OutsideLineBudget{.bytes = 100});
  sink.set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  const auto today = spdlog::log_clock::now();
  {
    detail::OutsideLineScope outside;
    for (int i = 0; i < 5; ++i) sink.log(line(today, std::string(39, 'o')));  // 40 bytes a line
  }
  sink.log(line(today, "own"));
  const std::string first = sink.filename();
  const auto tomorrow = today + 24h;
  {
    detail::OutsideLineScope outside;
    sink.log(line(tomorrow, std::string(39, 't')));
  }
  sink.flush();
  EXPECT_EQ(read(first), std::string(39, 'o') + "\n" + std::string(39, 'o') + "\nown\n");
  EXPECT_EQ(read(sink.filename()), std::string(39, 't') + "\n");
}

// The rate limit's lines are lines an outside sender triggers.
TEST(RateLimit, ItsLinesAreMarkedAsOutsideTriggered) {
  RateLimit limit(1s, 1);
  CaptureSink cap;
  const platform::MonoTime t0{10s};
  warn_limited(limit, kTarget, "from outside", {}, t0);
  warn_limited(limit, kTarget, "from outside", {}, t0);
  warn_limited(limit, kTarget, "from outside", {}, t0 + 1s);
  warn(kTarget, "our own");
  const auto records = cap.of_target(kTarget);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_TRUE(records[0].outside);
  EXPECT_EQ(records[1].message, kSuppressedLog);
  EXPECT_TRUE(records[1].outside);
  EXPECT_TRUE(records[2].outside);
  EXPECT_FALSE(records[3].outside);
}

}  // namespace
}  // namespace kestrune::core::log
