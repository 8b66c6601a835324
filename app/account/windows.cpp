/*
 * Lists the desktop's windows with their app, title, focus and display, and lets the agent's tools
 * find one, bring it to the front or open an address. The tools build on list_windows and read a
 * new list on each call, so no list is kept and a handle is only as fresh as that call. Both ways
 * of choosing a window end in activate_window. Where a Desktop member is set it is used in place
 * of the operating system's own windows, displays or opener.
 */
#include "app/account/windows.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "app/account/agent_result.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/open_address.hpp"

// GCC 12 misreads the sized delete of the tasks' coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::app::account::windows {

namespace json = core::json;
namespace text = core::text;
namespace dw = platform::desktop_windows;

namespace {

dw::DesktopWindows& windows_of(const Desktop& d) { return d.windows ? *d.windows : dw::os_desktop_windows(); }

std::string not_open_text(std::string_view name) {
  return std::string(kNoAppWindowPrefix) + "\"" + std::string(name) + "\"" + std::string(kOpenItFirst);
}

// The right and bottom edges are excluded, so a point on the border of two adjoining displays
// belongs to one of them: a display at 0 with width 1920 holds 1919.5 but not 1920. A display
// without a position holds nothing.
bool display_holds(const DisplayEntry& d, double x, double y) {
  if (!d.position) return false;
  const auto& p = *d.position;
  return p.x <= x && x < double(p.x) + p.width && p.y <= y && y < double(p.y) + p.height;
}

}  // namespace

std::vector<DisplayEntry> display_list_of(
    const Result<std::vector<capture::dxgi::OutputInfo>, platform::capture::Error>& outputs) {
  std::vector<DisplayEntry> out;
  if (outputs) {
    for (const auto& o : *outputs) out.push_back({o.name, o.position, o.width, o.height, o.primary});
  }
  // The position in this list becomes the display's number, so the primary one is number 1; the
  // others keep their order.
  std::stable_partition(out.begin(), out.end(), [](const DisplayEntry& d) { return d.primary; });
  // Below this line the result is exactly one entry, so callers never get an empty list. A failed
  // or empty enumeration gives the default name and leaves the size at its default.
  if (out.size() >= 2) return out;
  DisplayEntry single;
  single.name = out.empty() ? std::string(kSingleDisplayName) : out.front().name;
  if (!out.empty()) {
    single.width = out.front().width;
    single.height = out.front().height;
  }
  // The position is not carried over, so display_holds would refuse every point on this entry;
  // list_windows handles a single display separately.
  single.primary = true;
  return {single};
}

std::vector<DisplayEntry> display_list(const Desktop& desktop) {
  return display_list_of(desktop.displays ? capture::dxgi::enumerate_outputs(*desktop.displays)
                                          : capture::dxgi::enumerate_outputs());
}

// Takes the last path part without its suffix: "C:\Apps\Note.exe" gives "Note". A path that ends
// in a separator has no name and gives none.
std::optional<std::string> app_name(std::string_view image_path) {
  const auto slash = image_path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? image_path : image_path.substr(slash + 1);
  if (name.ends_with(".exe") || name.ends_with(".EXE")) name.remove_suffix(4);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// Cuts to a number of UTF-16 units without splitting a character. The input must be valid UTF-8,
// because the lead byte alone decides the length. With a limit of 2, an "a" followed by a
// four-byte character gives just "a", since 1 + 2 is over the limit; a limit of 3 keeps both.
std::string_view cut_utf16(std::string_view s, std::size_t units) {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t cost = len == 4 ? 2 : 1;  // beyond the basic plane: a surrogate pair
    if (used + cost > units) break;
    used += cost;
    i += len;
  }
  // If the last sequence is cut short, `i` has moved past the end, hence the min.
  return s.substr(0, std::min(i, s.size()));
}

