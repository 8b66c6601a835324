/*
 * Checks the logging layer from both ends: records seen in memory through a CaptureSink, and files
 * that a real installation leaves on disk. The plain tests cover capture, rendering, filter
 * parsing, options from an environment and the once-only helpers inside the test process.
 * Installing the logger changes the process for good, so those tests install it in a death-test
 * child. The child reports through its exit code or dying message, and where the file's content
 * matters the parent then opens the log folder, whose path both derive through fresh_dir.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "common/fatal.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/log/filter.hpp"
#include "kestrune-core/log/init.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/log/once.hpp"

namespace kestrune::core::log {
namespace {

namespace stdfs = std::filesystem;

// Three segments deep, so filter cases can name it in full or by a leading part.
constexpr std::string_view kTarget = "kestrune_core::connection::node";

// The returned lookup owns the map, so it can outlive this call. An absent name gives nullopt and
// a name mapped to "" gives an empty string, which keeps a set but empty NO_COLOR distinct from a
// missing one.
fs::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The same name in the parent and in the re-executed death-test child.
stdfs::path fresh_dir(std::string_view tag) {
  // Hashing the build directory keeps separate build trees apart yet gives the same name after
  // re-execution; a process id would send parent and child to different folders.
  auto p = stdfs::temp_directory_path() /
           (std::string("kestrune-log-") + std::string(tag) + "-" +
            std::to_string(std::hash<std::string_view>{}(KESTRUNE_BINARY_DIR)));
  // The child runs the test body again from the top, so only the parent may wipe leftovers.
  if (!::testing::internal::InDeathTestChild()) stdfs::remove_all(p);
  stdfs::create_directories(p);
  return p;
}

// A file that cannot be opened reads as an empty string, so a caller sees a failed text search,
// not an exception.
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Iteration order is unspecified and a missing folder throws; callers assert that there is exactly
// one entry before they use it.
std::vector<stdfs::path> files_in(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  for (auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

TEST(LogCapture, RecordsLevelTargetMessageAndFields) {
  CaptureSink cap;
  warn(kTarget, "relay unreachable", {{"addr", "127.0.0.1:21116"}, {"attempt", 3}, {"v6", false}});
  info("kestrune_core::other", "something else");
  error(kTarget, "bind failed", {{"dir", stdfs::path("/tmp/x")}, {"ratio", 0.5}});

  EXPECT_TRUE(cap.contains(Level::Warn, kTarget, "relay unreachable"));
  // The fields passed to contains may be a subset of the record's, in any order: attempt=3 alone
  // matches a record that also carries addr and v6. A different value, 4 instead of 3, is a miss.
  EXPECT_TRUE(cap.contains(Level::Warn, kTarget, "relay unreachable", {{"attempt", 3}}));
  EXPECT_TRUE(cap.contains(Level::Warn, kTarget, "relay unreachable", {{"v6", false}, {"addr", "127.0.0.1:21116"}}));
  EXPECT_FALSE(cap.contains(Level::Warn, kTarget, "relay unreachable", {{"attempt", 4}}));
  EXPECT_FALSE(cap.contains(Level::Info, kTarget, "relay unreachable"));
  // A captured target must match as a whole; the parent module is not enough, unlike in a filter
  // directive.
  EXPECT_FALSE(cap.contains(Level::Warn, "kestrune_core::connection", "relay unreachable"));
  EXPECT_EQ(cap.find(Level::Error, kTarget, "bind failed")->field("ratio"), "0.5");
  EXPECT_EQ(cap.find(Level::Error, kTarget, "bind failed")->field("dir"), "/tmp/x");
  EXPECT_EQ(cap.of_target(kTarget).size(), 2u);
  EXPECT_EQ(cap.records().size(), 3u);
  EXPECT_NE(cap.dump().find("WARN kestrune_core::connection::node: relay unreachable addr=127.0.0.1:21116 attempt=3 v6=false\n"),
            std::string::npos)
      << cap.dump();

  // Trace is captured even though no filter lets it through to an output.
  trace(kTarget, "fine detail");
  EXPECT_EQ(cap.count(Level::Trace, kTarget, "fine detail"), 1u);
  cap.clear();
  EXPECT_TRUE(cap.records().empty());
}

TEST(LogCapture, TwoSinksBothSeeRecordsAndStopWhenGone) {
  CaptureSink outer;
  {
    CaptureSink inner;
    info(kTarget, "one");
    // The inner sink exists for "one" only, while the outer one also sees "two" and ends with 2
    // records.
    EXPECT_EQ(inner.records().size(), 1u);
  }
  info(kTarget, "two");
  EXPECT_EQ(outer.records().size(), 2u);
}

// A plain value such as 1 stays bare. An empty value, or one with a space or an equals sign, is
// put in quotes, and inside them a quote gains a backslash and a newline becomes backslash-n.
TEST(LogRender, FieldsAfterMessageQuotedWhenNeeded) {
  using KV = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    KV fields;
    std::string want;
  } cases[] = {
      {{}, "msg"},
      {{{"a", "1"}}, "msg a=1"},
      {{{"a", "two words"}, {"b", ""}}, "msg a=\"two words\" b=\"\""},
      {{{"q", "say \"hi\"\n"}}, "msg q=\"say \\\"hi\\\"\\n\""},
      {{{"eq", "x=y"}}, "msg eq=\"x=y\""},
  };
  for (const auto& c : cases) EXPECT_EQ(render("msg", c.fields), c.want);
}

// A directive without a target sets the default level, and a level also admits more severe ones,
// so "warn" passes Error. With no default, a target that no directive covers is off, as
// kestrune_app::host shows.
TEST(LogFilter, DirectivesAndLevels) {
  struct Case {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool want;
  } cases[] = {
      {"info", Level::Info, kTarget, true},
      {"info", Level::Debug, kTarget, false},
      {"warn", Level::Error, kTarget, true},
      {"WARN", Level::Info, kTarget, false},
      {"kestrune_core::connection=debug", Level::Debug, kTarget, true},
      {"kestrune_core::connection=debug", Level::Info, "kestrune_app::host", false},
      {"info,kestrune_core::connection=debug", Level::Info, "kestrune_app::host", true},
      {"info,kestrune_core::connection=debug", Level::Debug, "kestrune_app::host", false},
      // Module boundaries: "connection" does not cover "connection_x".
      {"error,kestrune_core::connection=trace", Level::Trace, "kestrune_core::connection_x", false},
      // The longest match wins.
      {"kestrune_core=error,kestrune_core::connection::node=trace", Level::Trace, kTarget, true},
      {"kestrune_core=error,kestrune_core::connection::node=trace", Level::Warn, "kestrune_core::x", false},
      {"debug,kestrune_core::connection=off", Level::Error, kTarget, false},
      // A bare target lets everything of it through.
      {"kestrune_core", Level::Trace, kTarget, true},
      {"  info , kestrune_core::connection = trace ", Level::Trace, kTarget, true},
      // A later directive for the same target replaces the earlier.
      {"kestrune_core=trace,kestrune_core=error", Level::Warn, kTarget, false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    // Asserted, because the next line dereferences the parse result.
    ASSERT_TRUE(f.ok()) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.want) << c.filter << " / " << c.target;
  }
  // Spaces around a directive's parts are accepted above, but a list with no directive, an unknown
  // level, a missing target, a bracketed span or a space within a name makes the whole filter
  // fail.
  for (std::string_view bad : {"", ",", "a::b=verbose", "a=loud", "=info", "a[span]=info", "x y"}) {
    EXPECT_FALSE(Filter::parse(bad).ok()) << bad;
  }
}

// An unusable filter falls back to "info", and an empty NO_COLOR leaves colour on. XDG_DATA_HOME
// wins over HOME, and with none of the folder variables set there is no log folder.
TEST(LogInit, OptionsFromEnvironment) {
  const std::string app(fs::kAppIdentifier);
  struct Case {
    std::map<std::string, std::string> env;
    std::string filter;
    bool color;
    std::optional<std::string> dir;
  } cases[] = {
      {{}, "info", true, std::nullopt},
      {{{"KESTRUNE_LOG", "debug"}, {"NO_COLOR", ""}}, "debug", true, std::nullopt},
      {{{"KESTRUNE_LOG", "nonsense=level"}, {"NO_COLOR", "1"}}, "info", false, std::nullopt},
      {{{"KESTRUNE_HOME", "/k"}}, "info", true, "/k/data/" + app + "/logs"},
      {{{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "info", true, "/d/" + app + "/logs"},
  };
  for (const auto& c : cases) {
    auto o = logging_options_from_env(env_of(c.env));
    EXPECT_EQ(o.filter, c.filter);
    EXPECT_EQ(o.color, c.color);
    EXPECT_EQ(o.log_dir ? std::optional(o.log_dir->string()) : std::nullopt, c.dir);
  }
}

// init_logging is once per process: each case runs in a child.
class LogInitChild : public ::testing::Test {
 protected:
  // This style re-executes the test binary for the child, so statements ahead of EXPECT_EXIT run
  // in both processes.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LogInitChild, WithoutAFolderWarnsFirstAndGoesOn) {
  // The captured records live in the child's memory, so the verdict travels as exit code 0 or 1.
  // The sink must exist before init_logging to see its warning, which has to be record 0, ahead of
  // the info line.
  EXPECT_EXIT(
      {
        ::unsetenv("HOME");
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("KESTRUNE_HOME");
        CaptureSink cap;
        init_logging();
        info(kTarget, "still running");
        auto recs = cap.records();
        bool ok = recs.size() == 2 && recs[0].level == Level::Warn && recs[0].target == kLoggingTarget &&
                  recs[0].message == kLogDirUnavailable && recs[0].fields.empty();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LogInitChild, UncreatableFolderFallsBackToStdout) {
  auto tmp = fresh_dir("blocked");
  { std::ofstream(tmp / "file") << "x"; }
  // "file" is a regular file, so no folder can be created beneath it.
  EXPECT_EXIT(
      {
        CaptureSink cap;
        init_logging_with({.filter = "info", .log_dir = tmp / "file" / "logs"});
        std::exit(cap.contains(Level::Warn, kLoggingTarget, kLogDirUnavailable) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Reached by the parent alone, since the child exits inside the statement above.
  stdfs::remove_all(tmp);
}

TEST_F(LogInitChild, FileOutputHasNoColourCodes) {
  auto tmp = fresh_dir("files");
  auto dir = tmp / "logs";
  // Colour is requested on purpose: the later check for escape codes would prove little without
  // it.
  EXPECT_EXIT(
      {
        CaptureSink cap;
        init_logging_with({.filter = "info", .log_dir = dir, .color = true});
        warn(kTarget, "peer gone", {{"peer", "abc"}});
        debug(kTarget, "filtered out");
        std::exit(cap.contains(Level::Info, kLoggingTarget, kLogFileEnabled, {{"dir", dir}}) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  auto files = files_in(dir);
  ASSERT_EQ(files.size(), 1u);
  auto name = files[0].filename().string();
  EXPECT_TRUE(name.starts_with(kLogFilePrefix)) << name;
  EXPECT_TRUE(name.ends_with(kLogFileSuffix)) << name;
  auto text = read_file(files[0]);
  EXPECT_NE(text.find(std::string(kTarget) + ": peer gone peer=abc"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN "), std::string::npos) << text;
  EXPECT_NE(text.find(kLogFileEnabled), std::string::npos) << text;
  EXPECT_EQ(text.find("filtered out"), std::string::npos) << text;
  // ESC followed by a bracket begins a terminal colour sequence.
  EXPECT_EQ(text.find("\x1b["), std::string::npos) << text;
  stdfs::remove_all(tmp);
}

TEST_F(LogInitChild, SecondCallIsFatalAndFatalMessagesReachTheLog) {
  auto tmp = fresh_dir("fatal");
  auto dir = tmp / "logs";
  // The second install must end the process with kInstallFailed on standard error. The first
  // install is still in place then, so the same text must also reach its file under kFatalTarget.
  EXPECT_DEATH(
      {
        init_logging_with({.filter = "info", .log_dir = dir});
        init_logging_with({.filter = "info", .log_dir = dir});
      },
      std::string(kInstallFailed));
  auto files = files_in(dir);
  ASSERT_EQ(files.size(), 1u);
  auto text = read_file(files[0]);
  EXPECT_NE(text.find(std::string(kFatalTarget) + ": " + std::string(kInstallFailed)), std::string::npos) << text;
  stdfs::remove_all(tmp);
}

// A refused filter does not use up the single install, so the next call still succeeds. A repeat
// returns false here, where init_logging_with dies.
TEST_F(LogInitChild, ConsoleOnlyRecorderHasNoReportAndIsOncePerProcess) {
  EXPECT_EXIT(
      {
        CaptureSink cap;
        const bool refused_filter = !install_console_logging("kestrune_core=nonsense");
        const bool first = install_console_logging("debug", false);
        const bool second = install_console_logging("debug", false);
        debug(kTarget, "reaches standard output");
        const bool quiet = cap.of_target(kLoggingTarget).empty();
        std::exit(refused_filter && first && !second && quiet && enabled(Level::Debug, kTarget) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogOnce, FirstTimePerKeyAndPerCallSite) {
  // Once per process: a repeated run of this test sees everything already done.
  static int run = 0;
  // Under a repeated run the static counter keeps rising, so only the first pass sees run equal to
  // 1.
  const bool first_run = ++run == 1;
  // The run number makes the key new on each repeat, so these expectations hold every time.
  const std::string key = "log-once-test-" + std::to_string(run);
  EXPECT_TRUE(first_time(key));
  EXPECT_FALSE(first_time(key));
  EXPECT_TRUE(first_time(key + "-other"));

  int firsts = 0;
  for (int i = 0; i < 5; ++i)
    if (KESTRUNE_FIRST_TIME_HERE()) ++firsts;
  // The call site's state cannot be renewed like a key: five passes give 1 on the first run and 0
  // on later ones.
  EXPECT_EQ(firsts, first_run ? 1 : 0);

  CaptureSink cap;
  const std::string message = "log once test warning " + std::to_string(run);
  // The field differs on each pass, yet one record results, so fields do not make a warning new;
  // the record kept is the first, with i=0.
  for (int i = 0; i < 3; ++i) warn_once(kTarget, message, {{"i", i}});
  EXPECT_EQ(cap.count(Level::Warn, kTarget, message), 1u);
  EXPECT_TRUE(cap.contains(Level::Warn, kTarget, message, {{"i", 0}}));
}

}  // namespace
}  // namespace kestrune::core::log
