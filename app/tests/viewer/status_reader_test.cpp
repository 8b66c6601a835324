// The viewer program's status lines through a real pipe into the events of
// the simulated shell, row by row.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "app/viewer/status_reader.hpp"
#include "kestrune-core/log/capture.hpp"
#include "viewer/sim_app.hpp"

namespace kestrune::app::render_stats {
namespace {

namespace json = core::json;
namespace log = core::log;
using Events = std::vector<std::pair<std::string, std::string>>;

std::string dims(std::uint64_t id, std::uint32_t w, std::uint32_t h) {
  // The expected payloads are built with the JSON writer from core, because events are compared as
  // text.
  return json::Value(json::Value::Array{json::Value(id), json::Value(w), json::Value(h)}).to_text();
}
std::string stats(std::uint64_t id, double fps, double mbps, double ms) {
  auto v = json::Value::object();
  v.set("id", id);
  v.set("fps", fps);
  // The frame-rate lines in these tests carry a rate, a size, a bitrate and a decode time but no
  // drop count, so 0 is expected throughout.
  v.set("drops", std::int64_t{0});
  v.set("mbps", mbps);
  v.set("decodeMs", ms);
  return v.to_text();
}
std::string decoder(std::uint64_t id, const char* name, const char* hw) {
  return json::Value(json::Value::Array{json::Value(id), json::Value(name), json::Value(hw)}).to_text();
}

// What one pass over the input left behind: the events in the order they were emitted, and how
// often each of the two callbacks ran.
struct Run {
  Events events;
  int engaged = 0;
  int need_key = 0;
};

// Writes the bytes into a pipe, closes it and reads it to its end.
Run read_all(const std::string& bytes, std::uint64_t session = 7, IdCell cell = nullptr) {
  testing::SimApp app({"play-dims", "play-vstats", "play-ready", "play-decoder"});
  auto pipe = platform::make_pipe();
  EXPECT_TRUE(pipe.ok());
  // Nobody reads yet, so the whole input has to fit into the pipe's buffer; keep the inputs short.
  EXPECT_TRUE(platform::write_all(pipe->write, as_bytes(bytes)).ok());
  // Without this close the reader would never see the end of the input and read_status would go on
  // waiting.
  pipe->write.reset();
  Run run;
  // Reads to the end before returning, so the callbacks may hold references to the local run and
  // the events are complete when they are copied below.
  read_status(app.handle(), session, std::move(pipe->read), std::move(cell),
              [&run](const shell::AppHandle&) { ++run.engaged; }, [&run] { ++run.need_key; });
  run.events = app.events();
  return run;
}

TEST(StatusReaderTest, EachStatusLineGivesItsEvents) {
  struct Case {
    const char* name;
    std::string input;
    // The complete list in order: one event too many fails a row just as a missing one does.
    Events want;
    int engaged = 0;
    int need_key = 0;
  };
  // The frame-rate rows show that play-ready comes once, with the first rate or bitrate above 0,
  // and that sizes 0x0 and 1x1 give no play-dims there. A vidsink-dims line does report 0x0 and
  // 1x1. Its width and height must fit 32 bits: 4294967296 is 2^32, one too many, so that line
  // gives nothing. Numbers that are negative, infinite, NaN or unreadable become 0 in the
  // statistics, and a decoder line without a second word reports "na".
  const std::vector<Case> cases = {
      {"a first frame-rate line, then the same again",
       "vidsink-fps 59.9 1920x1080 12.4 3.1\nvidsink-fps 59.9 1920x1080 12.4 3.1\n",
       {{"play-dims", dims(7, 1920, 1080)},
        {"play-vstats", stats(7, 59.9, 12.4, 3.1)},
        {"play-ready", "7"},
        {"play-dims", dims(7, 1920, 1080)},
        {"play-vstats", stats(7, 59.9, 12.4, 3.1)}}},
      {"zeros and a 1x1 size", "vidsink-fps 0 1x1 0 0\n", {{"play-vstats", stats(7, 0, 0, 0)}}},
      {"a negative rate and a bitrate that is no number", "vidsink-fps -5 1280x720 abc 2.5\n",
       {{"play-dims", dims(7, 1280, 720)}, {"play-vstats", stats(7, 0, 0, 2.5)}}},
      {"infinities and NaN count 0", "vidsink-fps inf 2x2 NaN -infinity\n",
       {{"play-dims", dims(7, 2, 2)}, {"play-vstats", stats(7, 0, 0, 0)}}},
      {"a bitrate alone makes it ready", "vidsink-fps 0 0x0 +1.5e0 0\n",
       {{"play-vstats", stats(7, 0, 1.5, 0)}, {"play-ready", "7"}}},
      {"no space after the word, then a space and no words", "vidsink-fps\nvidsink-fps \n",
       {{"play-vstats", stats(7, 0, 0, 0)}}},
      {"size lines", "vidsink-dims 0x0\nvidsink-dims 1920X1080\nvidsink-dims 1920x\nvidsink-dims   640x+480  \n"
                     "vidsink-dims 800x\r600\nvidsink-dims 4294967296x1\nvidsink-dims x5\n",
       {{"play-dims", dims(7, 0, 0)}, {"play-dims", dims(7, 640, 480)}}},
      {"decoder lines", "vidsink-dec mediafoundation\nvidsink-dec \nvidsink-dec libavcodec-h264 sw extra\n",
       {{"play-decoder", decoder(7, "mediafoundation", "na")}, {"play-decoder", decoder(7, "libavcodec-h264", "sw")}}},
      {"the click into the video", "ov engage\nov  engage extra\nOV ENGAGE\nov\nengage\n ov engage\n", {}, 3},
      {"CR LF endings", "vidsink-dims 800x600\r\nvidsink-dec d3d11 hw\r\n",
       {{"play-dims", dims(7, 800, 600)}, {"play-decoder", decoder(7, "d3d11", "hw")}}},
      {"a line that is not UTF-8 ends the reader", "vidsink-dims 1x1\n\xff\xfe\nvidsink-dims 2x2\n",
       {{"play-dims", dims(7, 1, 1)}}},
      {"a last line without its line feed", "vidsink-dims 3x4", {{"play-dims", dims(7, 3, 4)}}},
      {"other lines", "kestrune-render ready\nvidsink-fpsx 1 2x2 3 4\n\n", {}},
      {"the need of a key picture", "vidsink-needkey\n vidsink-needkey \r\nvidsink-needkey 1\nvidsink-needkeys\n",
       {}, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets a new shell, pipe and reader, so a play-ready sent in one row does not hold
    // back the next. The default session 7 is the id in the expected payloads.
    auto run = read_all(c.input);
    EXPECT_EQ(run.events, c.want);
    EXPECT_EQ(run.engaged, c.engaged);
    EXPECT_EQ(run.need_key, c.need_key);
  }
}

TEST(StatusReaderTest, TheFirstLineIsLoggedAndThenHandled) {
  log::CaptureSink cap;
  auto run = read_all("vidsink-dims 10x20\nvidsink-dims 30x40\n");
  // Two lines were read but only one was logged this way. This has to be checked before the second
  // read_all, whose own first line may add to the count.
  EXPECT_EQ(cap.count(log::Level::Info, kLogTarget, kFirstLine), 1u);
  EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, kFirstLine, {{"line", "vidsink-dims 10x20"}}));
  // Both sizes arrive, so logging the first line does not use it up.
  EXPECT_EQ(run.events.size(), 2u);
  // The statistics also go to the log.
  read_all("vidsink-fps 30 2x2 1.5 4\n");
  EXPECT_TRUE(cap.contains(log::Level::Debug, kLogTarget, kStats));
}

TEST(StatusReaderTest, TheIdCellNamesTheEventsAndReadyComesOncePerId) {
  // The cell holds 42 while the session passed below is 7; all the payloads carry 42, so a given
  // cell takes the place of the session id.
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(42);
  auto run = read_all("vidsink-fps 30 2x2 1 1\nvidsink-dec x y\n", 7, cell);
  EXPECT_EQ(run.events, (Events{{"play-dims", dims(42, 2, 2)},
                                {"play-vstats", stats(42, 30, 1, 1)},
                                {"play-ready", "42"},
                                {"play-decoder", decoder(42, "x", "y")}}));
}

TEST(StatusReaderTest, SpawnReaderReturnsAtOnceAndReadsOnItsOwnThread) {
  testing::SimApp app({"play-dims"});
  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe.ok());
  // The pipe is still empty and its write end open, so a reader on this thread would block here
  // and the write below would never happen.
  spawn_reader(app.handle(), 3, std::move(pipe->read));
  ASSERT_TRUE(platform::write_all(pipe->write, as_bytes(std::string("vidsink-dims 5x6\n"))).ok());
  // The event comes from the reader's thread, so the log may only be compared once the entry is
  // there.
  ASSERT_TRUE(app.wait_for(1));
  EXPECT_EQ(app.events(), (Events{{"play-dims", dims(3, 5, 6)}}));
  // Closed only after the check, so the event was sent while the pipe was still open: a full line
  // is handled at once, not at the end of the input. The close then gives the reader its end.
  pipe->write.reset();
}

}  // namespace
}  // namespace kestrune::app::render_stats
