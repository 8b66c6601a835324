#pragma once
// What the host's sound operations talk to: the sound system, the folder
// of their crash markers (from the environment, read at the edge) and the
// clock and sleeper of the capture's pauses. Tests hand in a simulation.

#include <chrono>

#include "kestrune-core/fs/paths.hpp"
#include "platform/audio.hpp"
#include "platform/clock.hpp"
#include "platform/thread.hpp"

namespace kestrune::core::audio {

struct AudioHost {
  platform::audio::AudioSystem* system = nullptr;
  fs::EnvLookup env = fs::process_env;
  platform::Clock* clock = nullptr;
  platform::Sleeper* sleeper = nullptr;

  void sleep_for(std::chrono::nanoseconds d) const { sleeper->sleep_until(clock->now() + d); }
};

// The machine's: its sound server, the process environment, real time.
inline AudioHost os_audio_host() {
  return AudioHost{&platform::audio::os_audio(), fs::process_env, &platform::system_clock(),
                   &platform::system_sleeper()};
}

// The per-call (or per-attempt) initialisation of the calling thread for the
// sound system, released only when it succeeded.
class ThreadScope {
 public:
  explicit ThreadScope(platform::audio::AudioSystem& system) : system_(system), ok_(system.initialize_thread().ok()) {}
  ~ThreadScope() {
    if (ok_) system_.uninitialize_thread();
  }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  platform::audio::AudioSystem& system_;
  bool ok_;
};

}  // namespace kestrune::core::audio
