// A child's output kept bounded: lines cut at 64 KiB (the rest dropped and
// said once), listings cut at 4 MiB, and readers that never wait past their
// deadline, also when a grandchild keeps the pipe open. Shell scripts stand
// in for ffmpeg and the viewer program: they flood, hang or leave a child
// behind that holds the pipe.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/caps/local_caps.hpp"
#include "app/process/audio_devices.hpp"
#include "app/process/child_output.hpp"
#include "app/process/child_progress.hpp"
#include "app/process/encoder_listing.hpp"
#include "app/process/line_reader.hpp"
#include "app/process/log_target.hpp"
#include "app/process/stderr_lines.hpp"
#include "common/testing/proc.hpp"
#include "kestrune-core/log/capture.hpp"
#include "support/alloc_counter.hpp"
#include "support/env.hpp"

namespace kestrune::app::process {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
namespace log = core::log;
using Clock = std::chrono::steady_clock;

// Writes `text` into a pipe on a thread of its own and gives the read end.
struct Fed {
  platform::OwnedFd read;
  std::thread writer;
  explicit Fed(std::string text) {
    auto pipe = platform::make_pipe();
    EXPECT_TRUE(pipe.ok());
    read = std::move(pipe->read);
    writer = std::thread([w = std::move(pipe->write), text = std::move(text)]() mutable {
      (void)platform::write_all(w, as_bytes(text));
    });
  }
  ~Fed() {
    if (writer.joinable()) writer.join();
  }
};

std::vector<std::string> read_all_lines(platform::OwnedFd fd, std::size_t max_line = kMaxLineBytes) {
  LineReader reader(std::move(fd), max_line);
  std::vector<std::string> out;
  std::string line;
  while (reader.read_line(line)) {
    out.push_back(line);
    reuse_line_buffer(line);
  }
  return out;
}

TEST(LineReaderTest, ALineKeepsAtMostItsLimitAndTheRestIsSaidOnce) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* what;
    std::string input;
    std::size_t limit;
    std::vector<std::string> lines;
    std::vector<std::size_t> dropped;  // one WARN per cut line, in order
  };
  const std::vector<Case> cases = {
      {"short lines pass", "ab\ncd\r\n", 8, {"ab\n", "cd\r\n"}, {}},
      {"exactly the limit", "12345678\nx\n", 8, {"12345678\n", "x\n"}, {}},
      {"one byte over", "123456789\nx\n", 8, {"12345678\n", "x\n"}, {1}},
      {"a long line, then a short one", std::string(100, 'a') + "\nok\n", 8, {"aaaaaaaa\n", "ok\n"}, {92}},
      {"the stream ends inside a long line", std::string(30, 'b'), 8, {"bbbbbbbb"}, {22}},
      {"the cut never splits a character", "12345" + euro + euro + "\n", 7, {"12345\n"}, {6}},
      {"two long lines, each said", std::string(20, 'c') + "\n" + std::string(10, 'd') + "\n", 8,
       {"cccccccc\n", "dddddddd\n"}, {12, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log::CaptureSink logs;
    Fed fed(c.input);
    EXPECT_EQ(read_all_lines(std::move(fed.read), c.limit), c.lines);
    std::vector<std::size_t> said;
    for (const auto& r : logs.records()) {
      if (r.level != log::Level::Warn || r.target != kProcessTarget || r.message != kLongLineLog) continue;
      for (const auto& [k, v] : r.fields) {
        if (k == "dropped") said.push_back(std::stoul(v));
      }
    }
    EXPECT_EQ(said, c.dropped) << logs.dump();
  }
}

// 32 MiB without a line feed, then a progress line: the reader's memory
// stays near one line's limit, and the progress still counts.
TEST(LineReaderTest, AFloodWithoutLineFeedsStaysBoundedForEachReader) {
  const std::string flood = std::string(32u << 20, 'x') + "\nframe=5\n";
  {
    Fed fed(flood);
    auto progress = std::make_shared<ChildProgress>();
    app::testing::AllocationScope scope;
    read_child_progress(progress, std::move(fed.read), nullptr);
    EXPECT_LE(scope.largest(), 4 * kMaxLineBytes);
    EXPECT_TRUE(progress->frames_seen.load());
    const auto kept = progress->recent_lines();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].size(), kMaxLineBytes);
  }
  {
    log::CaptureSink logs;
    Fed fed(flood);
    app::testing::AllocationScope scope;
    log_stderr_lines(std::move(fed.read));
    EXPECT_LE(scope.largest(), 4 * kMaxLineBytes);
    EXPECT_EQ(logs.count(log::Level::Warn, kProcessTarget, kLongLineLog), 1u) << logs.dump();
    EXPECT_EQ(logs.count(log::Level::Warn, kRenderTarget, "frame=5"), 1u);
  }
}