Result<std::vector<WindowEntry>, std::string> list_windows(const Desktop& desktop) {
  auto listed = windows_of(desktop).list(kMaxWindows);
  if (!listed) return Err(std::string(kEnumerateFailedText));
  std::vector<WindowEntry> out;
  out.reserve(listed->size());
  for (auto& w : *listed) {
    WindowEntry e;
    // Made valid before the cut, because cut_utf16 relies on correct lead bytes.
    const std::string valid = text::to_valid_utf8(w.title);
    e.title = std::string(cut_utf16(valid, kMaxTitleUnits));
    std::optional<std::string> name;
    if (w.image_path) name = app_name(*w.image_path);
    // A window whose image path is missing or yields no name is still listed, under its process
    // id, or 0 when that is unknown too.
    e.app = name ? *name : "PID " + std::to_string(w.pid.value_or(0));
    e.focused = w.focused;
    e.handle = w.handle;
    e.rect = w.rect;
    out.push_back(std::move(e));
  }
  const auto displays = display_list(desktop);
  for (auto& e : out) {
    if (!e.rect) continue;
    // A single display takes each window that has a rectangle, without a position test, because
    // its entry may have no position.
    if (displays.size() == 1) {
      e.display = 1;
      continue;
    }
    // The centre decides for a window that spans two displays. With two 1920-wide displays side by
    // side, a window from 1800 to 2200 has its centre at 2000 and belongs to the second.
    // Converting first keeps the sum from overflowing an integer.
    const double cx = (double(e.rect->left) + e.rect->right) / 2;
    const double cy = (double(e.rect->top) + e.rect->bottom) / 2;
    for (std::size_t i = 0; i < displays.size(); ++i) {
      if (display_holds(displays[i], cx, cy)) {
        // Numbers start at 1. When no display holds the centre the field stays empty, and
        // window_json writes null.
        e.display = static_cast<std::uint32_t>(i + 1);
        break;
      }
    }
  }
  return out;
}

Result<void, std::string> activate_window(const WindowEntry& window, const Desktop& desktop) {
  switch (windows_of(desktop).activate(window.handle)) {
    case dw::Activation::Activated:
      return {};
    case dw::Activation::Closed:
      return Err(std::string(kWindowClosedText));
    case dw::Activation::Refused:
      break;
  }
  return Err(std::string(kRefusedText));
}

json::Value window_json(const WindowEntry& w) {
  json::Value v = json::Value::object();
  v.set("app", w.app);
  v.set("title", w.title);
  v.set("focused", w.focused);
  v.set("display", w.display ? json::Value(*w.display) : json::Value());
  return v;
}

std::string write_window_list(const std::vector<WindowEntry>& list) {
  json::Value a = json::Value::array();
  for (const auto& w : list) a.push_back(window_json(w));
  return a.to_text();
}

TaskResult list_windows_tool(const Desktop& desktop) {
  auto list = list_windows(desktop);
  if (!list) return Err(std::move(list).error());
  json::Value windows = json::Value::array();
  for (const auto& w : *list) windows.push_back(window_json(w));
  json::Value out = json::Value::object();
  // Has to come before the next line, which moves `windows` away.
  out.set("text", windows.to_text());
  out.set("windows", std::move(windows));
  return out;
}

TaskResult focused_window(const Desktop& desktop) {
  auto list = list_windows(desktop);
  if (!list) return Err(std::move(list).error());
  for (const auto& w : *list) {
    if (!w.focused) continue;
    json::Value out = json::Value::object();
    out.set("app", w.app);
    out.set("title", w.title);
    return out;
  }
  return Err(std::string(kNoFocusedText));
}

TaskResult activate_app(std::string_view name, const Desktop& desktop) {
  auto list = list_windows(desktop);
  if (!list) return Err(std::move(list).error());
  const std::string_view wanted = text::trim(name);
  const WindowEntry* chosen = nullptr;
  for (const auto& w : *list) {
    // The first match in list order is taken unless a later one has the focus; that one wins and
    // ends the search, so an app already in front keeps its current window.
    if (!text::ascii_iequals(w.app, wanted)) continue;
    if (!chosen) chosen = &w;
    if (w.focused) {
      chosen = &w;
      break;
    }
  }
  if (!chosen) {
    // The set sorts the names and drops repeats, so an app with three windows is named once in the
    // message.
    std::set<std::string> apps;
    for (const auto& w : *list) apps.insert(w.app);
    std::string joined;
    for (const auto& a : apps) joined += (joined.empty() ? "" : ", ") + a;
    return Err(std::string(kNoAppWindowPrefix) + "\"" + std::string(wanted) + "\"" + std::string(kOpenItFirst) +
               std::string(kAppsWithWindow) + joined + ".");
  }
  if (auto done = activate_window(*chosen, desktop); !done) return Err(std::move(done).error());
  json::Value out = json::Value::object();
  out.set("text", "Activated " + chosen->app + ".");
  return out;
}

