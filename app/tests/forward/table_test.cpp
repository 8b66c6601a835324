// The viewer's forward table through its commands, the remembered ports in
// forwards.json, and opening a forward's address with a real opener program.

#include "app/forward/table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "app/account/account.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/forward/payload.hpp"
#include "app/state/app_state.hpp"
#include "app/state/state_manager.hpp"
#include "app/tests/support/env.hpp"
#include "app/tests/viewer/sim_app.hpp"
#include "kestrune-core/config/forward_ports.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::app::forward {
namespace {

using namespace std::chrono_literals;
using core::json::Value;

// Drives the process-wide forward table directly and through the dispatcher's commands, then
// checks the listed JSON, the forwards-changed events, the ending of session tasks and the ports
// kept on disk. Each table test builds a rig, which clears the table before and after, so entries
// don't leak between tests. Entries carry a real task that waits until aborted and sets a flag
// when its frame is destroyed; tests poll that flag because the task ends on a runtime thread. The
// last test needs no rig and checks the payload readers on raw bytes.
struct FwdTableRig {
  FwdTableRig() {
    states.manage(state);
    app = sim.handle();
    app.env = env;
    app.states = &states;
    register_forward_commands(registry, app);
    // The dispatcher gets a copy of the registry, so the commands must be registered before this
    // point; later additions to registry would not reach it.
    dispatcher = std::make_unique<commands::Dispatcher>(std::make_shared<const commands::Registry>(registry),
                                                        core::runtime::executor(), &core::runtime::process_runtime());
    // Clearing the table emits an event as well, so the recorded events are dropped afterwards. A
    // test's wait_for(1) then counts only its own.
    clear_all(app);
    sim.clear();
  }
  ~FwdTableRig() { clear_all(app); }

