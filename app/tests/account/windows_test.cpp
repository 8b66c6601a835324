// The window tasks' rules over the simulated desktop: the texts the agent
// reads, the matching of names and titles, the display numbering and what a
// title looks like once listed.

#include "app/account/windows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/capture.hpp"
#include "platform/sim/desktop_windows.hpp"

namespace kestrune::app::account::windows {
namespace {

namespace json = core::json;
namespace dw = platform::desktop_windows;
using capture::dxgi::OutputInfo;
using capture::dxgi::ScreenRect;

// The process id is 100 plus the handle, so window 1 without an image is listed as "PID 101". An
// empty image leaves the path unset, as for a process whose program is not known.
dw::DesktopWindow win(dw::WindowHandle h, std::string title, std::string image, bool focused = false) {
  dw::DesktopWindow w;
  w.handle = h;
  w.title = std::move(title);
  w.pid = static_cast<std::uint32_t>(100 + h);
  if (!image.empty()) w.image_path = std::move(image);
  w.focused = focused;
  w.rect = dw::WindowRect{0, 0, 100, 100};
  return w;
}

class WindowTasksSim : public ::testing::Test {
 protected:
  WindowTasksSim() {
    // Chosen to collide: two windows belong to mail, of which only window 3 is focused, and the
    // titles of windows 4 and 5 differ only in letter case.
    sim_.set_windows({win(1, "Untitled - Notepad", "C:\\Windows\\notepad.EXE"), win(2, "Inbox", "/usr/bin/mail"),
                      win(3, "Draft", "/usr/bin/mail", true), win(4, "Same", "/opt/a"), win(5, "same", "/opt/b")});
  }
  // No outputs: one display.
  Desktop desktop() { return Desktop{&sim_, &displays_, {}}; }
  json::Value args(std::initializer_list<std::pair<const char*, json::Value>> kv) {
    json::Value v = json::Value::object();
    for (const auto& [k, val] : kv) v.set(k, val);
    return v;
  }
  // Desktop holds pointers to these two objects, so they must outlive each value that desktop()
  // returns.
  platform::sim::SimDesktopWindows sim_;
  platform::sim::SimDisplaySystem displays_;
};

// Blank text and a value of the wrong type get the same message, which names the argument. Giving
// neither argument has a message of its own.
TEST_F(WindowTasksSim, FocusWindowArgumentsAndMatches) {
  struct Case {
    json::Value args;
    std::string error;  // empty: focuses
  };
  // Names and titles match without regard to case or outer spaces, and the application name is the
  // last part of the image path. One argument alone can be ambiguous where both together leave one
  // window: "same" fits windows 4 and 5, and adding app "b" leaves 5.
  const std::vector<Case> cases = {
      {args({{"title", "   "}}), "title must be nonempty text"},
      {args({{"app", 7}}), "app must be nonempty text"},
      {args({}), std::string(kGiveAppOrTitleText)},
      {args({{"title", "nothing"}}), std::string(kNoMatchText)},
      {args({{"title", "SAME"}}), std::string(kManyMatchText)},
      {args({{"app", "mail"}}), std::string(kManyMatchText)},
      {args({{"app", " MAIL "}, {"title", "inbox"}}), ""},
      {args({{"title", "same"}, {"app", "b"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.to_text());
    auto r = focus_window(c.args, desktop());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Only the last two cases activate anything, windows 2 and 5 in that order. The refused calls
  // must not have touched a window.
  EXPECT_EQ(sim_.activated(), (std::vector<dw::WindowHandle>{2, 5}));
}

TEST_F(WindowTasksSim, ActivationRefusalsAndClosedWindowsKeepTheirTexts) {
  sim_.answer_activation(2, dw::Activation::Refused);
  sim_.answer_activation(3, dw::Activation::Closed);
  auto refused = focus_window(args({{"title", "Inbox"}}), desktop());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefusedText);
  // The focused window of the application is the one chosen.
  auto closed = activate_app("mail", desktop());
  // Window 2 is set to answer Refused and window 3 Closed, so the closed text proves that the
  // focused window 3 was tried.
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), kWindowClosedText);
  // The trailing space is trimmed from the search and from the answer text as well.
  auto notepad = activate_app("notepad ", desktop());
  ASSERT_TRUE(notepad) << notepad.error();
  EXPECT_EQ(notepad->to_text(), R"({"text":"Activated notepad."})");

  sim_.fail_listing(std::string("no display"));
  // Each of these calls needs the window list, and a failed listing gives the same fixed text in
  // all five. The simulated reason, "no display", does not reach the caller.
  for (auto r : {list_windows_tool(desktop()), focused_window(desktop()), activate_app("mail", desktop()),
                 focus_window(args({{"app", "mail"}}), desktop()), open_address("https://a.test", "mail", desktop())}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kEnumerateFailedText);
  }
}

TEST_F(WindowTasksSim, ListTextAndFocusedWindow) {
  auto listed = list_windows_tool(desktop());
  ASSERT_TRUE(listed) << listed.error();
  const std::string text = *listed->find("text")->if_string();
  // The path ends in notepad.EXE, so the extension is removed whatever its case. Without outputs
  // the window is counted on display 1.
  EXPECT_TRUE(text.starts_with(R"([{"app":"notepad","title":"Untitled - Notepad","focused":false,"display":1},)"))
      << text;
  // The text is itself JSON and must describe the same windows as the structured member beside it.
  EXPECT_EQ(json::Value::parse(text).value(), *listed->find("windows"));
  auto focused = focused_window(desktop());
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->to_text(), R"({"app":"mail","title":"Draft"})");
  // A list whose only window is not focused is a normal state with its own text, not a listing
  // failure.
  sim_.set_windows({win(1, "a", "")});
  auto none = focused_window(desktop());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoFocusedText);
}

