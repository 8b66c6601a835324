// The application's client against the stand-in service and worker, a real
// root process on real sockets in a test folder.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include "kestrune-core/log/capture.hpp"
#include "kestrune-desktop-helper/client/desktop_helper_client.hpp"
#include "kestrune-desktop-helper/client/input_backend.hpp"
#include "kestrune-desktop-helper/pipe/connect.hpp"
#include "platform/thread.hpp"
#include "support/desk_worker.hpp"

namespace kestrune::desktop_helper {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::ImageAt;
using testing::Installation;
using testing::Stub;
namespace stub = tools::desk_worker_stub;

constexpr uid_t kNobody = 65534;

CaptureStart capture_start() {
  CaptureStart c;
  c.width = 1280;
  c.height = 720;
  c.fps = 60;
  c.bitrate_kbps = 8000;
  c.dest = "rtp://127.0.0.1:5004";
  c.codec = "h264";
  c.draw_mouse = true;
  return c;
}

std::string text(const Request& r) { return r.encode(); }
const std::string kState = text(Request::State{});
const std::string kFlushHeld = text(Request::FlushHeld{});

class Client : public testing::StubTest {};

Error denied(std::string_view text) { return Error{ErrorKind::PermissionDenied, std::string(text)}; }

TEST_F(Client, TheEndpointNameMustBeAWorkerPipe) {
  struct Case {
    std::vector<std::string> args;
    bool opens;
  };
  const std::vector<Case> cases = {
      {{"--name-length", "26"}, true},  // the prefix alone
      {{}, true},
      {{"--name-length", "97"}, false},
      {{"--name-length", "25"}, false},
      {{"--service-reply", "ok"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto s = start(c.args);
    auto worker = open_worker();
    if (c.opens) {
      EXPECT_TRUE(worker.ok()) << worker.error().to_string();
    } else {
      ASSERT_FALSE(worker.ok());
      EXPECT_EQ(worker.error().to_string(), client::kNoWorker);
    }
  }
}

TEST_F(Client, TheWorkerPipeMustBeServedByTheEndpointsProcess) {
  // Another genuine helper: installed, root, listening in a folder of its own.
  testing::TempDir other_dir;
  Stub genuine(inst_.service(), {}, {"KESTRUNE_SERVICE_DIR=" + other_dir.path().string()});
  ASSERT_TRUE(genuine.ready());
  for (const std::uint32_t pid : {static_cast<std::uint32_t>(::getpid()), genuine.pid()}) {
    SCOPED_TRACE(pid);
    auto s = start({"--endpoint-pid", std::to_string(pid)});
    auto worker = open_worker();
    ASSERT_FALSE(worker.ok());
    EXPECT_EQ(worker.error(), denied(pipe::kUnexpectedServer));
  }
}

TEST_F(Client, OnlyARootServiceFromTheApplicationsFolderIsTrusted) {
  {
    auto s = start({"--drop-to", std::to_string(kNobody)});
    EXPECT_EQ(open_worker().error(), denied(security::kUntrustedService));
  }
  {
    const auto elsewhere = inst_.root() / "elsewhere" / "kestrune-service";
    Installation::place(KESTRUNE_DESK_WORKER_STUB, elsewhere);
    auto s = start({}, elsewhere);
    EXPECT_EQ(open_worker().error(), denied(security::kUntrustedService));
  }
  {
    // The application reached through another path to the same folder.
    const auto alias = inst_.root() / "alias";
    std::filesystem::create_directory_symlink(inst_.folder(), alias);
    ImageAt aliased(alias / "kestrune");
    const client::Connections through_alias{*pipes_, security::System{aliased, std::nullopt}};
    auto s = start();
    auto worker = DesktopHelperClient::open_worker(through_alias);
    EXPECT_TRUE(worker.ok()) << worker.error().to_string();
  }
}

TEST_F(Client, ACaptureStartMustBeAnsweredByOk) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--start-reply", "state"}, std::string(client::kUnexpectedCaptureResponse)},
      {{"--start-reply", "err", "--err-text", "no encoder on output 0"}, "no encoder on output 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto s = start(c.args);
    auto client = start_client(Request{capture_start()});
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().to_string(), c.error);
    // The worker pipe was closed at once: the worker sees its end, not a 5 s silence.
    const std::string end = s->end();
    EXPECT_EQ(end.find("timed out"), std::string::npos) << end;
    EXPECT_EQ(s->request_texts(), std::vector<std::string>{text(Request{capture_start()})});
  }
}

TEST_F(Client, ACaptureClientKeepsTheWorkersStateCurrent) {
  auto s = start();
  auto client = start_client(Request{capture_start()});
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  EXPECT_TRUE(client->alive());
  EXPECT_EQ(client->output(), 2u);
  EXPECT_EQ(client->build_gen(), 1u);
  EXPECT_EQ(client->encode_us(), 4000u);

  client->send(Request::SetBitrate{6000});
  client->send(Request::RequestIdr{});
  // Idle, the thread polls; each state reply counts up build_gen.
  ASSERT_TRUE(s->wait_for([](const auto& l) { return count_of(l, stub::kRequestPrefix) >= 6; }));
  client->stop();
  EXPECT_FALSE(client->alive());
  EXPECT_GE(client->build_gen(), 2u);
  // A worker allows no input during a capture, so the last flush_held ends it.
  EXPECT_EQ(s->end(), std::string(stub::kEndPrefix) + "ended by flush_held");

  const auto got = s->request_texts();
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(got[0], text(Request{capture_start()}));
  EXPECT_EQ(got[1], kState);
  EXPECT_EQ(got[2], text(Request::SetBitrate{6000}));
  EXPECT_EQ(got[3], text(Request::RequestIdr{}));
  for (std::size_t i = 4; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], kState);
  EXPECT_EQ(got.back(), kFlushHeld);
}

