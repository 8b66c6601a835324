/*
 * Turns the command line into options, then watches one window until enough was seen or time runs
 * out. run_glass opens a WindowGrabber, settles on a target window, and loops: grab, note the
 * clock, read the strips, print a timestamp if it is newer than the last, and try the reference
 * comparison until it succeeds once. A target of 0 stands for "still to be found" and sends the
 * loop back to searching by name. One deadline covers both the search and the sampling, so a slow
 * start leaves less time for timestamps.
 */
#include "tools/e2e/glass/glass_run.hpp"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "tools/e2e/monotonic.hpp"
#include "tools/e2e/strip_reader.hpp"

namespace kestrune::tools::e2e {
namespace {

// Between looks for a window that is not there (yet).
constexpr auto kSearchPause = std::chrono::milliseconds(50);

// strtoull would take "-1" and wrap it to a huge value, so a leading sign is refused before the
// call. errno is cleared first because strtoull sets it on overflow but never resets it. With base
// 0 "0x2a" gives 42; with base 10 parsing stops at the x and the text is refused.
std::optional<std::uint64_t> parse_unsigned(const std::string& text, int base) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
  return v;
}

}  // namespace

Result<GlassOptions, std::string> parse_glass_args(const std::vector<std::string>& args) {
  GlassOptions o;
  bool named = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i onto the value, so the loop's own ++i then steps past it to the next option.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--reference") {
      o.reference = true;
      continue;
    }
    // Checked before a value is taken, so an unknown last argument is reported as unknown and not
    // as lacking a value. It also means the final else below can only be --duration.
    if (a != "--window" && a != "--name" && a != "--samples" && a != "--duration") {
      return err("unknown argument " + a);
    }
    const auto v = value();
    if (!v) return err(a + " needs a value");
    if (a == "--window") {
      const auto id = parse_unsigned(*v, 0);
      if (!id || *id == 0) return err("--window takes a window id (0x... or decimal), not " + *v);
      o.window = static_cast<WindowId>(*id);
    } else if (a == "--name") {
      if (v->empty()) return err(std::string("--name takes a window name"));
      o.name = *v;
      named = true;
    } else if (a == "--samples") {
      const auto n = parse_unsigned(*v, 10);
      if (!n || *n == 0) return err("--samples takes a count of 1 or more, not " + *v);
      o.samples = *n;
    } else {
      char* end = nullptr;
      const double s = std::strtod(v->c_str(), &end);
      // strtod reads "inf" and "nan" and turns "1e999" into infinity; isfinite refuses these, and
      // NaN would slip past the s <= 0 test.
      if (end == v->c_str() || *end != '\0' || !std::isfinite(s) || s <= 0) {
        return err("--duration takes seconds above 0, not " + *v);
      }
      o.duration_s = s;
    }
  }
  // Tested after the loop so the order of the two options does not matter. The flag is needed
  // because o.name holds a default even when --name was not given.
  if (o.window && named) return err(std::string("--window and --name cannot be used together"));
  return o;
}

int run_glass(const GlassOptions& o, std::FILE* out, std::FILE* errs) {
  const auto fail = [&](const std::string& message) {
    std::fprintf(errs, "kestrune-glass: %s\n", message.c_str());
    std::fflush(errs);
    return 1;
  };
  auto grabber = WindowGrabber::open();
  if (!grabber) {
    const char* display = std::getenv("DISPLAY");
    return fail(std::string("cannot open the display ") + (display ? display : "(DISPLAY is not set)"));
  }
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(o.duration_s));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto expired = [&] { return std::chrono::steady_clock::now() >= deadline; };
  const auto window_text = [](WindowId w) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", w);
    return std::string(text);
  };
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g s", o.duration_s);

  WindowId target = 0;
  if (o.window) {
    // A window given by id is not waited for: it has to exist at the start.
    if (!grabber->exists(*o.window)) return fail("window " + window_text(*o.window) + " does not exist");
    target = *o.window;
  }
  const auto search = [&] {
    target = grabber->find_named(o.name);
    if (target == 0) std::this_thread::sleep_for(kSearchPause);
  };
  if (!o.window) {
    while (target == 0 && !expired()) search();
    if (target == 0) {
      return fail("no mapped window named \"" + o.name + "\" on " + grabber->display_name() + " within " + seconds);
    }
  }

  std::uint64_t count = 0;
  std::uint64_t last_ts = 0;
  bool matched = false;
  bool any_strip = false;
  // Starts with a reason so the final message has one even if no grab ever succeeded.
  std::string last_failure(kNoStrip);
  // With neither --samples nor --reference this stays false and the loop runs to the deadline.
  // With both, the match and the count must both be reached.
  const auto done = [&] {
    if (o.reference && !matched) return false;
    return o.samples ? count >= *o.samples : o.reference;
  };
  while (!expired()) {
    if (target == 0) {
      search();
      continue;
    }
    const auto view = grabber->grab(target);
    if (!view) {
      // A window given by id may just be unmapped or off the screen, so it is retried while it
      // exists. A named one is looked up afresh, since another window may carry the name now.
      if (o.window) {
        if (!grabber->exists(target)) return fail("window " + window_text(target) + " went away");
        std::this_thread::sleep_for(kSearchPause);
      } else {
        target = 0;
      }
      continue;
    }
    // Taken after the grab but before decoding, so the time spent reading strips does not count as
    // latency.
    const std::uint64_t seen = monotonic_us();
    const auto reading = read_strips(*view);
    if (!reading) {
      last_failure = reading.error();
      continue;
    }
    any_strip = true;
    // A time after the grab cannot have been painted before it.
    if (reading->timestamp_us > last_ts && reading->timestamp_us <= seen) {
      // With last_ts 1000, a strip of 1500 seen at 1800 prints latency 300; reading 1500 again
      // prints nothing. The test above also keeps seen - last_ts from wrapping below zero.
      last_ts = reading->timestamp_us;
      ++count;
      std::fprintf(out, "ts %" PRIu64 " seen %" PRIu64 " latency_us %" PRIu64 "\n", last_ts, seen, seen - last_ts);
      std::fflush(out);
    }
    if (o.reference && !matched) {
      // No result leaves matched false, so the next readable grab tries again.
      if (const auto d = reference_difference(*view, reading->picture)) {
        matched = true;
        std::fprintf(out, "match %.1f\n", *d);
        std::fflush(out);
      }
    }
    if (done()) return 0;
  }
  // Reaching the deadline is no failure in itself: a run without --samples needs just one
  // timestamp.
  const bool enough = o.samples ? count >= *o.samples : count >= 1;
  if (enough && (!o.reference || matched)) return 0;
  if (!any_strip) {
    return fail("no timestamp strip found in window " + window_text(target) + " within " + seconds + " (" +
                last_failure + ")");
  }
  if (!enough) {
    return fail("saw " + std::to_string(count) + " of " + std::to_string(o.samples.value_or(1)) +
                " timestamps within " + seconds);
  }
  return fail(std::string("the reference area could not be compared within ") + seconds);
}

}  // namespace kestrune::tools::e2e
