// The host's base stream settings from the page: the checks in their order,
// the defaults for keys left out, and the record kept on a refusal.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/commands/stream_settings_commands.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace kestrune::app {
namespace {

// Sends commands through a real dispatcher and waits for the reply. The dispatcher is given a
// pointer to the runtime and is declared after it, so it is destroyed first.
class StreamSettingsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    st = state::AppState::create();
    auto registry = std::make_shared<commands::Registry>();
    commands::register_stream_settings_commands(*registry);
    dispatcher.emplace(registry, core::runtime::executor(runtime), &runtime);
  }
  void TearDown() override { runtime.shutdown(); }

  // The answer's JSON text, "failed: <text>" for a refusal.
  std::string set(const std::string& cfg) {
    // The promise is shared with the reply callback because set() can give up after five seconds
    // and return; a late reply then still has a live promise to fill.
    auto done = std::make_shared<std::promise<std::string>>();
    auto f = done->get_future();
    commands::Invoke inv;
    inv.command = "set_stream_settings";
    // The text is spliced in unescaped, so cfg must itself be valid JSON: set("{}") sends
    // {"cfg":{}}.
    inv.args = R"({"cfg":)" + cfg + "}";
    inv.state = st;
    inv.reply = commands::Responder("set_stream_settings", [done](bool ok, std::string json) {
      done->set_value(ok ? json : "failed: " + json);
    });
    EXPECT_TRUE(dispatcher->dispatch(std::move(inv)));
    // The time limit turns a missing reply into a failed comparison instead of a hang.
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return "unanswered";
    return f.get();
  }

  std::shared_ptr<state::AppState> st;
  core::runtime::Runtime runtime{2, 1};
  // Optional because it can be built only once SetUp has filled the registry.
  std::optional<commands::Dispatcher> dispatcher;
};

// A refusal arrives as a JSON string, hence the added quotes. Nothing is escaped here, so the text
// must hold no quotes or backslashes.
std::string stream_cmd_refusal(std::string_view text) { return "failed: \"" + std::string(text) + "\""; }

TEST_F(StreamSettingsCommand, TheChecksRunInOrderAndARefusalKeepsTheRecord) {
  using namespace state;
  struct Case {
    std::string cfg;
    std::string answer;
  };
  // Rows with several bad values pin the order: size, then rate, then encoder, then capture. Width
  // 1281 with fps 0, x264 and dshow therefore reports the size. The other rows probe the edges:
  // 8192 by 2 passes while 8194, 0 and the odd 1921 do not, fps runs from 1 to 240 and bitrate
  // from 100 to 100000. NVENC and X11grab show that names are case sensitive.
  const std::vector<Case> cases{
      {R"({"width":1921})", stream_cmd_refusal(kBadStreamSize)},
      {R"({"width":8192,"height":2})", "null"},
      {R"({"width":8194})", stream_cmd_refusal(kBadStreamSize)},
      {R"({"width":0})", stream_cmd_refusal(kBadStreamSize)},
      {R"({"height":1})", stream_cmd_refusal(kBadStreamSize)},
      {R"({"fps":0})", stream_cmd_refusal(kBadStreamRate)},
      {R"({"fps":241})", stream_cmd_refusal(kBadStreamRate)},
      {R"({"bitrate_kbps":99})", stream_cmd_refusal(kBadStreamRate)},
      {R"({"bitrate_kbps":100001})", stream_cmd_refusal(kBadStreamRate)},
      {R"({"fps":240,"bitrate_kbps":100000})", "null"},
      {R"({"fps":1,"bitrate_kbps":100})", "null"},
      {R"({"width":1281,"encoder":"x264","capture":"dshow","fps":0})", stream_cmd_refusal(kBadStreamSize)},
      {R"({"fps":0,"encoder":"x264"})", stream_cmd_refusal(kBadStreamRate)},
      {R"({"encoder":"NVENC","capture":"dshow"})", stream_cmd_refusal(kUnknownStreamEncoder)},
      {R"({"encoder":"nvenc"})", "null"},
      {R"({"capture":"dshow"})", stream_cmd_refusal(kUnknownCaptureBackend)},
      {R"({"capture":"X11grab"})", stream_cmd_refusal(kUnknownCaptureBackend)},
      {R"({"capture":"kmsgrab","encoder":"rkmpp"})", "null"},
  };
  for (const auto& c : cases) {
    // A refused record leaves the one stored before it.
    const StreamSettings marker{"x11grab", "vaapi", ":7", "/dev/null", 640, 360, 24, 1500, true};
    // Set again before each row, so an accepted row cannot affect the next. Its values differ from
    // the defaults, so a refusal that reset the record would show too.
    st->stream_settings->set(marker);
    EXPECT_EQ(set(c.cfg), c.answer) << c.cfg;
    if (c.answer != "null") {
      EXPECT_EQ(st->stream_settings->get(), marker) << c.cfg;
    }
  }
}

TEST_F(StreamSettingsCommand, KeysLeftOutTakeTheDefaultsOfThisMomentAndFreeTextsAreKept) {
  // The process's own DISPLAY, put back at the end.
  const char* was = std::getenv("DISPLAY");
  // Copied into a string because the setenv call below may invalidate the pointer getenv returned.
  const std::optional<std::string> old = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("DISPLAY", ":42", 1);
  st->stream_settings->set(state::StreamSettings{"x11grab", "vaapi", ":7", "/dev/null", 640, 360, 24, 1500, true});
  // An empty object replaces the whole record: nothing of the stored 640 by 360 settings is merged
  // in.
  EXPECT_EQ(set("{}"), "null");
  state::StreamSettings defaults;
  defaults.display = ":42";
  EXPECT_EQ(st->stream_settings->get(), defaults);

  EXPECT_EQ(set(R"({"display":"anything at all \u00e9","vaapi_device":"not/a/device","hdr":true,"unknown":[1]})"),
            "null");
  const auto stored = st->stream_settings->get();
  EXPECT_EQ(stored.display, "anything at all \xC3\xA9");
  EXPECT_EQ(stored.vaapi_device, "not/a/device");
  EXPECT_TRUE(stored.hdr);
  EXPECT_EQ(stored.width, 1920u);
  EXPECT_EQ(stored.encoder, "auto");

  ::unsetenv("DISPLAY");
  EXPECT_EQ(set(R"({"fps":30})"), "null");
  // With DISPLAY unset the fixed fallback applies, not the display text stored by the previous
  // command.
  EXPECT_EQ(st->stream_settings->get().display, state::kDefaultDisplay);
  // If DISPLAY was not set at the start, the unsetenv above has already restored that state.
  if (old) ::setenv("DISPLAY", old->c_str(), 1);
}

}  // namespace
}  // namespace kestrune::app