TEST_F(Client, AStateOfAnEndedCaptureEndsTheClientAtOnce) {
  auto s = start({"--dead"});
  auto client = start_client(Request{capture_start()});
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  EXPECT_FALSE(client->alive());
  client->send(Request::RequestIdr{});  // dropped
  EXPECT_EQ(s->end(), std::string(stub::kEndPrefix) + "ended by flush_held");
  EXPECT_EQ(s->request_texts(), (std::vector<std::string>{text(Request{capture_start()}), kState, kFlushHeld}));
}

TEST_F(Client, AnInputClientStreamsWithoutWaitingAndPollsTheWorker) {
  auto s = start();
  auto client = start_client(std::nullopt);
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  constexpr int kCount = 2000;
  platform::MonoTime next = platform::MonoClock::now();
  for (int i = 0; i < kCount; ++i) {
    client->send(Request::Pointer{static_cast<double>(i) / kCount, 0.5});
    next += 1ms;
    platform::sleep_until(next);
  }
  // Every pointer read before the client stops: stopping drops what is still queued.
  ASSERT_TRUE(s->wait_for([&](const std::vector<std::string>& lines) {
    const auto pointers = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find(R"( {"op":"pointer",)") != std::string::npos;
    });
    return pointers == kCount;
  }));
  EXPECT_TRUE(client->alive());
  // The worker answers ok to every poll: no state ever reached the cells.
  EXPECT_EQ(client->output(), 0u);
  EXPECT_EQ(client->build_gen(), 0u);
  EXPECT_EQ(client->encode_us(), 0u);
  client->stop();
  s->end();

  const auto got = s->requests();
  int pointers = 0;
  long first_pointer = -1;
  long last_pointer = 0;
  std::vector<long> polls;
  for (const auto& r : got) {
    if (r.json.starts_with(R"({"op":"pointer")")) {
      EXPECT_EQ(r.json, text(Request::Pointer{static_cast<double>(pointers) / kCount, 0.5}));
      ++pointers;
      if (first_pointer < 0) first_pointer = r.ms;
      last_pointer = r.ms;
    } else if (r.json == kState) {
      polls.push_back(r.ms);
    }
  }
  EXPECT_EQ(pointers, kCount);
  EXPECT_EQ(got.back().json, kFlushHeld);
  // Polls go on while the input flows (2 s of it): the gaps stay within a
  // few poll intervals (100 ms), with room for a busy machine's scheduling;
  // input that starved the polls would leave a gap of seconds.
  constexpr long kGapLimit = 300;
  long previous = first_pointer;
  for (long t : polls) {
    if (t <= first_pointer) continue;
    if (t > last_pointer) break;
    EXPECT_LE(t - previous, kGapLimit) << "no state between " << previous << " and " << t << " ms";
    previous = t;
  }
  EXPECT_LE(last_pointer - previous, kGapLimit);
}

