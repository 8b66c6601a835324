#pragma once
// The command line of kestrune: the auto-connect request and the slot that
// start-up fills with it once.

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::app {

inline constexpr std::string_view kConnectOption = "--connect";
// Whatever follows it is readable by every local user in /proc/<pid>/cmdline
// for as long as the process runs: a launcher should pass a one-time text.
inline constexpr std::string_view kConnectPasswordOption = "--connect-pw";
inline constexpr std::string_view kModeOption = "--mode";
inline constexpr std::string_view kNoFullscreenOption = "--nofullscreen";
inline constexpr std::string_view kNoFullscreenOptionAlt = "--no-fullscreen";
inline constexpr std::string_view kModeGame = "game";
inline constexpr std::string_view kModeRemote = "remote";

struct AutoConnectTarget {
  std::string id;    // a device id or an address
  std::string pw;    // empty when no password was given
  std::string mode;  // kModeGame or kModeRemote
  bool nofullscreen = false;
  friend bool operator==(const AutoConnectTarget&, const AutoConnectTarget&) = default;
};

// Every argument is looked at, the program path included, and a value is
// looked at as an option too. Only the first "--connect", "--connect-pw" and
// "--mode" that has a following argument counts.
std::optional<AutoConnectTarget> parse_cli(std::span<const std::string> args);

// A value written once; later writes are ignored.
template <class T>
class OnceSlot {
 public:
  // True when this call wrote the value.
  bool set(T value) {
    std::scoped_lock lock(mu_);
    if (written_) return false;
    value_ = std::move(value);
    written_ = true;
    return true;
  }
  // Nothing until written.
  std::optional<T> get() const {
    std::scoped_lock lock(mu_);
    if (!written_) return std::nullopt;
    return value_;
  }

 private:
  mutable std::mutex mu_;  // guards written_ and value_
  bool written_ = false;
  T value_{};
};

// The process-wide CLI launch slot: what start-up parsed (present or absent).
OnceSlot<std::optional<AutoConnectTarget>>& cli_launch_slot();

}  // namespace kestrune::app