TEST(WindowTitles, InvalidTextIsReplacedAndLongTitlesCutOnACharacter) {
  platform::sim::SimDesktopWindows sim;
  platform::sim::SimDisplaySystem displays;
  // 4094 ASCII units, then a character that needs two UTF-16 units: it does not fit.
  std::string long_title(4094, 'x');
  // The cut ends at the first character that does not fit, so "tail" goes too, although one of its
  // letters would still have had room.
  long_title += "\xF0\x9F\x98\x80tail";
  sim.set_windows({win(1, "bad \xC3(", ""), win(2, long_title, "/bin/.exe")});
  auto list = list_windows(Desktop{&sim, &displays, {}});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The lead byte C3 needs a continuation byte and "(" is none. Only the broken byte is replaced
  // and the bracket stays.
  EXPECT_EQ((*list)[0].title, "bad \xEF\xBF\xBD(");
  EXPECT_EQ((*list)[0].app, "PID 101");
  EXPECT_EQ((*list)[1].title, std::string(4094, 'x'));
  EXPECT_EQ((*list)[1].app, "PID 102") << "an image name of only \".exe\" is unknown";
  // Two letters and a surrogate pair make exactly 4 units, so a text that just fills the limit is
  // kept whole.
  EXPECT_EQ(cut_utf16("ab\xF0\x9F\x98\x80", 4), "ab\xF0\x9F\x98\x80");
  // The limit counts UTF-16 units and not bytes: the first character takes two bytes but one unit
  // and fits a limit of 1.
  EXPECT_EQ(cut_utf16("\xC3\xA9\xE2\x82\xAC", 1), "\xC3\xA9");
}

TEST(DisplayNumbers, PrimaryFirstAndOneEntryForASingleOutput) {
  using Outputs = Result<std::vector<OutputInfo>, platform::capture::Error>;
  const ScreenRect left{0, 0, 1920, 1080};
  const ScreenRect right{1920, 0, 1280, 1024};
  // The primary output comes second in the input and must move to the front of the list.
  const auto two = display_list_of(
      Outputs(std::vector<OutputInfo>{{"A", 0, 1920, 1080, false, left}, {"B", 1, 1280, 1024, true, right}}));
  EXPECT_EQ(two, (std::vector<DisplayEntry>{{"B", right, 1280, 1024, true}, {"A", left, 1920, 1080, false}}));
  // A single output is listed as primary even though it was reported otherwise, and its rectangle
  // is left out.
  const auto one = display_list_of(Outputs(std::vector<OutputInfo>{{"A", 0, 1920, 1080, false, left}}));
  EXPECT_EQ(one, (std::vector<DisplayEntry>{{"A", std::nullopt, 1920, 1080, true}}));
  // A failed enumeration still gives one entry, a placeholder of size 0 by 0, so the list is not
  // empty in this case either.
  const auto none = display_list_of(Outputs(Err(platform::capture::Error{"EnumOutputs", "gone", platform::capture::kErrorFail})));
  EXPECT_EQ(none, (std::vector<DisplayEntry>{{"Screen", std::nullopt, 0, 0, true}}));
}

}  // namespace
}  // namespace kestrune::app::account::windows
