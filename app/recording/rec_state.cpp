/*
 * Builds JSON text from a RecState; the record and the status reply share one private writer, so
 * their fields cannot drift apart.
 */
#include "app/recording/rec_state.hpp"

#include "kestrune-core/json/writer.hpp"

namespace kestrune::app::recording {

namespace {

// Each key is written even when its value is empty or zero, so the object's shape never varies.
void write_rec_state(core::json::Writer& w, const RecState& s) {
  w.begin_object();
  w.key("id");
  w.unsigned_integer(s.id);
  w.key("on");
  w.boolean(s.on);
  w.key("since_ms");
  w.unsigned_integer(s.since_ms);
  w.key("file");
  w.string(s.file);
  w.key("files");
  w.begin_array();
  for (const auto& f : s.files) w.string(f);
  w.end_array();
  w.key("duration_ms");
  w.unsigned_integer(s.duration_ms);
  w.key("error");
  w.string(s.error);
  w.end_object();
}

}  // namespace

std::uint64_t wall_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Checked before the cast: -1 ms would otherwise wrap to 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string rec_state_json(const RecState& state) {
  core::json::Writer w;
  write_rec_state(w, state);
  return w.take();
}

std::string status_reply(const std::optional<RecState>& state) {
  // The bare JSON literal, without quotes, so the reply still parses.
  if (!state) return "null";
  return rec_state_json(*state);
}

}  // namespace kestrune::app::recording
