// Records the datagrams of a capture file into a folder and then waits to be
// killed, for the tests of the journal left by a recorder that died.
// Arguments: <folder> <stem> <capture file>. The file holds records of a
// 4-byte big-endian length, one byte (1 video, 0 audio) and the datagram.
// Prints "recording" once a file has started and every datagram is pushed.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "app/recording/recorder.hpp"

int main(int argc, char** argv) {
  using namespace kestrune;
  if (argc != 4) return 2;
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
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The last frames reach the journal within the writer's next wake-ups.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("recording\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