  std::pair<bool, std::string> call(std::string command, std::string args) {
    // The promise is shared with the reply callback, so a reply that comes after the timeout below
    // still has a live promise to set.
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = done->get_future();
    commands::Invoke inv;
    inv.command = command;
    inv.args = std::move(args);
    inv.state = state;
    inv.reply = commands::Responder(command, [done](bool ok, std::string json) { done->set_value({ok, std::move(json)}); });
    EXPECT_TRUE(dispatcher->dispatch(std::move(inv)));
    if (answer.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no answer");
    return answer.get();
  }

  // Members are built in this order: env reads root, and state reads env. Moving them would use a
  // member before it exists.
  std::filesystem::path root = testing::test_dir();
  core::fs::EnvLookup env = testing::env_of({{"KESTRUNE_HOME", (root / "home").string()}});
  testing::SimApp sim{{"forwards-changed"}};
  state::StateManager states;
  std::shared_ptr<state::AppState> state = state::AppState::create(env);
  shell::AppHandle app;
  commands::Registry registry;
  std::unique_ptr<commands::Dispatcher> dispatcher;
};

// An entry whose session task waits until aborted; `ended` is set when its frame goes.
ForwardEntry fwd_table_entry(std::string label, std::uint16_t port, std::shared_ptr<std::atomic<bool>> ended = {}) {
  ForwardEntry e;
  e.device_id = "dev42";
  e.device_name = "Office";
  e.service = "ssh";
  e.label = std::move(label);
  // The status is a shared object, so a test can keep a pointer to it after the entry has been
  // moved into the table.
  e.status = std::make_shared<ForwardStatus>(std::string(kStateRelay));
  e.connections = std::make_shared<ConnectionCounter>(0);
  e.port = port;
  // Moving a Mark empties the source's flag pointer, so moved-from copies are destroyed silently
  // and only the last holder sets the flag.
  struct Mark {
    explicit Mark(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
    Mark(Mark&&) noexcept = default;
    std::shared_ptr<std::atomic<bool>> flag;
    ~Mark() {
      if (flag) flag->store(true);
    }
  };
  // The mark is a parameter and not a capture: parameters live in the coroutine frame, while this
  // closure is gone once the function returns. The frame's destruction therefore sets the flag.
  auto waits = [](Mark mark) -> core::runtime::Task<> {
    // Nobody notifies this object, so only an abort ends the task.
    core::runtime::Notify never;
    co_await never.notified();
    (void)mark;
  };
  e.task = SessionTask(host::TaskHandle::spawn(core::runtime::executor(), waits(Mark{std::move(ended)}), "forward"));
  return e;
}

std::vector<std::string> fwd_table_labels(const Value& listed) {
  std::vector<std::string> out;
  for (const Value& f : *listed.find("forwards")->if_array()) out.push_back(*f.find("label")->if_string());
  return out;
}

// Polls every 5 ms for up to 5 seconds. The condition is tested before the clock, so one that
// already holds returns at once.
bool fwd_table_wait(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ForwardTableTest, EntryJsonHasTheMembersInOrderAndNullError) {
  FwdTableRig rig;
  put("dev42/ssh", fwd_table_entry("Shell", 50123));
  // Compared as text, because the order of the members is part of what is checked. The key is the
  // one given to put, and the url is built from the port.
  EXPECT_EQ(list().to_text(),
            R"({"forwards":[{"key":"dev42/ssh","device_id":"dev42","device_name":"Office","service":"ssh",)"
            R"("label":"Shell","port":50123,"url":"http://localhost:50123","state":"relay","error":null,)"
            R"("connections":0}]})");
}

TEST(ForwardTableTest, ListSortsByLabelBytesAndKeepsEqualLabels) {
  FwdTableRig rig;
  put("a/1", fwd_table_entry("alpha", 1001));
  put("b/1", fwd_table_entry("Zeta", 1002));
  put("c/1", fwd_table_entry("same", 1003));
  put("d/1", fwd_table_entry("same", 1004));
  // Bytes decide the order: 'Z' is 0x5A and 'a' is 0x61, so "Zeta" comes before "alpha". The two
  // "same" entries have different keys and both stay.
  EXPECT_EQ(fwd_table_labels(list()), (std::vector<std::string>{"Zeta", "alpha", "same", "same"}));
}

TEST(ForwardTableTest, SetStatusWritesStateAndErrorThenEmits) {
  FwdTableRig rig;
  auto entry = fwd_table_entry("x", 1);
  // Taken before the entry is moved away. The change made through this pointer must show up in the
  // list, which proves the table holds the same status object.
  auto status = entry.status;
  put("dev42/ssh", std::move(entry));
  set_status(rig.app, *status, kStateError, std::string("The other computer did not answer."));
  ASSERT_TRUE(rig.sim.wait_for(1));
  EXPECT_EQ(rig.sim.events().at(0), (std::pair<std::string, std::string>{"forwards-changed", "null"}));
  const Value listed = list();
  const Value& f = listed.find("forwards")->if_array()->at(0);
  EXPECT_EQ(*f.find("state")->if_string(), "error");
  EXPECT_EQ(*f.find("error")->if_string(), "The other computer did not answer.");
}

TEST(ForwardTableTest, StopOfAnUnknownKeyAnswersTheListAndStillEmits) {
  FwdTableRig rig;
  put("dev42/ssh", fwd_table_entry("Shell", 50123));
  // The list before the call is the expected answer, since an unknown key must change nothing.
  const std::string before = list().to_text();
  auto [ok, json] = rig.call("forward_stop", R"({"key":"dev42/nope"})");
  EXPECT_TRUE(ok);
  EXPECT_EQ(json, before);
  ASSERT_TRUE(rig.sim.wait_for(1));
  EXPECT_EQ(rig.sim.events().size(), 1u);
}

TEST(ForwardTableTest, StopAbortsTheTaskAndOpenAfterwardsIsClosed) {
  FwdTableRig rig;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  put("dev42/ssh", fwd_table_entry("Shell", 50123, ended));
  auto [ok, json] = rig.call("forward_stop", R"({"key":"dev42/ssh"})");
  EXPECT_TRUE(ok);
  EXPECT_EQ(json, R"({"forwards":[]})");
  // The list is already empty when the command answers, but the task's frame may go a little later
  // on another thread, hence the wait.
  EXPECT_TRUE(fwd_table_wait([&] { return ended->load(); }));
  auto [opened, text] = rig.call("forward_open", R"({"key":"dev42/ssh"})");
  EXPECT_FALSE(opened);
  EXPECT_NE(text.find("This forward is closed."), std::string::npos) << text;
}

TEST(ForwardTableTest, ClearAllEmptiesTheListAndEndsEveryTask) {
  FwdTableRig rig;
  auto a = std::make_shared<std::atomic<bool>>(false);
  auto b = std::make_shared<std::atomic<bool>>(false);
  put("a/1", fwd_table_entry("a", 1, a));
  put("b/1", fwd_table_entry("b", 2, b));
  clear_all(rig.app);
  EXPECT_EQ(list().to_text(), R"({"forwards":[]})");
  EXPECT_TRUE(fwd_table_wait([&] { return a->load() && b->load(); }));
  ASSERT_TRUE(rig.sim.wait_for(1));
  auto [ok, json] = rig.call("forwards_list", "{}");
  EXPECT_TRUE(ok);
  EXPECT_EQ(json, R"({"forwards":[]})");
}

TEST(ForwardTableTest, TheAccountSignOutHookClearsTheTable) {
  FwdTableRig rig;
  account::manage(rig.states, rig.env);
  // The account has to be managed first, because install leaves its clear_forwards hook there. The
  // test then calls the hook itself, without going through a sign-out.
  install(rig.app);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  put("a/1", fwd_table_entry("a", 1, ended));
  auto hooks = account::state(rig.app).hooks();
  ASSERT_TRUE(hooks.clear_forwards);
  hooks.clear_forwards();
  EXPECT_FALSE(running("a/1"));
  EXPECT_TRUE(fwd_table_wait([&] { return ended->load(); }));
}

TEST(ForwardTableTest, ANewerEntryUnderTheKeyEndsTheOlderTask) {
  FwdTableRig rig;
  auto older = std::make_shared<std::atomic<bool>>(false);
  put("a/1", fwd_table_entry("old", 1, older));
  // The second put uses the same key, so it replaces the first entry and must also abort its task,
  // or that task would run on with no entry to stop it by.
  put("a/1", fwd_table_entry("new", 2));
  EXPECT_TRUE(fwd_table_wait([&] { return older->load(); }));
  EXPECT_EQ(fwd_table_labels(list()), std::vector<std::string>{"new"});
}

// forwards.json as the start reads and writes it.
struct FwdPortsCase {
  const char* name;
  const char* file;
  std::optional<std::uint16_t> dev42;
};

TEST(ForwardTableTest, RememberedPortsReadLeniently) {
  // One bad entry spoils the whole file: 70000 is above 65535, so the valid 50123 beside it is not
  // used either. Space around the object is accepted, other text after it is not.
  const FwdPortsCase cases[] = {
      {"empty object", "{}", std::nullopt},
      {"empty ports and other members", R"({"other": 1, "ports": {}, "x": [1]})", std::nullopt},
      {"a port", "  {\"ports\": {\"dev42/ssh\": 50123}}\n", 50123},
      {"port out of range", R"({"ports": {"dev42/ssh": 50123, "other/x": 70000}})", std::nullopt},
      {"not an integer", R"({"ports": {"dev42/ssh": 1.5}})", std::nullopt},
      {"text after the object", R"({"ports": {"dev42/ssh": 50123}} x)", std::nullopt},
      {"not JSON", "ports", std::nullopt},
  };
  for (const auto& c : cases) {
    FwdTableRig rig;
    const auto path = core::fs::data_file_path(core::fs::config_dir(rig.env), core::config::kForwardsFileName);
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // saved_port reads them.
    std::ofstream(path, std::ios::binary) << c.file;
    EXPECT_EQ(saved_port(rig.app, "dev42/ssh"), c.dev42) << c.name;
  }
}

TEST(ForwardTableTest, AnUnreadableFileIsReplacedByTheNextRemember) {
  FwdTableRig rig;
  const auto path = core::fs::data_file_path(core::fs::config_dir(rig.env), core::config::kForwardsFileName);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << R"({"ports": {"old/x": 70000}})";
  EXPECT_EQ(saved_port(rig.app, "old/x"), std::nullopt);
  remember_port(rig.app, "dev42/ssh", 50123);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The old key is gone, since nothing could be read from the earlier file. The exact text also
  // fixes the two-space indent and the absence of a final newline.
  EXPECT_EQ(text.str(), "{\n  \"ports\": {\n    \"dev42/ssh\": 50123\n  }\n}");
  EXPECT_EQ(saved_port(rig.app, "dev42/ssh"), 50123);
}

TEST(ForwardTableTest, RememberCreatesTheFolderAndKeepsOtherKeys) {
  FwdTableRig rig;
  remember_port(rig.app, "a/1", 1000);
  remember_port(rig.app, "b/1", 2000);
  // Writes a/1 a second time: 3000 must replace 1000, while b/1 keeps its 2000.
  remember_port(rig.app, "a/1", 3000);
  EXPECT_EQ(saved_port(rig.app, "a/1"), 3000);
  EXPECT_EQ(saved_port(rig.app, "b/1"), 2000);
  EXPECT_EQ(saved_port(rig.app, "c/1"), std::nullopt);
}

// A PATH of one folder that holds only what the test put there.
struct FwdTablePath {
  // The old value is copied into a string, because setenv may invalidate the pointer getenv
  // returned. PATH belongs to the whole process, so the destructor puts it back.
  explicit FwdTablePath(const std::string& bin) : before(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", bin.c_str(), 1);
  }
  ~FwdTablePath() { ::setenv("PATH", before.c_str(), 1); }
  std::string before;
};

TEST(ForwardTableTest, OpenStartsXdgOpenWithTheUrlAsItsOneArgument) {
  FwdTableRig rig;
  put("dev42/ssh", fwd_table_entry("Shell", 50123));
  const auto bin = rig.root / "bin";
  const auto out = rig.root / "argv.txt";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    // The script writes the argument count and then each argument to a temporary file, and renames
    // it at the end. Once argv.txt exists it is complete, so the wait below can't see half of it.
    // The enclosing block closes the script before it is run, as Linux refuses to execute a file
    // still open for writing.
    script << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '" << (out.string() + ".tmp")
           << "'\nmv '" << out.string() << ".tmp' '" << out.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // The script's own tools are found by their full paths' folders.
  FwdTablePath path(bin.string() + ":/usr/bin:/bin");
  auto [ok, json] = rig.call("forward_open", R"({"key":"dev42/ssh"})");
  EXPECT_TRUE(ok) << json;
  EXPECT_EQ(json, "null");
  // The command's answer doesn't mean the script has finished, so the test waits for its output.
  ASSERT_TRUE(fwd_table_wait([&] { return std::filesystem::exists(out); }));
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "1\nhttp://localhost:50123\n");
}

TEST(ForwardTableTest, OpenWithoutAnyOpenerAnswersTheSystemText) {
  FwdTableRig rig;
  put("dev42/ssh", fwd_table_entry("Shell", 50123));
  const auto empty = rig.root / "empty-bin";
  std::filesystem::create_directories(empty);
  // The empty folder is the whole PATH here, so an xdg-open installed on the machine isn't found
  // either.
  FwdTablePath path(empty.string());
  auto opened = open("dev42/ssh");
  ASSERT_FALSE(opened);
  // rfind with position 0 matches only at the start, so the text must begin with the program's
  // name. The command's answer is JSON, so there the same text is searched for anywhere.
  EXPECT_EQ(opened.error().rfind("xdg-open: ", 0), 0u) << opened.error();
  auto [ok, json] = rig.call("forward_open", R"({"key":"dev42/ssh"})");
  EXPECT_FALSE(ok);
  EXPECT_NE(json.find("xdg-open: "), std::string::npos) << json;
}

// The payload readers, over encoded messages and broken bytes.
TEST(ForwardPayloadTest, DataAndByeAreReadOthersAreNot) {
  using core::service::wire::Message;
  namespace wire = core::service::wire;
  const Bytes bye = Message::encode(Message{Message::Bye{}});
  const Bytes ping = Message::encode(Message{Message::Ping{}});
  const Bytes data = Message::encode_data(wire::DataMsg{wire::FwdClose{7, 0, "done"}});
  // Starts like a JSON object and breaks off. Both readers must answer no to such bytes instead of
  // throwing.
  const Bytes junk{'{', 'x'};
  EXPECT_TRUE(payload_is_bye(bye));
  EXPECT_FALSE(payload_is_bye(ping));
  EXPECT_FALSE(payload_is_bye(data));
  EXPECT_FALSE(payload_is_bye(junk));
  EXPECT_FALSE(payload_data(bye));
  EXPECT_FALSE(payload_data(junk));
  auto got = payload_data(data);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<wire::FwdClose>(*got));
}

}  // namespace
}  // namespace kestrune::app::forward
