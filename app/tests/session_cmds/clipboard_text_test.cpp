// Clipboard text through the page's two commands and the plain operations:
// on a private X server with xclip as the other program (texts both ways
// byte for byte, a selection taken over by xclip, no owner at all), and on
// the clipboard in memory for each kind of failure the system can give.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/clipboard/os.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/session_cmds/chat_commands.hpp"
#include "app/session_cmds/session_commands.hpp"
#include "app/state/app_state.hpp"
#include "app/tests/support/dispatch.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xclip.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/sim/clipboard.hpp"
#include "support/env.hpp"

namespace kestrune::app::session_cmds {
namespace {

using namespace std::chrono_literals;
namespace pc = platform::clipboard;
namespace kt = ::kestrune::testing;

// Runs each clipboard operation both by direct call and through a dispatcher that answers in JSON,
// then checks the result against what another party sees. Each fixture swaps the process-wide
// clipboard access in SetUp and passes nullptr in TearDown, so the operations themselves take no
// clipboard argument. On X11 a second program reads or owns the selection while a watching client
// reports who owns it. In memory, a failure is armed just before the call that must meet it. The
// limit below turns a command that never answers into an exception instead of a hung run.
constexpr auto kClipTextAnswerLimit = 20s;

// The page's commands on a dispatcher of their own; the synchronous ones
// answer on the calling thread, as on the main thread.
class ClipTextCommands {
 public:
  // The dispatcher gets its own const copy of the registry, so registration has to come first; a
  // command added to registry_ afterwards would not be in that copy.
  ClipTextCommands() {
    register_session_commands(registry_, shell::AppHandle{});
    dispatcher_.emplace(std::make_shared<const commands::Registry>(registry_), core::runtime::executor(rt_), &rt_);
  }
  // The destructor body runs before any member is destroyed, so the runtime stops while the
  // dispatcher, registry and state it may still use exist.
  ~ClipTextCommands() { rt_.shutdown(); }
  // `args` is raw JSON text, so callers must quote and escape values themselves. A timeout throws,
  // which GoogleTest reports as a failure of the running test.
  app::testing::CommandReply call(const std::string& command, std::string args) {
    auto f = app::testing::dispatch_command(*dispatcher_, command, std::move(args), state_);
    if (f.wait_for(kClipTextAnswerLimit) != std::future_status::ready)
      throw std::runtime_error("no answer to " + command);
    return f.get();
  }

 private:
  core::runtime::Runtime rt_{1, 1};
  std::shared_ptr<state::AppState> state_ = state::AppState::create(app::testing::env_of({}));
  commands::Registry registry_;
  // Optional because it can only be built in the constructor body, once the registry is filled.
  std::optional<commands::Dispatcher> dispatcher_;
};

struct ClipTextCase {
  std::string name;
  std::string text;
};

// The two large texts are 1,048,576 and 3,145,728 bytes; X11 lets an owner hand a large selection
// over in pieces, which short texts would not show. In the emoji case the space after \x80 also
// ends the escape: written as "\x80end", the "e" would be read as another hex digit.
std::vector<ClipTextCase> clip_text_cases() {
  return {
      {"ASCII", "plain text 123 !?"},
      {"Turkish letters", "\xC3\xA7\xC4\x9F\xC4\xB1\xC3\xB6\xC5\x9F\xC3\xBC \xC3\x87\xC4\x9E\xC4\xB0\xC3\x96\xC5\x9E\xC3\x9C"},
      {"an emoji outside the BMP", "smile \xF0\x9F\x98\x80 end"},
      {"CR LF kept", "one\r\ntwo\r\n"},
      {"1 MiB", std::string(1 << 20, 'm')},
      {"3 MiB", std::string(3 << 20, 'g')},
  };
}

class ClipTextOnX11 : public ::testing::Test {
 protected:
  // The server must run first, because the clipboard access, xclip and the watcher all take its
  // display name. A failed ASSERT leaves the later pointers null; GoogleTest then skips the test
  // body but still calls TearDown.
  void SetUp() override {
    ASSERT_TRUE(kt::Xclip::installed()) << kt::kXclipMissing;
    auto s = kt::Xvfb::start({.width = 320, .height = 240});
    ASSERT_TRUE(s) << "Xvfb: " << s.error();
    server_ = std::move(s).value();
    clipboard::replace_access(clipboard::open_access(server_->display_name()));
    xclip_ = std::make_unique<kt::Xclip>(server_->display_name());
    watcher_ = kt::XClient::connect(server_->display_name());
    ASSERT_TRUE(watcher_);
  }
  // Runs before the members are destroyed, so the access is swapped while the X server it talks to
  // is still up.
  void TearDown() override { clipboard::replace_access(nullptr); }

