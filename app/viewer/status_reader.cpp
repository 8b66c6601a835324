/*
 * Turns the viewer program's text output into page events and two callbacks. read_status takes
 * lines from the pipe until it ends or a line is not UTF-8, and handle_line compares each with the
 * known forms in turn, while ReaderState carries what must be remembered from line to line.
 * spawn_reader runs this on a detached thread, so events are emitted and callbacks run there, and
 * whatever the callbacks capture must stay valid that long.
 */
#include "app/viewer/status_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/process/line_reader.hpp"
#include "common/fatal.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/thread.hpp"

namespace kestrune::app::render_stats {

namespace log = core::log;
namespace json = core::json;

namespace {

constexpr std::string_view kFpsPrefix = "vidsink-fps ";
constexpr std::string_view kDimsPrefix = "vidsink-dims ";
constexpr std::string_view kDecPrefix = "vidsink-dec ";
constexpr std::string_view kNeedKeyLine = "vidsink-needkey";

// from_chars takes no leading plus sign, so one is removed first. The whole text must be digits
// and fit: "+12" gives 12, while "12a", "++12" and 4294967296 give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A missing word becomes an empty view, which parse_amount reads as 0 and parse_dims as no size,
// so a short line needs no checks of its own.
std::string_view word(const std::vector<std::string_view>& words, std::size_t i) {
  return i < words.size() ? words[i] : std::string_view{};
}

void emit(const shell::AppHandle& app, std::string_view event, json::Value payload) {
  shell::emit_all(app, event, payload);
}

// Lives as long as one reader. ready_id ties the ready mark to an id, so a changed id gets a ready
// event of its own.
struct ReaderState {
  bool first_line_done = false;
  bool ready = false;
  std::uint64_t ready_id = 0;
};

void handle_line(const shell::AppHandle& app, std::uint64_t id, std::string_view line, ReaderState& state,
                 const Engage& engage, const NeedKey& need_key) {
  if (!state.first_line_done) {
    log::info(kLogTarget, kFirstLine, {{"line", line}});
    state.first_line_done = true;
  }
  // The words are rate, size, megabits and decode time: "vidsink-fps 59.9 1920x1080 12.5 3.1"
  // gives fps 59.9, dims 1920 and 1080, mbps 12.5 and decode_ms 3.1.
  if (line.starts_with(kFpsPrefix)) {
    const auto words = core::text::split_white_space(line.substr(kFpsPrefix.size()));
    const double fps = parse_amount(word(words, 0));
    const auto dims = parse_dims(word(words, 1));
    const double mbps = parse_amount(word(words, 2));
    const double decode_ms = parse_amount(word(words, 3));
    // A size such as 0x0 sends no size event, but the statistics below still go out.
    if (dims && dims->first >= 2 && dims->second >= 2) {
      emit(app, kDimsEvent, json::Value::Array{json::Value(id), json::Value(dims->first), json::Value(dims->second)});
    }
    log::debug(kLogTarget, kStats, {{"fps", fps}, {"mbps", mbps}, {"decode_ms", decode_ms}});
    auto stats = json::Value::object();
    stats.set("id", id);
    stats.set("fps", fps);
    // A constant, since none of the four words read above carries a count of drops.
    stats.set("drops", std::int64_t{0});
    stats.set("mbps", mbps);
    stats.set("decodeMs", decode_ms);
    emit(app, kStatsEvent, std::move(stats));
    // Placed after the statistics so that those go out for every such line, and the ready event
    // only once per id.
    if (state.ready && state.ready_id == id) return;
    // Either value above 0 is enough; a line of zeros leaves the reader not ready, and a later
    // line can still set it.
    if (fps > 0 || mbps > 0) {
      emit(app, kReadyEvent, json::Value(id));
      state.ready = true;
      state.ready_id = id;
    }
    return;
  }
  if (line.starts_with(kDimsPrefix)) {
    if (auto dims = parse_dims(line.substr(kDimsPrefix.size()))) {
      emit(app, kDimsEvent, json::Value::Array{json::Value(id), json::Value(dims->first), json::Value(dims->second)});
    }
    return;
  }
  if (line.starts_with(kDecPrefix)) {
    const auto words = core::text::split_white_space(line.substr(kDecPrefix.size()));
    if (words.empty()) return;
    // The second word is optional: with only a decoder name on the line, the page gets "na" in its
    // place.
    const auto hw = words.size() > 1 ? words[1] : std::string_view("na");
    emit(app, kDecoderEvent, json::Value::Array{json::Value(id), json::Value(words[0]), json::Value(hw)});
    return;
  }
  if (core::text::trim(line) == kNeedKeyLine) {
    if (need_key) need_key();
    return;
  }
  // The last form tried, compared word by word so that extra spaces or further words do not
  // matter. A line that matches nothing is ignored.
  const auto words = core::text::split_white_space(line);
  if (word(words, 0) == "ov" && word(words, 1) == "engage" && engage) engage(app);
}

}  // namespace

// "1920x1080" gives 1920 and 1080. "1920x1080x2" gives nothing, as "1080x2" is not a number, and
// neither does "1920 x 1080", because only the outer spaces are trimmed. 0x0 passes, so a caller
// that needs a minimum must check it.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_dims(std::string_view text) {
  text = core::text::trim(text);
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = parse_u32(text.substr(0, x));
  auto h = parse_u32(text.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return std::pair{*w, *h};
}

double parse_amount(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return 0;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  // from_chars also accepts "inf" and "nan", which must not reach the page's JSON as numbers. Text
  // with a unit such as "12.5ms" has already counted as 0 above.
  if (!std::isfinite(v) || v < 0) return 0;
  return v;
}

void read_status(shell::AppHandle app, std::uint64_t session_id, platform::OwnedFd stdout_pipe, IdCell id_cell,
                 Engage engage, NeedKey need_key) {
  process::LineReader reader(std::move(stdout_pipe));
  ReaderState state;
  std::string line;
  while (true) {
    process::reuse_line_buffer(line);
    if (!reader.read_line(line)) break;
    // Checked before any of the line reaches the log or an event.
    if (!core::text::is_valid_utf8(line)) break;
    // Read anew for each line, so an id stored in the cell while the reader runs applies from the
    // next line handled.
    const auto id = id_cell ? id_cell->load() : session_id;
    handle_line(app, id, process::without_line_ending(line), state, engage, need_key);
  }
}

void spawn_reader(const shell::AppHandle& app, std::uint64_t session_id, platform::OwnedFd stdout_pipe,
                  IdCell id_cell, Engage engage, NeedKey need_key) {
  // The descriptor can only be moved, so it travels in a shared pointer that keeps the closure
  // copyable; the thread then moves it out.
  auto pipe = std::make_shared<platform::OwnedFd>(std::move(stdout_pipe));
  auto started = platform::start_detached_thread(
      {}, [app, session_id, pipe, id_cell = std::move(id_cell), engage = std::move(engage),
           need_key = std::move(need_key)]() mutable {
        read_status(std::move(app), session_id, std::move(*pipe), std::move(id_cell), std::move(engage),
                    std::move(need_key));
      });
  if (!started) fatal("failed to spawn thread");
}

}  // namespace kestrune::app::render_stats
