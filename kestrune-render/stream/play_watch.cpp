/*
 * Turns the event counts of one window into the lines worth saying and picks the one that best
 * explains a stream that does not play.
 */
#include "kestrune-render/stream/play_watch.hpp"

#include <fmt/format.h>

namespace kestrune::render::stream {

WatchWord PlayWatch::tick(platform::MonoTime now) {
  WatchWord word;
  if (now - window_start_ < kPlayWatchWindow) return word;
  if (filtered_ > 0) {
    word.lines.push_back(fmt::format(fmt::runtime(kFilteredFrom), filtered_, last_filtered_.to_string()));
  }
  if (units_ > 0) {
    quiet_said_ = false;
  } else if (datagrams_ > 0 || !quiet_said_) {
    word.lines.push_back(fmt::format(fmt::runtime(kNoUnitFrom), datagrams_));
    // Windows of 40, 0 and 0 datagrams without a unit give two lines, then silence.
    quiet_said_ = datagrams_ == 0;
  }
  // What the filter dropped is the cause when it is all that came.
  if (!word.lines.empty()) word.reason = filtered_ > 0 && datagrams_ == 0 ? word.lines.front() : word.lines.back();
  window_start_ = now;
  datagrams_ = 0;
  units_ = 0;
  filtered_ = 0;
  return word;
}

}  // namespace kestrune::render::stream
