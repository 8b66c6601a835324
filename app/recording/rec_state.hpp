#pragma once
// The viewer-side recording state as the pages see it: the reply of the
// recording commands and the payload of the "rec-state" event. One record,
// one writer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::app::recording {

struct RecState {
  std::uint64_t id = 0;  // the session
  bool on = false;
  std::uint64_t since_ms = 0;  // wall clock, ms since 1970-01-01 UTC
  std::string file;
  std::vector<std::string> files;  // written in this session
  std::uint64_t duration_ms = 0;
  std::string error;
  friend bool operator==(const RecState&, const RecState&) = default;
};

// Milliseconds since 1970 for `since_ms`; 0 for an instant before that.
std::uint64_t wall_ms(std::chrono::system_clock::time_point t);

// {"id":..,"on":..,"since_ms":..,"file":..,"files":[..],"duration_ms":..,"error":..}
std::string rec_state_json(const RecState& state);

// The status command's reply: null without a record, else the record.
std::string status_reply(const std::optional<RecState>& state);

}  // namespace kestrune::app::recording
