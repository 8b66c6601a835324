#pragma once
// A viewer that falls behind skips to the next key unit: once the queue has
// lost a unit that later ones may refer to, every unit up to the next key
// unit is discarded instead of decoded (decoding them smears the picture
// until a key picture comes), and the application is told on the status
// lines that a key picture is needed, at once and then once a second while
// the wait lasts. The window keeps the last clean picture meanwhile.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "kestrune-render/stream/access_unit_queue.hpp"
#include "kestrune-render/win/status_lines.hpp"
#include "platform/clock.hpp"

namespace kestrune::render::win {

inline constexpr std::chrono::seconds kNeedKeyRepeat{1};
inline constexpr std::string_view kWaitingForKey = "waiting for a key picture; units skipped: ";

struct KeyWait {
  bool waiting = false;
  std::optional<platform::MonoTime> said;  // when the need was last said in this wait
  std::uint64_t skipped = 0;               // units discarded in this wait
};

// Takes the discarded units out of `taken` and says the need when due.
// Answers how many were discarded.
std::size_t skip_to_key(KeyWait& wait, stream::TakenAccessUnits& taken, platform::MonoTime now,
                        const StatusSink& status);

// For the stopped panel while a wait lasts.
std::string key_wait_reason(const KeyWait& wait);

}  // namespace kestrune::render::win
