/*
 * Exercises the UI command layer: the compile-time command table, the dispatcher that decodes JSON
 * arguments and runs bodies, and the JSON text of the records sent to the page. In the fixture
 * tests a call travels from call() through an Invoke into the dispatcher, and the Responder puts
 * the answer into a box that call() waits on. Recording bodies report what they were given through
 * saw(), and seen() hands that back to the test. Bodies have to be set on registry_ before
 * start(), because the dispatcher is built from a copy of it. Answers are compared as exact JSON
 * text, so field order and error wording are part of what is checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/builtin.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/config/config.hpp"
#include "kestrune-core/config/tunnels.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/service/wire/input_event.hpp"
#include "support/alloc_counter.hpp"
#include "support/env.hpp"

namespace kestrune::app::commands {
namespace {

using core::runtime::Task;
using namespace std::chrono_literals;

// The totals are fixed on purpose: adding, removing or changing the kind or error type of a row
// makes this test fail until the numbers are updated. Kind and Error are compile-time properties
// of a row, so they are counted by folding over an index sequence, while names are walked in an
// ordinary loop.
TEST(CommandTable, NamesKindsAndErrorForms) {
  std::size_t sync = 0;
  std::size_t account = 0;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((sync += rows::All::at<I>::kind == Kind::Sync ? 1 : 0), ...);
    ((account += std::is_same_v<typename rows::All::at<I>::Error, AccountError> ? 1 : 0), ...);
  }(std::make_index_sequence<kCommandCount>{});
  EXPECT_EQ(kCommandCount, 206u);
  EXPECT_EQ(sync, 44u);
  EXPECT_EQ(account, 50u);
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto name = rows::All::names[i];
    EXPECT_GE(name.size(), 6u);
    EXPECT_LE(name.size(), 30u);
    EXPECT_NE(name.size(), 29u);
    // Each name must map back to its own index. Two rows with the same name would fail here, since
    // one lookup can return only one of the two indices.
    EXPECT_EQ(find_command(name), i) << name;
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded NUL, so the last entry is ten characters long. Passed as a
  // plain C string it would shrink to "input_key" and be found.
  for (std::string_view unknown : {"Connect"sv, "connect "sv, " connect"sv, "conn"sv, ""sv, "plugin:connect"sv,
                                   "input_key\0"sv}) {
    EXPECT_FALSE(find_command(unknown)) << unknown;
  }
}

// Hits are summed in a plain integer and the allocation count is read before the first expectation
// can build a message, so only the lookups are measured. The long name is 44 characters, past the
// 30 of the longest command, so it covers a miss that a lookup building a std::string would have
// to allocate for.
TEST(CommandTable, LookupAllocatesNothing) {
  std::size_t found = 0;
  app::testing::AllocationScope scope;
  for (auto name : rows::All::names) found += find_command(name).has_value() ? 1 : 0;
  found += find_command("input_pointer_with_a_long_tail_past_any_name").has_value() ? 1 : 0;
  EXPECT_EQ(scope.count(), 0u);
  // Equality needs every table name to hit and the long one to miss; a false hit on it would give
  // one too many.
  EXPECT_EQ(found, kCommandCount);
}

// Supplies a known label, so a recording body can show that it received the window of the Invoke:
// the kbd_capture_stop cases expect "main".
class FakeWindow : public CallingWindow {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }

 private:
  std::string label_;
};

// One call of the Responder. The thread is the one the answer was given on, which lets a test tell
// synchronous answers from those of a task.
struct Answered {
  bool ok = false;
  std::string json;
  std::thread::id thread;
};

// A dispatcher over a small runtime, with answers collected per call.
class Dispatch : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so state, window and link slot never carry over from
  // one test to the next.
  Dispatch() : runtime_(2, 1) {
    state_ = state::AppState::create(app::testing::env_of({}));
    window_ = std::make_shared<FakeWindow>("main");
    pending_ = std::make_shared<std::optional<core::json::Value>>();
  }
  // This body runs before any member is destroyed, so the runtime is told to shut down while the
  // state, the dispatcher and the seen_ list still exist.
  ~Dispatch() override { runtime_.shutdown(); }

  // Uses an empty environment and no memory reader or launch request. Tests that need other
  // dependencies repeat these two steps themselves with their own BuiltinDeps.
  void start() {
    register_builtin_commands(registry_, BuiltinDeps{app::testing::env_of({}), take_link(), {}, {}});
    // make_shared copies registry_ here, so a body set on registry_ afterwards does not reach this
    // dispatcher.
    dispatcher_.emplace(std::make_shared<const Registry>(registry_), core::runtime::executor(runtime_), &runtime_);
  }

  // The answer of one call, waited for; handled = what dispatch returned.
  std::optional<Answered> call(std::string command, std::string args, bool* handled = nullptr,
                               std::variant<std::string, Bytes>* raw = nullptr) {
    // Shared with the Responder rather than kept on the stack: if the wait below times out and
    // call() returns, a late answer still writes into a live box.
    auto box = std::make_shared<Box>();
    Invoke inv;
    inv.command = command;
    // When raw is given it replaces args entirely, which is how a bytes payload is sent.
    inv.args = raw ? *raw : std::variant<std::string, Bytes>(std::move(args));
    inv.app = app_;
    inv.window = window_;
    inv.state = state_;
    // Runs on whichever thread answers, the calling one or a runtime one, so the box is locked.
    // Answers are appended rather than overwritten so that a double answer can be noticed.
    inv.reply = Responder(command, [box](bool ok, std::string json) {
      std::lock_guard lock(box->m);
      box->answers.push_back({ok, std::move(json), std::this_thread::get_id()});
      box->cv.notify_all();
    });
    // The box must not be locked here: a synchronous command answers on this same thread before
    // dispatch returns, and the Responder would then block on a mutex its own thread holds.
    const bool h = dispatcher_->dispatch(std::move(inv));
    if (handled) *handled = h;
    if (!h) {
      // Left unanswered, and the invoke is gone: nothing can answer it later.
      std::lock_guard lock(box->m);
      EXPECT_TRUE(box->answers.empty()) << command;
      return std::nullopt;
    }
    std::unique_lock lock(box->m);
    // The predicate is tested before sleeping, so an answer that came during dispatch is picked up
    // at once. After five seconds without one the result is nullopt, and a lost answer shows up as
    // a failure instead of a hang.
    box->cv.wait_for(lock, 5s, [&] { return !box->answers.empty(); });
    if (box->answers.empty()) return std::nullopt;
    // Catches a second answer already in the box when the wait ends.
    EXPECT_EQ(box->answers.size(), 1u) << command;
    return box->answers.front();
  }

  struct Box {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Answered> answers;
  };

  // Declared first and therefore destroyed last: dispatcher_ holds a pointer to it and has to go
  // before it.
  core::runtime::Runtime runtime_;
  Registry registry_;
  // Optional because it can be built only once registry_ is filled; emplace also replaces an
  // earlier one.
  std::optional<Dispatcher> dispatcher_;
  std::shared_ptr<state::AppState> state_;
  AppHandle app_ = std::make_shared<Application>();
  WindowHandle window_;
  // The slot itself is shared, so a test can fill it after the bodies were registered and the
  // closure from take_link() sees the new content.
  std::shared_ptr<std::optional<core::json::Value>> pending_;
  // Taking moves the link out and leaves nullopt, so each link is answered once. The closure holds
  // the slot and not the fixture.
  std::function<std::optional<core::json::Value>()> take_link() const {
    return [p = pending_] { return std::exchange(*p, std::nullopt); };
  }
  // Bodies that return a Task run on the runtime's threads while the test reads from its own, so
  // both saw() and seen() take this lock.
  std::mutex seen_mutex_;
  std::vector<std::string> seen_;  // what the recording bodies were called with

  void saw(std::string what) {
    std::lock_guard lock(seen_mutex_);
    seen_.push_back(std::move(what));
  }
  // Drains the list, so each case compares only what its own call recorded.
  std::vector<std::string> seen() {
    std::lock_guard lock(seen_mutex_);
    return std::exchange(seen_, {});
  }
};

// Answers are JSON text, so an expected message has to be encoded too. This also escapes inner
// quotes, as in the camera"Ext case.
std::string quoted(std::string_view s) { return core::json::to_text(std::string(s)); }

// Table-driven: the recording bodies are set first, then each case sends raw argument text and
// compares success, answer and what the body saw. A refused call has to leave nothing recorded,
// which shows that decoding fails before the body runs.
TEST_F(Dispatch, ArgumentsDecodeInOrderWithExactTexts) {
  using namespace rows;
  // The AppState pointer comes from the Invoke, as do WindowHandle and AppHandle in the bodies
  // below; only the parameters after them are decoded from the page's arguments.
  registry_.set<input_key>([this](std::shared_ptr<state::AppState>, std::uint64_t id, std::uint32_t code,
                                  bool down) -> Task<Answer<input_key>> {
    saw("input_key " + std::to_string(id) + " " + std::to_string(code) + " " + (down ? "down" : "up"));
    co_return Reply::null();
  });
  // The parameter type sets the accepted range: 255 reaches the body, while 256 is refused as an
  // invalid value for u8. to_string promotes b to int, so it prints a number and not a character.
  registry_.set<input_button>([this](std::shared_ptr<state::AppState>, std::uint64_t, std::uint8_t b,
                                     bool) -> Task<Answer<input_button>> {
    saw("input_button " + std::to_string(b));
    co_return Reply::null();
  });
  // Two different refusals are covered: 30.5 is a wrong type because it is a floating point
  // number, while -1 is an integer outside the range of u32 and so an invalid value.
  registry_.set<set_play_fps>(
      [this](std::shared_ptr<state::AppState>, std::uint64_t, std::uint32_t fps) -> Task<Answer<set_play_fps>> {
        saw("fps " + std::to_string(fps));
        co_return Reply::null();
      });
  // Returns its Answer directly, as ui_log, annot_send and set_drag_areas do, where the other
  // bodies here are coroutines returning a Task. A width of 70000 never gets this far, since u16
  // ends at 65535.
  registry_.set<terminal_resize>([this](std::shared_ptr<state::AppState>, std::uint64_t, std::uint32_t,
                                        std::uint16_t cols, std::uint16_t rows) -> Answer<terminal_resize> {
    saw("resize " + std::to_string(cols) + "x" + std::to_string(rows));
    return Reply::null();
  });
  // The optional id makes a missing key and an explicit null equal: both record "none".
  registry_.set<kbd_capture_stop>(
      [this](WindowHandle w, std::optional<std::uint64_t> id) -> Task<Answer<kbd_capture_stop>> {
        saw("kbd_capture_stop " + w->label() + " " + (id ? std::to_string(*id) : "none"));
        co_return Reply::null();
      });
  registry_.set<mic_stop>([this](std::shared_ptr<state::AppState>, std::uint64_t id) -> Task<Answer<mic_stop>> {
    saw("mic_stop " + std::to_string(id));
    co_return Reply::null();
  });
  registry_.set<ui_log>([this](WindowHandle, std::string level, std::string msg) -> Answer<ui_log> {
    saw("ui_log " + level + " " + msg);
    return Reply::null();
  });
  // Its one case sends a malformed message, so this record must never appear; it is here to expose
  // a body that runs despite a failed decode.
  registry_.set<annot_send>(
      [this](std::shared_ptr<state::AppState>, std::uint64_t, core::service::wire::AnnotMsg) -> Answer<annot_send> {
        saw("annot_send");
        return Reply::null();
      });
  registry_.set<set_drag_areas>([this](WindowHandle, Rects areas, Rects holes) -> Answer<set_drag_areas> {
    saw("areas " + std::to_string(areas.size()) + " " + std::to_string(holes.size()));
    return Reply::null();
  });
  // FileData accepts an array of bytes or base64 text: "AP8H" decodes to 0, 255, 7, the same three
  // bytes as the array case. Text that is not base64 is not refused while decoding; the body is
  // still called, with no bytes and bad_text set, and has to deal with it.
  registry_.set<send_file>([this](AppHandle, std::shared_ptr<state::AppState>, std::uint64_t, std::string name,
                                  FileData data) -> Task<Answer<send_file>> {
    saw("send_file " + name + " " + std::to_string(data.bytes.size()) + (data.bad_text ? " bad" : ""));
    co_return Reply::null();
  });
  // Printing fps makes defaults visible: the case that leaves the key out expects 60, the full one
  // 30.
  registry_.set<set_stream_settings>(
      [this](std::shared_ptr<state::AppState>, state::StreamSettings cfg) -> Task<Answer<set_stream_settings>> {
        saw("stream " + cfg.capture + " " + std::to_string(cfg.fps));
        co_return Reply::null();
      });
  registry_.set<set_config>(
      [this](AppHandle, std::shared_ptr<state::AppState>, core::config::Config) -> Task<Answer<set_config>> {
        saw("config");
        co_return Reply::null();
      });
  // Rows without a recording body answer from the builtin ones, and the macOS-only rows are
  // expected to give their answers for other platforms. A row with no body at all, such as
  // connect, still decodes first: a missing target is reported as such, and only valid arguments
  // get "not available in this build".
  start();

  // An empty answer means that only the fixed start of the error is compared, not the whole text.
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    std::string answer;  // the JSON of the answer
    std::vector<std::string> seen;
  };
  // The largest u64. A double cannot hold it and would round it up by one, so getting these digits
  // back shows that the number was read as an integer.
  const std::string u64_max = "18446744073709551615";
  // Rules the cases pin down: arguments are checked in parameter order, so the first missing one
  // is named; a list instead of an object counts as having no keys; with a repeated key the last
  // wins, so id 1 followed by id 2 records 2; unknown keys are ignored. A number written as
  // floating point is refused for an integer even when it is whole, so 1e3 is reported as
  // `1000.0`.
  const Case cases[] = {
      {"input_key", R"({"id":1,"down":true})", false, quoted("command input_key missing required key code"), {}},
      {"input_key", R"({"id":1,"code":65,"down":true})", true, "null", {"input_key 1 65 down"}},
      {"input_key", R"({"code":65,"id":1,"down":false,"id":2})", true, "null", {"input_key 2 65 up"}},
      {"input_key", R"([1,2,3])", false, quoted("command input_key missing required key id"), {}},
      {"input_button", R"({"id":1,"button":256,"down":true})", false,
       quoted("invalid args `button` for command `input_button`: invalid value: integer `256`, expected u8"), {}},
      {"input_button", R"({"id":1,"button":255,"down":true})", true, "null", {"input_button 255"}},
      {"set_play_fps", R"({"id":1,"fps":30.5})", false,
       quoted("invalid args `fps` for command `set_play_fps`: invalid type: floating point `30.5`, expected u32"),
       {}},
      {"set_play_fps", R"({"id":1,"fps":-1})", false,
       quoted("invalid args `fps` for command `set_play_fps`: invalid value: integer `-1`, expected u32"), {}},
      {"terminal_resize", R"({"id":1,"term":2,"cols":70000,"rows":24})", false,
       quoted("invalid args `cols` for command `terminal_resize`: invalid value: integer `70000`, expected u16"), {}},
      {"terminal_resize", R"({"id":1,"term":2,"cols":80})", false,
       quoted("command terminal_resize missing required key rows"), {}},
      {"terminal_resize", R"({"id":1,"term":2,"cols":80,"rows":24})", true, "null", {"resize 80x24"}},
      {"kbd_capture_stop", R"({})", true, "null", {"kbd_capture_stop main none"}},
      {"kbd_capture_stop", R"({"id":null})", true, "null", {"kbd_capture_stop main none"}},
      {"kbd_capture_stop", R"({"id":18446744073709551615})", true, "null", {"kbd_capture_stop main " + u64_max}},
      {"kbd_capture_stop", R"({"id":1.0})", false,
       quoted("invalid args `id` for command `kbd_capture_stop`: invalid type: floating point `1.0`, expected u64"),
       {}},
      {"kbd_capture_stop", R"({"id":1e3})", false,
       quoted("invalid args `id` for command `kbd_capture_stop`: invalid type: floating point `1000.0`, expected u64"),
       {}},
      {"mic_stop", R"({"id":3,"x":2})", true, "null", {"mic_stop 3"}},
      {"ui_log", R"({"msg":"hello"})", false, quoted("command ui_log missing required key level"), {}},
      {"ui_log", R"({"level":"info","msg":"hello"})", true, "null", {"ui_log info hello"}},
      {"annot_send", R"({"id":1,"msg":{"AnnotUndo":[]}})", false, "", {}},
      {"set_drag_areas", R"({"areas":[{"x":0,"y":0,"w":10,"h":5}],"holes":[]})", true, "null", {"areas 1 0"}},
      {"set_drag_areas", R"({"areas":[{"x":0,"y":0,"w":10}],"holes":[]})", false,
       quoted("invalid args `areas` for command `set_drag_areas`: missing field `h`"), {}},
      {"send_file", R"({"id":1,"name":"a.txt","data":[0,255,7]})", true, "null", {"send_file a.txt 3"}},
      {"send_file", R"({"id":1,"name":"a.txt","data":[0,256]})", false,
       quoted("invalid args `data` for command `send_file`: invalid value: integer `256`, expected u8"), {}},
      {"send_file", R"({"id":1,"name":"a.txt","data":"AP8H"})", true, "null", {"send_file a.txt 3"}},
      {"send_file", R"({"id":1,"name":"a.txt","data":""})", true, "null", {"send_file a.txt 0"}},
      {"send_file", R"({"id":1,"name":"a.txt","data":"AP*H"})", true, "null", {"send_file a.txt 0 bad"}},
      {"set_stream_settings",
       R"({"cfg":{"capture":"x11grab","display":":1","bitrate_kbps":8000,"width":1280,"height":720,"fps":30,)"
       R"("encoder":"auto","vaapi_device":"/dev/dri/renderD128","hdr":false}})",
       true, "null", {"stream x11grab 30"}},
      // Keys left out take their defaults; a wrong kind is refused naming its key.
      {"set_stream_settings", R"({"cfg":{"capture":"x11grab","later_key":1}})", true, "null", {"stream x11grab 60"}},
      {"set_stream_settings", R"({"cfg":{"fps":"30"}})", false,
       quoted("invalid args `cfg` for command `set_stream_settings`: `fps`: invalid type: string \"30\", expected u32"),
       {}},
      {"set_stream_settings", R"({"cfg":[]})", false,
       quoted("invalid args `cfg` for command `set_stream_settings`: invalid type: sequence, expected struct StreamSettings"),
       {}},
      {"set_config", R"({"config":[]})", false, "", {}},
      {"mac_video_base", R"({"r":255,"g":0,"b":128})", true, "null", {}},
      {"mac_video_base", R"({"r":255,"g":-1,"b":128})", false,
       quoted("invalid args `g` for command `mac_video_base`: invalid value: integer `-1`, expected u8"), {}},
      {"request_permission", R"({"kind":"screen"})", false, quoted("no screen permission on this platform"), {}},
      {"request_permission", R"({"kind":""})", false, quoted("no  permission on this platform"), {}},
      {"request_permission", R"({})", false, quoted("command request_permission missing required key kind"), {}},
      {"open_permission_settings", R"({"kind":"camera\"Ext"})", false,
       quoted("no camera\"Ext permission on this platform"), {}},
      {"set_app_drag_area", R"({"rect":null})", false, quoted("app drag is macOS only"), {}},
      {"set_app_drag_area", R"({})", false, quoted("app drag is macOS only"), {}},
      {"set_app_drag_area", R"({"rect":[0,0,10]})", false,
       quoted("invalid args `rect` for command `set_app_drag_area`: invalid length 3, expected an array of length 4"),
       {}},
      {"mac_service_set", R"({"on":true})", false, R"({"status":null,"detail":"This setting is for macOS only."})",
       {}},
      {"mac_service_set", R"({"on":false})", false, R"({"status":null,"detail":"This setting is for macOS only."})",
       {}},
      {"mac_service_set", R"({})", false, quoted("command mac_service_set missing required key on"), {}},
      {"permissions_status", R"({})", true, "null", {}},
      {"default_ui_hwaccel", R"({})", true, "true", {}},
      {"mac_service_open_settings", R"({})", true, "null", {}},
      {"window_button_layout", R"({})", true, R"("")", {}},
      {"drag_caps", R"({})", true, R"({"dragOut":true})", {}},
      {"self_update_possible", R"({})", true, "true", {}},
      {"force_ac", R"({})", true, "false", {}},
      {"node_port", R"({})", true, "0", {}},
      {"connect", R"({"target":"123456789"})", false, quoted("not available in this build"), {}},
      {"connect", R"({})", false, quoted("command connect missing required key target"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    bool handled = false;
    auto a = call(c.command, c.args, &handled);
    // Bad arguments still count as handled; dispatch returns false only for names it does not
    // know.
    EXPECT_TRUE(handled);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ok, c.ok);
    if (!c.answer.empty()) {
      EXPECT_EQ(a->json, c.answer);
    } else {
      // The reader's own wording after the fixed part.
      const std::string key = std::string_view(c.command) == "annot_send" ? "msg" : "config";
      // rfind with position 0 matches only at the start, so this is a prefix test. The key is
      // picked by command: msg for annot_send, otherwise config. A new case with an empty answer
      // for another command needs its key added to that choice.
      EXPECT_EQ(a->json.rfind("\"invalid args `" + key + "` for command `" + c.command + "`: ", 0), 0u) << a->json;
    }
    // The bodies record before they return, so once call() has the answer the record is complete.
    EXPECT_EQ(seen(), c.seen);
  }
  // Round trip: the text written for a default Config has to be accepted when read back, whatever
  // fields it has.
  auto a = call("set_config", R"({"config":)" + core::json::to_text(core::config::Config{}) + "}");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok) << a->json;
  EXPECT_EQ(seen(), std::vector<std::string>{"config"});
}

TEST_F(Dispatch, UnknownNamesAreLeftToTheShell) {
  start();
  for (const char* name : {"Connect", "connect ", "plugin:updater|check"}) {
    // Starts as true so that the false below must have been written by call().
    bool handled = true;
    auto a = call(name, "{}", &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_FALSE(a) << name;  // the shell answers "Command {c} not found"
  }
}

// Even a decoding error of a Task command is delivered from a runtime thread and not from inside
// dispatch, so the caller sees the same timing for success and failure.
TEST_F(Dispatch, AsyncCommandsAnswerFromTheirTask) {
  start();
  const auto here = std::this_thread::get_id();
  bool handled = false;
  auto bad = call("request_permission", R"({"kind":7})", &handled);
  EXPECT_TRUE(handled);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->json, quoted("invalid args `kind` for command `request_permission`: invalid type: integer `7`, "
                              "expected a string"));
  EXPECT_NE(bad->thread, here);
  // A synchronous command answers on the calling thread.
  auto sync = call("drag_caps", "{}");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->thread, here);
}

TEST_F(Dispatch, ContextFailuresAndBytePayloads) {
  using namespace rows;
  registry_.set<input_key>(
      [](std::shared_ptr<state::AppState>, std::uint64_t, std::uint32_t, bool) -> Task<Answer<input_key>> {
        co_return Reply::null();
      });
  start();
  std::variant<std::string, Bytes> bytes = Bytes{1, 2, 3};
  // The empty args text is ignored because bytes is passed. A bytes payload has no keys, so the
  // error names the first one the command asks for, id.
  auto a = call("input_key", "", nullptr, &bytes);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->json, quoted("command input_key expected a value for key id but the IPC call used a bytes payload"));
  // Context parameters need no page arguments.
  a = call("drag_caps", "", nullptr, &bytes);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);

  // The arguments that follow are valid, so only the missing window can make the call fail.
  window_ = nullptr;
  a = call("mac_video_base", R"({"r":1,"g":2,"b":3})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->json, quoted("current webview is not a WebviewWindow"));
  // window_ is still null here, yet the answer is about the state.
  state_ = nullptr;
  a = call("node_port", "{}");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->json, quoted("state not managed for field `state` on command `node_port`. You must call "
                            "`.manage()` before using this command"));
}

TEST_F(Dispatch, EnvironmentSwitchesCountWhenPresent) {
  // Starts again from an empty registry instead of calling start(), which would fix an empty
  // environment and no memory reader.
  registry_ = Registry{};
  // The values are deliberately "" and "0": being present is what switches a setting on, not what
  // it says. With the empty environment of start(), force_ac answers false.
  register_builtin_commands(registry_, BuiltinDeps{app::testing::env_of({{"KESTRUNE_FORCE_AC", ""},
                                                                         {"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}}),
                                                   take_link(), [] { return std::uint64_t{123456}; }, {}});
  dispatcher_.emplace(std::make_shared<const Registry>(registry_), core::runtime::executor(runtime_), &runtime_);
  EXPECT_EQ(call("force_ac", "{}")->json, "true");
  EXPECT_EQ(call("webview_sw_painted", "{}")->json, "true");
  EXPECT_EQ(call("app_memory", "{}")->json, "123456");
}

TEST_F(Dispatch, TrayAndNodePortCells) {
  start();
  EXPECT_FALSE(state_->no_tray->load());
  // The cell holds the opposite of the argument: enabled false stores true in no_tray, and enabled
  // true stores false.
  EXPECT_EQ(call("set_tray", R"({"enabled":false})")->json, "null");
  EXPECT_TRUE(state_->no_tray->load());
  EXPECT_EQ(call("set_tray", R"({"enabled":true})")->json, "null");
  EXPECT_FALSE(state_->no_tray->load());
  // Stored after start(), so the expected answer shows that the body reads the cell at the time of
  // the call.
  state_->node_port->store(21118);
  EXPECT_EQ(call("node_port", "{}")->json, "21118");
}

// Three takes in a row: an empty slot answers null, a filled one answers the link with its keys in
// the order they were written, and the next take finds the slot empty again.
TEST_F(Dispatch, DeepLinkTakeEmptiesTheSlot) {
  start();
  EXPECT_EQ(call("deep_link_take", "{}")->json, "null");
  *pending_ = core::json::Value::parse(R"({"kind":"join","id":"AbCdEfGhIjKlMnOpQrStUv","secret":"s3cret"})").value();
  EXPECT_EQ(call("deep_link_take", "{}")->json, R"({"kind":"join","id":"AbCdEfGhIjKlMnOpQrStUv","secret":"s3cret"})");
  EXPECT_EQ(call("deep_link_take", "{}")->json, "null");
}

TEST_F(Dispatch, AutoConnectTargetAnswersTheLaunchRequestUnlessTheMarkerSkipsIt) {
  const auto dir = app::testing::test_dir();
  // Both locations lie under the test's directory, so the config path, and with it the marker,
  // does not fall in the home of whoever runs the tests.
  const auto env = app::testing::env_of({{"KESTRUNE_HOME", (dir / "home").string()},
                                         {"XDG_CONFIG_HOME", (dir / "config").string()}});
  std::optional<AutoConnectTarget> launch;
  registry_ = Registry{};
  // launch is captured by reference and read at each call, so the test can set it after
  // registration.
  BuiltinDeps deps{env, take_link(), {}, [&] { return launch; }, {}};
  register_builtin_commands(registry_, deps);
  dispatcher_.emplace(std::make_shared<const Registry>(registry_), core::runtime::executor(runtime_), &runtime_);

  EXPECT_EQ(call("auto_connect_target", "{}")->json, "null") << "no --connect at start";
  launch = AutoConnectTarget{"123456789", "pw-1", "game", true};
  const std::string expected = R"({"id":"123456789","pw":"pw-1","mode":"game","nofullscreen":true})";
  auto a = call("auto_connect_target", "{}");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->json, expected);
  // The marker skips one call and is gone afterwards; the request stays for later calls.
  const auto marker = core::config::config_file_path(env).parent_path() / ".skip-autoconnect";
  // The config directory may not exist yet, and the marker could not be written without it.
  std::filesystem::create_directories(marker.parent_path());
  app::testing::put(marker, "");
  EXPECT_EQ(call("auto_connect_target", "{}")->json, "null");
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Full sequence: null without a request, the request, null once because of the marker, then the
  // same request again.
  EXPECT_EQ(call("auto_connect_target", "{}")->json, expected);
}

TEST_F(Dispatch, ABodyThatEndsWithoutAnAnswerStillAnswers) {
  using namespace rows;
  // The co_return after the throw is never reached but is needed: it makes the lambda a coroutine,
  // so the exception is raised inside the task. Without it this would be an ordinary function that
  // throws while being called.
  registry_.set<mic_stop>([](std::shared_ptr<state::AppState>, std::uint64_t) -> Task<Answer<mic_stop>> {
    throw std::runtime_error("broken body");
    co_return Reply::null();
  });
  // Here the exception is thrown during the call itself, and it has to become an answer instead of
  // escaping from dispatch into the caller.
  registry_.set<ui_log>([](WindowHandle, std::string, std::string) -> Answer<ui_log> {
    throw std::runtime_error("broken body");
  });
  start();
  EXPECT_EQ(call("mic_stop", R"({"id":1})")->json, quoted("command mic_stop ended without an answer"));
  EXPECT_EQ(call("ui_log", R"({"level":"a","msg":"b"})")->json, quoted("command ui_log ended without an answer"));
}

// The list tells which rows of the table still lack a body, so a command dropped from registration
// can be noticed without calling it.
TEST_F(Dispatch, RowsWithoutBodiesAreListed) {
  start();
  const auto missing = dispatcher_->registry().rows_without_body();
  EXPECT_NE(std::find(missing.begin(), missing.end(), "connect"), missing.end());
  EXPECT_EQ(std::find(missing.begin(), missing.end(), "drag_caps"), missing.end());
  // Given no memory reader, app_memory stays without a body.
  EXPECT_NE(std::find(missing.begin(), missing.end(), "app_memory"), missing.end());
}

// ---------------------------------------------------------------- start_remote_play

TEST_F(Dispatch, StartRemotePlayArguments) {
  // Keeps the optionals as optionals, so a test can tell an argument that was left out from one
  // sent as zero or as empty text.
  struct Got {
    std::string target;
    std::uint16_t port = 0;
    std::string codec, encoder;
    bool gamepad = false, game_mode = false, touchpad = false;
    std::optional<std::string> quality, password, link;
    std::optional<std::uint32_t> display;
    std::optional<std::int64_t> hwnd;
  };
  // The body runs on a runtime thread, so m guards got while it is written. The test reads got
  // without the lock only after call() has returned, when the answer has already passed through
  // the box's mutex.
  std::mutex m;
  std::vector<Got> got;
  register_start_remote_play(
      registry_, [&](AppHandle, std::shared_ptr<state::AppState>, std::string target, std::uint16_t port,
                     std::string codec, std::string encoder, bool gamepad, bool game_mode,
                     std::optional<std::string> quality, bool touchpad, std::optional<std::uint32_t> display,
                     std::optional<std::int64_t> hwnd, std::optional<std::string> password,
                     std::optional<std::string> link) -> Task<kestrune::Result<PlayStartInfo, std::string>> {
        {
          // The inner braces release the lock before the coroutine goes on to its result.
          std::lock_guard lock(m);
          // This follows the order of Got's fields, not of the lambda's parameters: touchpad comes
          // before quality here but after it there. quality, password and link share a type, so
          // swapping them would still compile.
          got.push_back({target, port, codec, encoder, gamepad, game_mode, touchpad, quality, password, link,
                         display, hwnd});
        }
        // A chosen target selects the failure path. It is tested after recording, so a refused
        // start also leaves an entry in got.
        if (target == "refused") co_return kestrune::err(std::string("connect-timed-out"));
        PlayStartInfo info;
        info.id = 7;
        info.transport = "relay";
        co_return info;
      });
  start();
  const std::string base = R"("target":"123456789","port":9000,"codec":"h264","encoder":"auto","gamepad":true,)"
                           R"("gameMode":false,"touchpadAsMouse":true)";
  // The extra text has to bring its own leading comma. A key repeated in it overrides the one in
  // base, because the last duplicate wins.
  auto with = [&](std::string extra) { return "{" + base + extra + "}"; };
  // The body sets only id and transport; everything else shows the defaults of PlayStartInfo.
  const std::string info_json =
      R"({"id":7,"transport":"relay","ws_port":0,"audio_ws_port":0,"local":false,"native":false,"embedded":false,)"
      R"("mac_layer":false,"host_codecs":[],"host_encoders":[],"host_displays":[],"host_features":[],)"
      R"("client_codecs":[]})";

  auto a = call("start_remote_play", with(""));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->json, info_json);
  a = call("start_remote_play", with(R"(,"quality":null,"displayIdx":null,"windowHwnd":null,"password":null,)"
                                     R"("linkId":null)"));
  EXPECT_EQ(a->json, info_json);
  // One entry from the call that leaves the optional keys out and one from the call that sends
  // them as null; the loop then holds both to the same expectations.
  ASSERT_EQ(got.size(), 2u);
  for (const auto& g : got) {
    EXPECT_EQ(g.target, "123456789");
    EXPECT_EQ(g.port, 9000);
    EXPECT_EQ(g.codec, "h264");
    EXPECT_TRUE(g.gamepad);
    EXPECT_FALSE(g.game_mode);
    EXPECT_TRUE(g.touchpad);
    EXPECT_FALSE(g.quality || g.display || g.hwnd || g.password || g.link);
  }
  got.clear();

  // Values that are easily mistaken for absent: 0, -1 and empty text must arrive as set optionals.
  // The comparisons below would fail for nullopt.
  a = call("start_remote_play", with(R"(,"displayIdx":0,"windowHwnd":-1,"password":"","quality":"high")"));
  EXPECT_TRUE(a->ok);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].display, 0u);
  EXPECT_EQ(got[0].hwnd, -1);
  EXPECT_EQ(got[0].password, std::string());
  EXPECT_EQ(got[0].quality, "high");
  got.clear();

  // The ASSERT inside leaves only this lambda, so the remaining refusals are still tried after one
  // fails.
  auto refused = [&](std::string args, std::string key) {
    SCOPED_TRACE(args);
    auto r = call("start_remote_play", args);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_NE(r->json.find("invalid args `" + key + "` for command `start_remote_play`"), std::string::npos)
        << r->json;
  };
  refused(with(R"(,"displayIdx":-1)"), "displayIdx");
  refused(with(R"(,"windowHwnd":1.5)"), "windowHwnd");
  // One above the largest int64, 9223372036854775807, so it does not fit although it is a valid
  // u64.
  refused(with(R"(,"windowHwnd":9223372036854775808)"), "windowHwnd");
  // base already has port 9000; the repeated key is the one that counts, so these try the values
  // just outside 0 to 65535.
  refused(with(R"(,"port":-1)"), "port");
  refused(with(R"(,"port":65536)"), "port");
  refused(with(R"(,"gameMode":"yes")"), "gameMode");
  // codec and quality are both of the wrong type; the earlier parameter, codec, is the one
  // reported.
  refused(R"({"target":"1","port":9000,"codec":7,"encoder":"auto","gamepad":true,"gameMode":false,)"
          R"("quality":7,"touchpadAsMouse":true})",
          "codec");
  // No target is reported first, whatever else is wrong.
  a = call("start_remote_play", R"({"port":-5,"codec":1,"gameMode":"x"})");
  EXPECT_EQ(a->json, quoted("command start_remote_play missing required key target"));
  a = call("start_remote_play", with(R"(,"port":65535)"));
  EXPECT_TRUE(a->ok);
  // got was last cleared before the refusals, so exactly one entry also shows that none of the
  // refused calls reached the body.
  EXPECT_EQ(got.size(), 1u);
  got.clear();

  a = call("start_remote_play", R"({"target":"refused","port":9000,"codec":"h264","encoder":"auto",)"
                                R"("gamepad":false,"gameMode":true,"touchpadAsMouse":false})");
  EXPECT_FALSE(a->ok);
  // The error string of the body becomes the answer unchanged, with no prefix added.
  EXPECT_EQ(a->json, quoted("connect-timed-out"));
}

// ---------------------------------------------------------------- records

TEST(UiRecords, GoldenJson) {
  namespace wire = core::service::wire;
  using core::json::to_text;
  // Unset x and y are written as null and not left out, so the page finds the same keys in each
  // event.
  EXPECT_EQ(to_text(DragOutEndedEvent{4, 2, false, std::nullopt, std::nullopt}),
            R"({"id":4,"seq":2,"dropped":false,"x":null,"y":null})");
  // JSON has no infinity or NaN, so such a number is written as null even though the optional
  // holds a value; 3.5 beside it is kept.
  EXPECT_EQ(to_text(DragOutEndedEvent{4, 2, true, std::numeric_limits<double>::infinity(), 3.5}),
            R"({"id":4,"seq":2,"dropped":true,"x":null,"y":3.5})");
  EXPECT_EQ(to_text(PlayRttEvent{1, std::nan("")}), R"({"id":1,"rtt":null})");
  EXPECT_EQ(to_text(PlayRttEvent{1, 12.5}), R"({"id":1,"rtt":12.5})");
  // status is written as null when unset, but conflict, error and mfa_token disappear. The next
  // case, with all of them set, shows their order.
  EXPECT_EQ(to_text(AccountError{std::nullopt, "offline", {}, {}, {}}), R"({"status":null,"detail":"offline"})");
  EXPECT_EQ(to_text(AccountError{409, "conflict", core::json::Value(std::int64_t{3}), "code", "tok"}),
            R"({"status":409,"detail":"conflict","conflict":3,"error":"code","mfa_token":"tok"})");
  // Without a mapping the whole record collapses to null rather than to an object with empty
  // fields.
  EXPECT_EQ(to_text(PortMappingStatus{}), "null");
  EXPECT_EQ(to_text(PortMappingStatus{PortMapping{"upnp", "203.0.113.5:21118"}}),
            R"({"method":"upnp","external":"203.0.113.5:21118"})");
  wire::DisplayInfo d;
  d.idx = 1;
  d.name = "HDMI-1";
  d.width = 2560;
  d.height = 1440;
  EXPECT_EQ(to_text(d),
            R"({"idx":1,"name":"HDMI-1","width":2560,"height":1440,"primary":false,"modes":[],"virtual_screen":false})");
  // A display mode is written as a two-element array, not as an object with named fields.
  d.modes = {{1920, 1080}};
  EXPECT_NE(to_text(d).find(R"("modes":[[1920,1080]])"), std::string::npos);
  // The handle is signed and keeps its minus sign.
  EXPECT_EQ(to_text(wire::WindowInfo{-3, "Editor"}), R"({"hwnd":-3,"title":"Editor"})");
  EXPECT_EQ(to_text(wire::BoxItem{2, "a.txt", 10}), R"({"id":2,"name":"a.txt","size":10})");
  EXPECT_EQ(to_text(wire::GamepadFamily::Ds3), R"("Ds3")");
  EXPECT_EQ(to_text(wire::GamepadFamily::Unknown), R"("Unknown")");
  namespace tunnels = core::config::tunnels;
  // The nested host, port and tls are written flat beside id, and an empty user is left out
  // altogether; the next case shows it at the end when set.
  EXPECT_EQ(to_text(tunnels::Local{"t1", {"db.local", 5432, false}, true, ""}, core::json::Style::Pretty),
            "{\n  \"id\": \"t1\",\n  \"host\": \"db.local\",\n  \"port\": 5432,\n  \"tls\": false,\n"
            "  \"enabled\": true\n}");
  EXPECT_EQ(to_text(tunnels::Local{"t1", {"db.local", 5432, true}, false, "ann"}, core::json::Style::Pretty),
            "{\n  \"id\": \"t1\",\n  \"host\": \"db.local\",\n  \"port\": 5432,\n  \"tls\": true,\n"
            "  \"enabled\": false,\n  \"user\": \"ann\"\n}");
  // Here nothing is dropped: empty strings stay as "" and unset values as null.
  EXPECT_EQ(to_text(AccountStatus{}),
            R"({"signed_in":false,"guest":false,"server":"","user":null,"device":null,"allow_agent":false,)"
            R"("allow_shell":false,"unlock_supported":false,"unlock_password":false,"link":"","guest_agent":null,)"
            R"("vault":""})");
  // Key styles differ between records: xferId here and dataUrl below are camelCase, while
  // AccountStatus uses snake_case. The page sees these exact names.
  EXPECT_EQ(to_text(FileRecvEvent{"ann", "a.txt", 10, true, 3}),
            R"({"peer":"ann","name":"a.txt","bytes":10,"ok":true,"xferId":3})");
  EXPECT_EQ(to_text(PeerAvatarEvent{"ann", "data:image/png;base64,AA=="}),
            R"({"peer":"ann","dataUrl":"data:image/png;base64,AA=="})");
  // The fourth value of the entry, false here, does not appear in the JSON.
  EXPECT_EQ(to_text(FsEntriesEvent{1, "/", {wire::FsEntry{"a", true, 0, false}}}),
            R"({"id":1,"path":"/","entries":[{"name":"a","dir":true,"size":0}]})");
  EXPECT_EQ(to_text(AutoConnectTarget{"123456789", "pw", "game", true}),
            R"({"id":"123456789","pw":"pw","mode":"game","nofullscreen":true})");
}

TEST(UiRecords, EventNames) {
  // Letters, dash, slash, colon and underscore are accepted.
  for (std::string_view ok : {"terminal-data", "conn-phase", "a/b:c_d", "play-rtt"}) EXPECT_TRUE(valid_event_name(ok));
  // Refused are the empty name, a space, a dot, an exclamation mark and a non-ASCII letter, given
  // here as its two UTF-8 bytes.
  for (std::string_view bad : {"", "a b", "caf\xC3\xA9", "x.y", "x!"}) EXPECT_FALSE(valid_event_name(bad));
}

}  // namespace
}  // namespace kestrune::app::commands
