#pragma once
// Video clips made by ffmpeg for the decoding tests, and the access units
// our receiver assembles from RTP that some sender puts on a loopback port.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/process.hpp"
#include "kestrune-render/stream/receiver.hpp"

namespace kestrune::testing {

struct ClipPart {
  int width = 0;
  int height = 0;
  int frames = 0;
};

struct Clip {
  std::string path;  // the elementary stream, or empty when it could not be made
  std::string log;
  int frames = 0;
};

// Each part encoded on its own (no B pictures, one key picture at its start)
// and the streams joined, so the size changes at every part boundary.
inline Clip make_clip(const std::string& dir, const std::string& encoder, const std::string& format,
                      const std::vector<ClipPart>& parts, const std::string& extra = "") {
  Clip clip;
  std::string files;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ClipPart& p = parts[i];
    const std::string part = dir + "/part" + std::to_string(i) + "." + format;
    const std::string cmd = "timeout 120 ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=" +
                            std::to_string(p.width) + "x" + std::to_string(p.height) + ":rate=30 -frames:v " +
                            std::to_string(p.frames) + " -pix_fmt yuv420p -bf 0 -g 1000 -c:v " + encoder + " " +
                            extra + " -f " + format + " " + shell_quote(part) + " 2>>" + shell_quote(dir + "/make.log");
    if (run_shell(cmd) != 0) {
      clip.log = read_file(dir + "/make.log");
      return clip;
    }
    files += " " + shell_quote(part);
    clip.frames += p.frames;
  }
  clip.path = dir + "/clip." + format;
  if (run_shell("cat" + files + " >" + shell_quote(clip.path)) != 0) clip.path.clear();
  return clip;
}

struct Received {
  std::vector<render::stream::AccessUnit> units;
  int sender_exit = -1;
  std::string diag;
};

// Waits until this many units have arrived (false after 5 s without them).
using ArrivedWait = std::function<bool(std::size_t count)>;

// Runs our receiver on a loopback port, then `send(port, arrived)` (which
// answers the sender's exit code), and collects units until `expected` have
// arrived or the sender's last datagrams have had time to come in.
inline Received receive_units(render::stream::VideoCodec codec,
                              const std::function<int(std::uint16_t, const ArrivedWait&)>& send,
                              std::size_t expected) {
  using namespace std::chrono_literals;
  Received out;
  std::mutex mu;  // guards out.units and out.diag
  std::condition_variable arrived_cv;
  auto queue = std::make_shared<render::stream::AccessUnitQueue>([&](std::string_view l) {
    std::scoped_lock lock(mu);
    out.diag += l;
  });
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<std::uint16_t> bound;
  render::stream::ReceiverDeps deps;
  deps.on_bound = [&](const platform::IpEndpoint& local) { bound.set_value(local.port); };
  deps.diag = [&](std::string_view l) {
    std::scoped_lock lock(mu);
    out.diag += l;
  };
  std::thread receiver([&] { render::stream::run_receiver(0, codec, queue, stop, deps); });
  auto port = bound.get_future();
  if (port.wait_for(5s) != std::future_status::ready) {
    stop->store(true);
    receiver.join();
    out.diag += "receiver did not bind\n";
    return out;
  }

  // The main loop's part: take everything, often enough that the backlog
  // rules never drop a unit.
  std::atomic<bool> sending{true};
  std::thread consumer([&] {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      auto taken = queue->take_all();
      {
        std::scoped_lock lock(mu);
        for (auto& e : taken.entries) out.units.push_back(std::move(e.unit));
        if (out.units.size() >= expected) break;
      }
      if (!taken.entries.empty()) arrived_cv.notify_all();
      const auto now = std::chrono::steady_clock::now();
      if (!sending && deadline > now + 3s) deadline = now + 3s;  // what is still on its way
      if (now > deadline) break;
      std::this_thread::sleep_for(1ms);
    }
    arrived_cv.notify_all();
  });
  const ArrivedWait arrived = [&](std::size_t count) {
    std::unique_lock lock(mu);
    return arrived_cv.wait_for(lock, 5s, [&] { return out.units.size() >= count; });
  };
  out.sender_exit = send(port.get(), arrived);
  sending = false;
  consumer.join();
  stop->store(true);
  receiver.join();
  return out;
}

// ffmpeg copying an elementary stream to RTP on the port, at its frame rate.
inline int ffmpeg_rtp_send(const Clip& clip, const std::string& format, std::uint16_t port, const std::string& log) {
  return run_shell("timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -re -fflags +genpts -f " + format +
                   " -framerate 30 -i " + shell_quote(clip.path) + " -c copy -f rtp rtp://127.0.0.1:" +
                   std::to_string(port) + " >/dev/null 2>" + shell_quote(log));
}

}  // namespace kestrune::testing