  // xclip owning the clipboard, once the server says so.
  kt::Child offer(std::string_view bytes) {
    // Read before xclip starts; read afterwards, it could already be xclip's own window and the
    // loop below would wait for a change that had happened.
    const auto old_owner = watcher_->selection_owner("CLIPBOARD");
    kt::Child c = xclip_->offer("UTF8_STRING", bytes);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto owner = old_owner;
    // Zero means that nobody owns the selection. It can appear between two owners, so a change
    // alone is not enough: the wait ends only on an owner that is both new and not zero.
    while (std::chrono::steady_clock::now() < deadline && (owner == old_owner || owner == 0)) {
      std::this_thread::sleep_for(2ms);
      owner = watcher_->selection_owner("CLIPBOARD");
    }
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(owner != old_owner && owner != 0) << "xclip never took the clipboard";
    return c;
  }

  // Declared first so that it is destroyed last, after the xclip helper and the watcher that use
  // its display.
  std::unique_ptr<kt::Xvfb> server_;
  std::unique_ptr<kt::Xclip> xclip_;
  std::unique_ptr<kt::XClient> watcher_;
  ClipTextCommands commands_;
};

// Every text makes the round trip in both directions before the next one starts, so a leftover
// from the previous case would show up as a mismatch.
TEST_F(ClipTextOnX11, OurWritesReachXclipAndXclipsTextsReachUs) {
  for (const auto& c : clip_text_cases()) {
    SCOPED_TRACE(c.name);
    // Ours to xclip, through the page's command.
    const auto wrote = commands_.call("write_clipboard_text", R"({"text":)" + core::json::Value(c.text).to_text() + "}");
    ASSERT_TRUE(wrote.ok) << wrote.json;
    EXPECT_EQ(wrote.json, "null");
    auto out = xclip_->read("UTF8_STRING");
    ASSERT_TRUE(out) << "xclip could not read our text";
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of text.
    EXPECT_TRUE(*out == c.text) << out->size() << " bytes of " << c.text.size();
    // Our own read of our own text.
    auto mine = read_clipboard_text();
    ASSERT_TRUE(mine) << mine.error();
    EXPECT_TRUE(*mine == c.text);

    // xclip's to us, through the plain operation and the page's command.
    auto owner = offer(c.text);
    // offer() has already seen the ownership change, so this read cannot be answered with the text
    // we wrote above.
    auto got = read_clipboard_text();
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == c.text) << got->size() << " bytes of " << c.text.size();
    const auto answer = commands_.call("read_clipboard_text", "{}");
    ASSERT_TRUE(answer.ok) << answer.json.substr(0, 200);
    EXPECT_TRUE(answer.json == core::json::Value(c.text).to_text());
  }
}

// An empty text must still count as an owned selection. If writing it merely cleared the
// clipboard, the reads below would fail as they do when there is no owner.
TEST_F(ClipTextOnX11, TheEmptyText) {
  ASSERT_TRUE(write_clipboard_text(""));
  auto out = xclip_->read("UTF8_STRING");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  auto mine = read_clipboard_text();
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ(*mine, "");
  auto owner = offer("");
  auto got = read_clipboard_text();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "");
}

// Ownership goes from us to xclip and back, which catches a read answered from a remembered copy
// of our own text.
TEST_F(ClipTextOnX11, AfterXclipTakesTheSelectionTheNextReadIsItsText) {
  ASSERT_TRUE(write_clipboard_text("ours"));
  auto mine = read_clipboard_text();
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, "ours");
  auto owner = offer("theirs");
  auto got = read_clipboard_text();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "theirs");
  // And ours again once we take it back.
  ASSERT_TRUE(write_clipboard_text("ours again"));
  EXPECT_TRUE(owner.wait_exit(10s)) << "xclip leaves when it loses the selection";
  EXPECT_EQ(xclip_->read("UTF8_STRING"), std::optional<std::string>("ours again"));
}