TEST_F(Client, AFullQueueEndsTheClient) {
  // Answers the start's state and nothing after.
  auto s = start({"--answers", "2"});
  auto client = start_client(Request{capture_start()});
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  client->send(Request::SetBitrate{1000});
  // Once the worker has read it, the thread waits for the reply that never comes.
  ASSERT_TRUE(s->wait_for([](const auto& l) { return count_of(l, stub::kRequestPrefix) >= 3; }));
  for (std::uint32_t i = 0; i < client::kQueueCapacity; ++i) client->send(Request::SetBitrate{2000 + i});
  EXPECT_TRUE(client->alive());
  client->send(Request::SetBitrate{9999});
  EXPECT_FALSE(client->alive());
  client->send(Request::RequestIdr{});
  // The worker gives up after 5 s without a request, which ends the thread's
  // wait; nothing queued was written in between.
  EXPECT_EQ(s->end(), std::string(stub::kEndPrefix) + std::string(pipe::kResponseTimedOut));
  client->stop();
  EXPECT_EQ(s->request_texts(),
            (std::vector<std::string>{text(Request{capture_start()}), kState, text(Request::SetBitrate{1000})}));
}

TEST_F(Client, ACaptureStartTooLongForAFrameIsNotWritten) {
  auto s = start();
  CaptureStart c = capture_start();
  c.dest = "rtp://127.0.0.1:" + std::string(pipe::kMaxFrameBytes, '1');
  auto worker = open_worker();
  ASSERT_TRUE(worker.ok()) << worker.error().to_string();
  // Taken by the worker first, so what it reads (nothing) is what the client wrote.
  ASSERT_TRUE(s->wait_for([](const auto& l) { return count_of(l, stub::kWorkerClient) == 1; }));
  auto client = DesktopHelperClient::start_capture(std::move(worker).value(), Request{c});
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().to_string(), pipe::kInvalidFrameSize);
  s->end();
  EXPECT_TRUE(s->request_texts().empty()) << ::testing::PrintToString(s->lines());
}

TEST_F(Client, InputGoesThroughTheHelperWhenItAnswers) {
  auto s = start();
  core::log::CaptureSink logs;
  auto input = platform::input::x11_input(":0");
  InputBackend backend = DesktopHelperClient::connect_for_input(connections_, *input);
  auto* helper = std::get_if<InputBackend::DesktopHelper>(&backend.value);
  ASSERT_NE(helper, nullptr) << logs.dump();
  helper->client.send(Request::Key{30, true});
  ASSERT_TRUE(s->wait_for([&](const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.ends_with(" " + text(Request::Key{30, true})); });
  }));
  EXPECT_EQ(logs.count(core::log::Level::Warn, client::kClientTarget, client::kServiceUnavailable), 0u);
}

// No root needed: nothing listens, so no check is ever reached.
TEST(ClientWithoutService, InputFallsBackToThisDesktop) {
  testing::TempDir dir;
  auto pipes = platform::unix_pipes(dir.path());
  const client::Connections connections{*pipes, security::System{platform::os_processes(), std::nullopt}};
  auto input = platform::input::x11_input(":0");
  core::log::CaptureSink logs;
  const auto began = platform::MonoClock::now();
  InputBackend backend = DesktopHelperClient::connect_for_input(connections, *input);
  const auto took = platform::MonoClock::now() - began;
  EXPECT_TRUE(std::holds_alternative<InputBackend::Local>(backend.value));
  EXPECT_GE(took, pipe::kConnectDeadline);
  EXPECT_LT(took, pipe::kConnectDeadline + 2s);
  ASSERT_EQ(logs.count(core::log::Level::Warn, client::kClientTarget, client::kServiceUnavailable), 1u) << logs.dump();
  const auto record = logs.find(core::log::Level::Warn, client::kClientTarget, client::kServiceUnavailable);
  EXPECT_EQ(record->field("error"), Error::os(platform::OsError::from_code(ENOENT)).to_string());
}

}  // namespace
}  // namespace kestrune::desktop_helper
