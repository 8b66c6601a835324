#pragma once
// What the sound tests share: a simulated machine (sound system, a marker
// folder, a clock that moves only at the capture's pauses) and the reading
// end of a capture's pipe.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/process.hpp"
#include "kestrune-core/audio/host.hpp"
#include "platform/descriptor.hpp"
#include "platform/sim/audio.hpp"
#include "platform/sim/clock.hpp"

namespace kestrune::core::audio::testing {

// Every pause moves the clock at once; the test acts at each one.
class StepSleeper final : public platform::Sleeper {
 public:
  explicit StepSleeper(platform::sim::ManualClock& clock) : clock_(clock) {}
  void sleep_until(platform::MonoTime deadline) override {
    const auto d = deadline - clock_.now();
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    clock_.advance(d);
    if (on_pause) on_pause(pauses.back());
  }
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void(std::chrono::milliseconds)> on_pause;

  std::size_t count(std::chrono::milliseconds d) const {
    std::size_t n = 0;
    for (auto p : pauses) n += p == d;
    return n;
  }

 private:
  platform::sim::ManualClock& clock_;
};

// The test's end of a capture pipe, read without blocking.
class PipeReader {
 public:
  PipeReader() {
    auto ends = platform::make_pipe();
    if (ends) {
      read_ = std::move(ends->read);
      write_ = std::move(ends->write);
      ::fcntl(read_.get(), F_SETFL, O_NONBLOCK);
    }
  }
  bool ok() const { return read_.valid() && write_.valid(); }
  // The write end, for the capture (once).
  platform::OwnedFd take_writer() { return std::move(write_); }
  // Everything written since the last call.
  Bytes take() {
    Bytes out;
    std::uint8_t buf[65536];
    while (read_.valid()) {
      const ssize_t n = ::read(read_.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  void close() { read_.reset(); }
  bool closed() const { return !read_.valid(); }

 private:
  platform::OwnedFd read_;
  platform::OwnedFd write_;
};

// A simulated machine with its own marker folder.
struct SimMachine {
  explicit SimMachine(const std::string& name) : home(kestrune::testing::scratch_dir("audio-" + name)), sleeper(clock) {
    host.system = &audio;
    host.clock = &clock;
    host.sleeper = &sleeper;
    const std::string root = home;
    host.env = [root](std::string_view var) -> std::optional<std::string> {
      if (var == fs::kHomeRootEnv) return root;
      return std::nullopt;
    };
  }

  std::string home;
  platform::sim::SimAudio audio;
  platform::sim::ManualClock clock;
  StepSleeper sleeper;
  AudioHost host;
};

inline platform::audio::Error sim_error(std::uint32_t code, std::string text) {
  return platform::audio::Error::other(code, std::move(text));
}

inline Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + 1);
  return b;
}

inline bool all_zero(const Bytes& b) {
  for (auto v : b) {
    if (v != 0) return false;
  }
  return true;
}

}  // namespace kestrune::core::audio::testing