// A stand-in program: `body` is shell text; the pid of the script is in "pid".
stdfs::path script(const stdfs::path& dir, const std::string& name, const std::string& body) {
  stdfs::create_directories(dir);
  const auto program = dir / name;
  std::ofstream(program) << "#!/bin/sh\necho $$ > '" << (dir / (name + ".pid")).string() << "'\n" << body << "\n";
  stdfs::permissions(program, stdfs::perms::owner_all);
  return program;
}

int pid_in(const stdfs::path& file) {
  int pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// The listing of a program that floods: cut at 4 MiB, the child ended, the
// listing still used as far as it goes.
TEST(ChildOutputTest, AListingIsCutAtItsCapAndTheChildEnded) {
  const auto dir = app::testing::test_dir();
  const auto flood = script(dir, "ffmpeg", "echo ' V....D libx264  H.264'\nexec yes 0123456789abcdef");
  const auto t0 = Clock::now();
  const std::string listing = handlers::ffmpeg_encoders(flood.string(), 20s);
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_EQ(listing.size(), kMaxListingBytes);
  EXPECT_NE(listing.find("libx264"), std::string::npos);
  EXPECT_TRUE(kestrune::testing::reaped_within(pid_in(dir / "ffmpeg.pid"), 2000ms));

  // The same cap through the helper itself, on the error stream.
  platform::SpawnSpec spec;
  spec.program = script(dir, "loud", "exec yes 0123456789abcdef >&2").string();
  const auto out = run_for_output(spec, OutputStream::Error, 20s, 1000);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->end, ChildOutput::End::Cut);
  EXPECT_EQ(out->text.size(), 1000u);
  EXPECT_TRUE(kestrune::testing::reaped_within(pid_in(dir / "loud.pid"), 2000ms));
}

// Each reader of a child's output answers soon after the child exits even
// when a grandchild it left in its group holds the pipe (the grandchild is
// ended with the group), and at its deadline when one that left the group
// holds it.
TEST(ChildOutputTest, AGrandchildHoldingThePipeCannotHoldTheReader) {
  const auto dir = app::testing::test_dir();
  // Leaves a sleeping child with the same standard output and error, then exits.
  const std::string leave = "sleep 60 &\necho $! > '" + (dir / "grandchild.pid").string() + "'\n";
  // The same, but the sleeper leads a session of its own, out of the group.
  const std::string escape = "setsid sleep 60 &\nsleep 0.2\necho $! > '" + (dir / "grandchild.pid").string() + "'\n";
  struct Case {
    const char* what;
    std::string body;
    std::function<bool(const stdfs::path&, std::chrono::milliseconds)> read;  // true when the answer is right
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds within;
  };
  const auto encoders = [](const stdfs::path& p, std::chrono::milliseconds d) {
    return handlers::ffmpeg_encoders(p.string(), d).find("libx264") != std::string::npos;
  };
  const auto render = [](const stdfs::path& p, std::chrono::milliseconds d) {
    const auto report = caps::run_render_probe(p.string(), d);
    return report && report->find("h264") != std::string::npos;
  };
  const auto sources = [](const stdfs::path& p, std::chrono::milliseconds) {
    return list_pulse_sources(p.string()) == std::vector<std::string>{"null.monitor"};
  };
  const std::vector<Case> cases = {
      {"encoder listing", "echo ' V....D libx264 H.264'\n" + leave, encoders, 15000ms, 3000ms},
      {"viewer program probe", "echo '[{\"codec\":\"h264\",\"ok\":true}]'\n" + leave, render, 15000ms, 3000ms},
      {"audio source listing", "echo '* null.monitor [Monitor of Null] (source)'\n" + leave, sources, kProbeDeadline,
       3000ms},
      {"encoder listing, the holder out of the group", "echo ' V....D libx264 H.264'\n" + escape, encoders, 2000ms,
       6000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove(dir / "grandchild.pid");
    const auto program = script(dir, "tool", c.body);
    const auto t0 = Clock::now();
    EXPECT_TRUE(c.read(program, c.deadline));
    EXPECT_LT(Clock::now() - t0, c.within);
    const int grandchild = pid_in(dir / "grandchild.pid");
    ASSERT_GT(grandchild, 0);
    if (std::string_view(c.what).find("out of the group") == std::string_view::npos) {
      // Ended with the group (whoever reaps it).
      EXPECT_TRUE(kestrune::testing::ends_within(grandchild, 2000ms))
          << "the grandchild " << grandchild << " still runs";
    } else {
      (void)::kill(grandchild, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace kestrune::app::process
