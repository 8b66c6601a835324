// The command reader: each line's effect, as a table from the edge cases of
// the command channel, and where reading stops.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kestrune-render/win/command_reader.hpp"

namespace kestrune::render::win {
namespace {

// Every effect as one readable line: "toast[  Saved]", "viewrect 10 20 640 360".
struct Recorder {
  std::vector<std::string> calls;
  CommandEffects effects() {
    CommandEffects fx;
    auto text = [this](std::string name) {
      return [this, name](std::string_view t) { calls.push_back(name + "[" + std::string(t) + "]"); };
    };
    fx.set_banner = text("banner");
    fx.show_toast = text("toast");
    fx.show_hint = text("hint");
    fx.set_cursor_image = text("cursorimg");
    fx.set_engaged = [this](bool v) { calls.push_back(v ? "engaged true" : "engaged false"); };
    fx.set_scale_mode = [this](ScaleMode m) { calls.push_back("fit " + std::to_string(static_cast<int>(m))); };
    fx.set_max_delay = [this](std::uint64_t us) { calls.push_back("maxdelay " + std::to_string(us)); };
    fx.set_view_rect = [this](const ViewRect& r) {
      calls.push_back("viewrect " + std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) +
                      " " + std::to_string(r.height));
    };
    fx.set_cursor_position = [this](float x, float y) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "cursor %g %g", x, y);
      calls.emplace_back(buf);
    };
    fx.hide_cursor = [this] { calls.push_back("cursorhide"); };
    return fx;
  }
};

using Calls = std::vector<std::string>;
const std::string kFit = "fit " + std::to_string(static_cast<int>(ScaleMode::Fit));
const std::string kStretch = "fit " + std::to_string(static_cast<int>(ScaleMode::Stretch));
const std::string kOriginal = "fit " + std::to_string(static_cast<int>(ScaleMode::Original));

TEST(CommandReader, EachLineHasItsEffectOrNone) {
  struct Case {
    std::string line;
    Calls want;
  };
  const std::vector<Case> cases = {
      {"fit stretch", {kStretch}},
      {" fit  stretch ", {kStretch}},
      {"fit Stretch", {kFit}},
      {"fit original", {kOriginal}},
      {"fit ", {}},  // trimmed first: the bare word, which "fit" has not
      {"fit x", {kFit}},
      {"engaged on", {"engaged true"}},
      {"engaged true", {"engaged true"}},
      {"engaged 1", {"engaged true"}},
      {"engaged yes", {"engaged false"}},
      {"engaged TRUE", {"engaged false"}},
      {"viewrect 10 20 640 360", {"viewrect 10 20 640 360"}},
      {"viewrect 10 x 20 640 360", {"viewrect 10 20 640 360"}},
      {"viewrect 10 20 640", {}},
      {"viewrect 10 20 0 100", {"viewrect 10 20 0 100"}},
      {"viewrect -5 +6 7 8 9", {"viewrect -5 6 7 8"}},
      {"viewrect 1 2 3 2147483648 4", {"viewrect 1 2 3 4"}},
      // One sign only: "+-5" is no number, so the next piece takes its place.
      {"viewrect +-5 20 640 360", {}},
      {"viewrect +-5 20 640 360 7", {"viewrect 20 640 360 7"}},
      {"viewrect -+5 20 640 360", {}},
      {"viewrect ++5 1 2 3 4", {"viewrect 1 2 3 4"}},
      {"cursor 0.25 1.5", {"cursor 0.25 1"}},
      {"cursor -3 0.5", {"cursor 0 0.5"}},
      {"cursor 0.5", {}},
      {"cursor nan 0.1 0.2", {"cursor 0.1 0.2"}},
      {"maxdelay 50000", {"maxdelay 50000"}},
      {"maxdelay 0", {"maxdelay 0"}},
      {"maxdelay +7", {"maxdelay 7"}},
      {"maxdelay -1", {}},
      {"maxdelay 5ms", {}},
      {"maxdelay 18446744073709551616", {}},
      {"banner", {"banner[]"}},
      {"banner Reconnecting", {"banner[Reconnecting]"}},
      {"banner\tReconnecting", {}},
      {"cursorhide", {"cursorhide"}},
      {"cursorhide word", {}},
      {"  toast   Saved  ", {"toast[  Saved]"}},
      {"hint  engage ", {"hint[engage]"}},
      {"hint", {}},
      {"cursor", {}},
      {"cursorimg 1 2 3 4 iVBOR", {"cursorimg[1 2 3 4 iVBOR]"}},
      {"toast Saved\r", {"toast[Saved]"}},
      {"hold", {}},
      {"hold 1", {}},
      {"pace on", {}},
      {"mode game", {}},
      {"reopen now", {}},
      {"rtt 12", {}},
      {"hide x", {}},
      {"show x", {}},
      {"Toast Saved", {}},
      {"", {}},
      {" \t\xE2\x80\x83", {}},  // only white space, U+2003 among it
      {"toast\xE2\x80\x83Saved", {}},  // a word ended by a white space other than the blank
  };
  for (const Case& c : cases) {
    Recorder r;
    EXPECT_TRUE(apply_command_line(c.line, r.effects())) << c.line;
    EXPECT_EQ(r.calls, c.want) << "line \"" << c.line << "\"";
  }
}

// Lines through a real pipe, as from the application.
Calls read_all(const std::string& input) {
  std::FILE* f = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), f);
  std::rewind(f);
  Recorder r;
  run_command_reader(f, r.effects());
  std::fclose(f);
  return r.calls;
}

TEST(CommandReader, ReadsLinesInOrderUntilALineThatIsNotUtf8) {
  EXPECT_EQ(read_all("toast a\nbanner b\r\nfit stretch"), (Calls{"toast[a]", "banner[b]", kStretch}));
  EXPECT_EQ(read_all("toast a\ntoast \xFF\xFE\ntoast c\n"), (Calls{"toast[a]"}));
  EXPECT_EQ(read_all("toast \xC3\n\ntoast c\n"), Calls{}) << "a cut sequence is not UTF-8";
  EXPECT_EQ(read_all(""), Calls{});
}

}  // namespace
}  // namespace kestrune::render::win