TaskResult focus_window(const json::Value& args, const Desktop& desktop) {
  auto list = list_windows(desktop);
  if (!list) return Err(std::move(list).error());
  // A list at the limit may have been cut off, and then a single match would not prove that the
  // window is the only one. The call therefore refuses before it searches.
  if (list->size() >= kMaxWindows) return Err(std::string(kLimitText));
  std::optional<std::string> want[2];
  const char* keys[2] = {"app", "title"};
  for (int k = 0; k < 2; ++k) {
    const json::Value* v = args.find(keys[k]);
    if (!v) continue;
    const std::string* s = v->if_string();
    // A key that is present but blank or not a string is an error; ignoring it would widen the
    // search without the caller knowing.
    if (!s || text::trim(*s).empty()) return Err(std::string(keys[k]) + std::string(kNonemptySuffix));
    want[k] = text::to_lower(text::trim(*s));
  }
  if (!want[0] && !want[1]) return Err(std::string(kGiveAppOrTitleText));
  const WindowEntry* match = nullptr;
  int matches = 0;
  // When both app and title are given, both must match in full, ignoring case. The title is
  // compared as list_windows gives it, already cut to kMaxTitleUnits.
  for (const auto& w : *list) {
    if (want[0] && text::to_lower(w.app) != *want[0]) continue;
    if (want[1] && text::to_lower(w.title) != *want[1]) continue;
    match = &w;
    ++matches;
  }
  if (matches == 0) return Err(std::string(kNoMatchText));
  // Nothing is activated on a tie, unlike activate_app, which picks one of several.
  if (matches > 1) return Err(std::string(kManyMatchText));
  if (auto done = activate_window(*match, desktop); !done) return Err(std::move(done).error());
  // The list was read before the activation, so the copy is marked as focused to describe the
  // state after it.
  WindowEntry shown = *match;
  shown.focused = true;
  json::Value out = json::Value::object();
  out.set("text", "Focused " + account_agent::quoted(shown.title) + " of " + shown.app +
                      ". Take a new screenshot before using coordinates.");
  out.set("window", window_json(shown));
  return out;
}

TaskResult open_address(const std::string& address, const std::optional<std::string>& app, const Desktop& desktop) {
  if (app) {
    auto list = list_windows(desktop);
    if (!list) return Err(std::move(list).error());
    const std::string_view wanted = text::trim(*app);
    // A named app must already have a window, otherwise nothing is opened. Outer spaces and ASCII
    // case do not count.
    const bool open = std::any_of(list->begin(), list->end(),
                                  [&](const WindowEntry& w) { return text::ascii_iequals(w.app, wanted); });
    if (!open) return Err(not_open_text(wanted));
  }
  auto started = desktop.open ? desktop.open(address) : platform::open_address(address);
  if (!started) return Err(std::string(kOpenFailedPrefix) + started.error());
  json::Value out = json::Value::object();
  out.set("text", "Opened the address in " + (app ? *app : std::string(kDefaultBrowser)) + ".");
  return out;
}

core::runtime::Task<TaskResult> on_blocking_pool(std::function<TaskResult()> task) {
  // The pool's hand-over needs a result with an empty state.
  auto wrapped = [t = std::move(task)]() { return std::optional<TaskResult>(t()); };
  auto got = co_await core::runtime::run_blocking(std::move(wrapped));
  // The wrapper puts a result into the optional on each normal return, so it is not empty here.
  co_return std::move(*got);
}

}  // namespace kestrune::app::account::windows
