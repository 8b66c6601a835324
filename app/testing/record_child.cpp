// Records the datagrams of a capture file into a folder and then waits to be
// killed, for the tests of the journal left by a recorder that died.
// Arguments: <folder> <stem> <capture file>. The file holds records of a
// 4-byte big-endian length, one byte (1 video, 0 audio) and the datagram.
// Prints "recording" once a file has started and every datagram is pushed.
// With a fifth argument "finish" it finishes instead and prints the outcome
// ("file <path>", "error <text>") and every WARN ("warn <message>"); a file
// size limit then answers writes with an error, not with a signal.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <signal.h>

#include "app/recording/recorder.hpp"
#include "kestrune-core/log/capture.hpp"

int main(int argc, char** argv) {
  using namespace kestrune;
  if (argc != 4 && argc != 5) return 2;
  const bool finish = argc == 5 && std::string(argv[4]) == "finish";
  if (finish) ::signal(SIGXFSZ, SIG_IGN);
  core::log::CaptureSink cap;
  std::ifstream in(argv[3], std::ios::binary);
  std::vector<std::pair<Bytes, bool>> datagrams;
  for (;;) {
    unsigned char head[5];
    if (!in.read(reinterpret_cast<char*>(head), 5)) break;
    const std::size_t len = (std::size_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    Bytes d(len);
    if (!in.read(reinterpret_cast<char*>(d.data()), static_cast<std::streamsize>(len))) break;
    datagrams.emplace_back(std::move(d), head[4] == 1);
  }
  std::atomic<bool> started{false};
  app::recording::RecorderConfig config;
  config.ffmpeg = "ffmpeg";
  config.dir = argv[1];
  config.stem = argv[2];
  config.on_event = [&](const app::recording::RecorderEvent& e) {
    if (std::holds_alternative<app::recording::FileStarted>(e)) started = true;
  };
  auto recorder = app::recording::Recorder::start(std::move(config));
  if (!recorder) return 1;
  for (auto& [d, video] : datagrams) {
    recorder->push(std::move(d), video);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (finish) {
    auto out = recorder->finish();
    for (const auto& f : out.files) std::printf("file %s\n", f.c_str());
    if (out.error) std::printf("error %s\n", out.error->c_str());
    for (const auto& r : cap.records()) {
      if (r.level == core::log::Level::Warn) std::printf("warn %s\n", r.message.c_str());
    }
    return 0;
  }
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The last frames reach the journal within the writer's next wake-ups.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("recording\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