// Each test has a fresh server, so nobody has owned its clipboard yet. The command's answer is the
// same error text as a JSON string.
TEST_F(ClipTextOnX11, NoOwnerAnswersTheNotAvailableText) {
  auto got = read_clipboard_text();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), pc::kNotAvailable);
  const auto answer = commands_.call("read_clipboard_text", "{}");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, core::json::Value(pc::kNotAvailable).to_text());
}

// Both texts consist of one repeated letter, so any mixture or cut equals neither. A thread may
// read the other's text, because the other can write between its write and its read.
TEST_F(ClipTextOnX11, TwoThreadsNeverMixTheirTexts) {
  const std::string a(200'000, 'a');
  const std::string b(200'000, 'b');
  // Both threads count here, and the value is checked only after both have been joined.
  std::atomic<int> bad{0};
  auto work = [&](const std::string& mine) {
    for (int i = 0; i < 100; ++i) {
      if (!write_clipboard_text(mine)) ++bad;
      auto got = read_clipboard_text();
      if (!got || (*got != a && *got != b)) ++bad;
    }
  };
  std::thread t1(work, std::cref(a));
  std::thread t2(work, std::cref(b));
  t1.join();
  t2.join();
  EXPECT_EQ(bad.load(), 0);
}

// A clipboard in memory in place of the process's for one test.
class ClipTextOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = std::make_unique<platform::sim::SimClipboard>();
    // Ownership moves to the clipboard access on the next line; this plain pointer is for arming
    // failures and must not be used once TearDown has replaced the access.
    sim_ = sim.get();
    clipboard::replace_access(std::move(sim));
  }
  void TearDown() override { clipboard::replace_access(nullptr); }
  platform::sim::SimClipboard* sim_ = nullptr;
  ClipTextCommands commands_;
};

// An armed failure covers one call, hence the fail_next before each of the four calls. A hidden
// retry would therefore succeed and trip the ASSERT_FALSE. Every kind is given the same detail,
// but only Unknown shows it, after its prefix.
TEST_F(ClipTextOnSim, EachKindOfFailureReachesTheCallerAsItsText) {
  using Op = platform::sim::SimClipboard::Operation;
  const std::vector<std::pair<pc::ErrorKind, std::string>> kinds = {
      {pc::ErrorKind::NotAvailable, std::string(pc::kNotAvailable)},
      {pc::ErrorKind::NotSupported, std::string(pc::kNotSupported)},
      {pc::ErrorKind::HeldByOther, std::string(pc::kHeldByOther)},
      {pc::ErrorKind::ConversionFailed, std::string(pc::kConversionFailed)},
      {pc::ErrorKind::Unknown, std::string(pc::kUnknownPrefix) + "the display went away"},
  };
  sim_->put_text("kept");
  for (const auto& [kind, text] : kinds) {
    SCOPED_TRACE(text);
    sim_->fail_next(Op::GetText, kind, "the display went away");
    auto got = read_clipboard_text();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), text);
    sim_->fail_next(Op::GetText, kind, "the display went away");
    const auto read = commands_.call("read_clipboard_text", "{}");
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.json, core::json::Value(text).to_text());

    sim_->fail_next(Op::SetText, kind, "the display went away");
    auto wrote = write_clipboard_text("lost");
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), text);
    sim_->fail_next(Op::SetText, kind, "the display went away");
    const auto write = commands_.call("write_clipboard_text", R"({"text":"lost"})");
    EXPECT_FALSE(write.ok);
    EXPECT_EQ(write.json, core::json::Value(text).to_text());
    // A failed write loses nothing already there, and nothing is retried.
    auto still = read_clipboard_text();
    ASSERT_TRUE(still) << still.error();
    EXPECT_EQ(*still, "kept");
  }
}

}  // namespace
}  // namespace kestrune::app::session_cmds
