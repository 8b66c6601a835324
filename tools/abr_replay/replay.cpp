/*
 * Turns a text trace into calls on the bitrate controller and writes what the controller answers
 * as text. run_trace() reads lines and hands each to Replay::run_line(), which splits it into
 * words, takes the first as the directive and checks the rest before it touches the controller.
 * The controller is the state that lives from line to line: the settings line creates it, and the
 * other directives need it to be there. Words, keys and values are views into the line being run,
 * so none of them may be kept after run_line() returns.
 */
#include "tools/abr_replay/replay.hpp"

#include <charconv>
#include <istream>
#include <limits>
#include <map>
#include <ostream>
#include <span>
#include <vector>

namespace kestrune::tools::abr_replay {

namespace {

using core::adapt::DelayState;
using core::adapt::OperatingPoint;
using core::adapt::RateController;
using core::adapt::RateDecision;
using core::adapt::RateReport;
using core::adapt::RateSettings;

constexpr std::string_view kSettings = "settings";
constexpr std::string_view kWindow = "window";
constexpr std::string_view kFast = "fast";
constexpr std::string_view kPacket = "packet";
constexpr std::string_view kHostKbps = "host_kbps";
constexpr std::string_view kFecShare = "fec_share";
constexpr std::string_view kMaxKbps = "max_kbps";
constexpr std::string_view kFixedLadder = "fixed_ladder";
// Stands for "no value" in both directions: in the trace for rtt and host_kbps, and in the printed
// decision for a field the controller left unset.
constexpr std::string_view kAbsent = "-";

using Error = Err<std::string>;

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The words are views into `s`, which must outlive them. Runs of spaces and tabs count as one
// separator, so " fast \t now=1" gives "fast" and "now=1", and a blank line gives an empty list.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

template <class U>
std::optional<U> parse_uint(std::string_view text) {
  U v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be used up, so "1.5" stops at the point and is refused. A minus sign is
  // no part of an unsigned number, and a value too big for U fails as well: "256" is refused for
  // an 8-bit key.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Accepts "nan" and "inf" too: the controller must take them.
template <class F>
std::optional<F> parse_float(std::string_view text) {
  F v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The key=value words of a directive, each key once and every key known.
class Keys {
 public:
  static Result<Keys, std::string> parse(std::span<const std::string_view> items,
                                         std::span<const std::string_view> known) {
    Keys keys;
    for (std::string_view item : items) {
      // The first "=" splits the word, so a value may hold further ones. An empty value gets
      // through here, as in "rtt=", and is left to the reader of that key.
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) return Error{"expected key=value, got " + quoted(item)};
      const std::string_view key = item.substr(0, eq);
      bool is_known = false;
      for (std::string_view k : known) is_known = is_known || k == key;
      if (!is_known) return Error{"unknown key " + quoted(key)};
      if (!keys.values_.emplace(key, item.substr(eq + 1)).second) return Error{"key " + quoted(key) + " given twice"};
    }
    // Goes in the order of `known`, so the error names the first missing key of that list:
    // "settings width=1" reports "height".
    for (std::string_view k : known) {
      if (!keys.values_.contains(k)) return Error{"missing key " + quoted(k)};
    }
    return keys;
  }

  // at() throws for a key that is not there. parse() has made sure that each key of its `known`
  // list is, so ask for no others.
  std::string_view operator[](std::string_view key) const { return values_.at(key); }

  template <class U>
  Result<U, std::string> uint(std::string_view key) const {
    const auto v = parse_uint<U>((*this)[key]);
    if (!v) return Error{quoted(key) + " needs a whole number, got " + quoted((*this)[key])};
    return *v;
  }

  template <class F>
  Result<F, std::string> number(std::string_view key) const {
    const auto v = parse_float<F>((*this)[key]);
    if (!v) return Error{quoted(key) + " needs a number, got " + quoted((*this)[key])};
    return *v;
  }

  Result<bool, std::string> flag(std::string_view key) const {
    const std::string_view v = (*this)[key];
    if (v == "0") return false;
    if (v == "1") return true;
    return Error{quoted(key) + " needs 0 or 1, got " + quoted(v)};
  }

 private:
  // Keys and values point into the trace line; a Keys object must not outlive it.
  std::map<std::string_view, std::string_view, std::less<>> values_;
};

std::string point_text(const OperatingPoint& p) {
  return std::to_string(p.width) + "x" + std::to_string(p.height) + "@" + std::to_string(p.fps);
}

// The first fields come from the decision, the last three from the controller's state. The state
// is read here, after the decision was made, so it shows the rates that hold after the step.
std::string decision_text(const RateDecision& d, const RateController& c) {
  const auto& s = c.state();
  std::string line = "decision kbps=";
  line += d.kbps ? std::to_string(*d.kbps) : std::string(kAbsent);
  line += " point=";
  line += d.point ? point_text(*d.point) : std::string(kAbsent);
  line += " mode=";
  line += d.has_recovery() ? std::to_string(d.recovery) : std::string(kAbsent);
  line += " note=" + quoted(d.note);
  line += " target=" + std::to_string(s.target_kbps);
  line += " safe=" + std::to_string(s.safe_kbps);
  line += " encoder=" + std::to_string(s.encoder_kbps);
  return line + "\n";
}

Result<RateSettings, std::string> read_settings(std::span<const std::string_view> items) {
  static constexpr std::string_view kKnown[] = {"width",           "height", "fps",           "max_kbps", "start_kbps",
                                                "startup_windows", "codec",  "recovery_base", "ladder",   "high_rate"};
  KR_TRY(auto keys, Keys::parse(items, kKnown));
  RateSettings st;
  KR_TRY(st.width, keys.uint<std::uint32_t>("width"));
  KR_TRY(st.height, keys.uint<std::uint32_t>("height"));
  KR_TRY(st.fps, keys.uint<std::uint32_t>("fps"));
  KR_TRY(st.max_kbps, keys.uint<std::uint32_t>("max_kbps"));
  KR_TRY(st.start_kbps, keys.uint<std::uint32_t>("start_kbps"));
  KR_TRY(st.startup_windows, keys.uint<std::uint32_t>("startup_windows"));
  KR_TRY(const auto codec, keys.uint<std::uint8_t>("codec"));
  KR_TRY(st.recovery_base, keys.uint<std::uint8_t>("recovery_base"));
  KR_TRY(st.ladder, keys.flag("ladder"));
  KR_TRY(st.high_rate, keys.flag("high_rate"));
  // Checked while it is still a number, so that the cast below yields one of the enum's values. It
  // comes after the other keys are read: with codec=3 and ladder=yes the error is about "ladder".
  if (codec > static_cast<std::uint8_t>(core::pipeline::VideoCodec::Av1)) {
    return Error{"\"codec\" needs 0, 1 or 2, got " + quoted(keys["codec"])};
  }
  st.codec = static_cast<core::pipeline::VideoCodec>(codec);
  return st;
}

Result<RateReport, std::string> read_window(std::span<const std::string_view> items) {
  static constexpr std::string_view kKnown[] = {"rtt", "bytes", "received", "lost"};
  KR_TRY(auto keys, Keys::parse(items, kKnown));
  RateReport report;
  const std::string_view rtt = keys["rtt"];
  if (rtt != kAbsent) {
    std::size_t start = 0;
    // One number per round, up to the next comma or the end. For "20,,21" the first round takes
    // "20" and moves start to 3; the second finds a comma right there, so the item is empty and
    // the window is refused. A trailing comma fails the same way.
    while (true) {
      const std::size_t comma = rtt.find(',', start);
      const std::string_view item = rtt.substr(start, comma == std::string_view::npos ? rtt.npos : comma - start);
      const auto v = parse_float<float>(item);
      if (!v) return Error{"\"rtt\" needs numbers separated by commas, or -; got " + quoted(rtt)};
      report.rtt_ms.push_back(*v);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  KR_TRY(report.bytes, keys.uint<std::uint64_t>("bytes"));
  KR_TRY(report.received, keys.uint<std::uint32_t>("received"));
  KR_TRY(report.lost, keys.uint<std::uint32_t>("lost"));
  return report;
}

Result<std::string_view, std::string> single_value(std::string_view directive, std::span<const std::string_view> items) {
  if (items.size() != 1) return Error{quoted(directive) + " needs one value"};
  return items[0];
}

}  // namespace

Result<void, std::string> Replay::run_line(std::string_view line, std::string& out) {
  const std::vector<std::string_view> w = words(line);
  if (w.empty() || w[0].starts_with('#')) return {};
  const std::string_view directive = w[0];
  // The check above guarantees a first word, so this is at worst an empty span.
  const std::span<const std::string_view> items(w.data() + 1, w.size() - 1);

  if (directive == kSettings) {
    if (controller_) return Error{"settings given twice"};
    KR_TRY(auto st, read_settings(items));
    controller_.emplace(st);
    const auto& s = controller_->state();
    out += "ladder";
    for (const OperatingPoint& p : s.ladder) out += " " + point_text(p) + ":" + std::to_string(p.min_kbps);
    // The point printed here is the rung's number in the ladder, counted from 0, not its size.
    out += "\nstart point=" + std::to_string(s.rung) + " target=" + std::to_string(s.target_kbps) +
           " ceiling=" + std::to_string(s.ceiling_kbps) + " safe=" + std::to_string(s.safe_kbps) +
           " encoder=" + std::to_string(s.encoder_kbps) + "\n";
    return {};
  }

  // Tested before the controller is, so a misspelt directive is reported as unknown even when no
  // settings line came yet. A name added here needs its own branch below, or it would end in the
  // last one.
  const bool known = directive == kWindow || directive == kFast || directive == kPacket || directive == kHostKbps ||
                     directive == kFecShare || directive == kMaxKbps || directive == kFixedLadder;
  if (!known) return Error{"unknown directive " + quoted(directive)};
  if (!controller_) return Error{"settings must come first"};
  RateController& c = *controller_;

  if (directive == kWindow) {
    KR_TRY(auto report, read_window(items));
    // The report is complete before the controller sees it, so a line with a bad key leaves the
    // controller's state as it was.
    out += decision_text(c.on_report(report), c);
  } else if (directive == kFast) {
    static constexpr std::string_view kKnown[] = {"now"};
    KR_TRY(auto keys, Keys::parse(items, kKnown));
    KR_TRY(auto now, keys.number<double>("now"));
    const auto d = c.on_fast_delay(now);
    out += d ? decision_text(*d, c) : std::string("decision none\n");
  } else if (directive == kPacket) {
    static constexpr std::string_view kKnown[] = {"ts", "at"};
    KR_TRY(auto keys, Keys::parse(items, kKnown));
    KR_TRY(auto ts, keys.uint<std::uint32_t>("ts"));
    KR_TRY(auto at, keys.number<double>("at"));
    out += "delay state=" + std::to_string(static_cast<unsigned>(c.on_packet(ts, at))) + "\n";
  } else if (directive == kHostKbps) {
    KR_TRY(auto v, single_value(directive, items));
    if (v == kAbsent) {
      c.set_host_kbps(std::nullopt);
    } else {
      const auto n = parse_uint<std::uint32_t>(v);
      if (!n) return Error{quoted(directive) + " needs a whole number or -, got " + quoted(v)};
      c.set_host_kbps(*n);
    }
  } else if (directive == kFecShare) {
    KR_TRY(auto v, single_value(directive, items));
    const auto x = parse_float<float>(v);
    if (!x) return Error{quoted(directive) + " needs a number, got " + quoted(v)};
    c.set_fec_share(*x);
  } else if (directive == kMaxKbps) {
    KR_TRY(auto v, single_value(directive, items));
    const auto n = parse_uint<std::uint32_t>(v);
    if (!n) return Error{quoted(directive) + " needs a whole number, got " + quoted(v)};
    c.set_max_kbps(*n);
  } else {
    // fixed_ladder is what remains after the test of the known names.
    KR_TRY(auto v, single_value(directive, items));
    if (v != "0" && v != "1") return Error{quoted(directive) + " needs 0 or 1, got " + quoted(v)};
    c.set_fixed_ladder(v == "1");
  }
  return {};
}

Result<void, std::string> run_trace(std::istream& in, std::ostream& out) {
  Replay replay;
  std::string line;
  std::string printed;
  // Blank lines and comments count too, so the number in an error is the line's place in the
  // trace.
  for (std::size_t n = 1; std::getline(in, line); ++n) {
    // getline() drops the "\n" but keeps the "\r" of a trace with Windows line ends, which would
    // otherwise stick to the last value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    printed.clear();
    auto r = replay.run_line(line, printed);
    out << printed;
    if (!r) return Error{"line " + std::to_string(n) + ": " + r.error()};
  }
  out.flush();
  return {};
}

}  // namespace kestrune::tools::abr_replay
