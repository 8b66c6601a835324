// The tunnel sync and the tunnel page's commands against the account
// stand-in on 127.0.0.1: the server's list merged into the store and
// tunnels.json, the tunnel socket started and stopped, the view, and each
// command's requests as the stand-in logged them.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "app/account/tunnels/carry.hpp"
#include "app/account/tunnels/commands.hpp"
#include "app/account/tunnels/sync.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/i18n/tr.hpp"
#include "link_support.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
using namespace std::chrono_literals;
using core::log::Level;

// The local user of use_session.
constexpr const char* kTsyncUser = "u";

// The background sync awaited to its end.
core::runtime::Task<bool> tsync_background(shell::AppHandle app) {
  // The true result says only that the sync has ended. It is the same when fetching the list
  // failed.
  co_await tunnels::sync_task(app);
  co_return true;
}

// A text that does not parse marks the test as failed and gives a default value, so the caller can
// go on to its own comparison.
json::Value tsync_parse(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

// Builds entries without TLS, which is what these tests store; one that needs TLS compares against
// its own Target.
tunnels::TunnelEntry tsync_entry(std::string id, std::string host, std::uint16_t port, bool enabled,
                                 std::string user) {
  return tunnels::TunnelEntry{std::move(id), tunnels::Target{std::move(host), port, false}, enabled, std::move(user)};
}

// Tells whether a file was written between two looks: replacing it by another file gives a new
// inode, writing into it a new time. Zeros stand for a file that could not be looked up.
struct TsyncFileStamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const TsyncFileStamp&, const TsyncFileStamp&) = default;
};

class TunnelSync : public LinkFixture {
 protected:
  void SetUp() override {
    // The base comes first, because the lines below use the account, the watcher and the runtime.
    LinkFixture::SetUp();
    tunnels::forget_for_tests();
    // The settings carry plain pointers to the fixture's clock, watcher and runtime. They are
    // registered in the app's state, so the objects pointed to must outlive their use by the
    // tunnel socket.
    auto carry = std::make_shared<tunnels::CarrySettings>();
    carry->clock = &clock_;
    carry->watcher = watcher_.get();
    carry->runtime = &rt_;
    states_.manage(carry);
    // Starts from the hooks already set, so only the sync hook is replaced and the others keep
    // working.
    Hooks hooks = account().hooks();
    hooks.tunnels_sync = [this](const shell::AppHandle& a) {
      // Counted before the sync is spawned. A test that waits for the count knows that the hook
      // fired, not that the sync has finished.
      ++sync_hooks_;
      tunnels::spawn_sync(a);
    };
    account().set_hooks(hooks);
    auto registry = std::make_shared<commands::Registry>();
    tunnels::register_commands(*registry, app_);
    // The dispatcher can only be built once the commands are in the registry, hence the optional
    // member.
    dispatcher_.emplace(registry, core::runtime::executor(rt_), &rt_);
  }
  void TearDown() override {
    // The socket is stopped while the link environment is still up; the store that holds its
    // handle is forgotten last.
    tunnels::stop_socket(app_);
    LinkFixture::TearDown();
    dispatcher_.reset();
    tunnels::forget_for_tests();
  }

  // A command's outcome: ok tells a result from an error, and value is the parsed answer of either
  // kind.
  struct Answered {
    bool ok = false;
    json::Value value;
  };
  // Sends a command as the page would and blocks until it is answered. Past the time limit it
  // throws, so a lost answer ends the test and does not hang it.
  Answered call(const std::string& command, const std::string& args) {
    // Shared with the responder, which may still answer after a timeout has unwound this function.
    auto done = std::make_shared<std::promise<Answered>>();
    auto f = done->get_future();
    commands::Invoke inv;
    inv.command = command;
    inv.args = args;
    inv.reply = commands::Responder(command, [done](bool ok, std::string text) {
      auto v = json::Value::parse(text);
      // An answer that is not JSON is kept as a JSON string, so its text is still there for the
      // comparison.
      done->set_value({ok, v.ok() ? std::move(v).value() : json::Value(text)});
    });
    EXPECT_TRUE(dispatcher_->dispatch(std::move(inv))) << command;
    if (f.wait_for(kTestLimit) != std::future_status::ready) throw std::runtime_error(command + " was not answered");
    return f.get();
  }

  std::vector<tunnels::TunnelEntry> entries() {
    return tunnels::with_store(app_, [](tunnels::Store& s) { return s.entries; });
  }
  // Reads the file itself and not the store, so a change that was never saved shows up as a
  // difference.
  std::vector<tunnels::TunnelEntry> file_entries() { return tunnels::read_file(tunnels::file_path(app_)).tunnels; }
  // Replaces store and file with the given entries. They go through add_local, so each is saved
  // too, and of two entries with one id just the last would stay. An empty list leaves no file at
  // all.
  void store(const std::vector<tunnels::TunnelEntry>& list) {
    // The handle of a running socket is kept in the store, so the socket must stop before the
    // store is forgotten.
    tunnels::stop_socket(app_);
    tunnels::forget_for_tests();
    std::filesystem::remove(tunnels::file_path(app_));
    for (const auto& e : list) {
      tunnels::add_local(app_, e.id, e.target, e.user);
      // add_local makes enabled entries, so a disabled one takes a second step.
      if (!e.enabled) tunnels::disable_local(app_, e.id);
    }
  }
  TsyncFileStamp stamp() {
    struct stat st {};
    if (::stat(tunnels::file_path(app_).c_str(), &st) != 0) return {};
    // Seconds and nanoseconds are joined into one number, so writes within the same second still
    // differ.
    return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  // Requests to /v1/tunnels and below (the socket's /v1/tunnel is not one).
  std::vector<standin::RequestRecord> tunnel_requests() const {
    std::vector<standin::RequestRecord> out;
    for (auto& r : standin_->requests()) {
      const std::string_view p = r.path();
      // The prefix is 12 characters long with its closing slash, which is what keeps /v1/tunnel
      // out.
      if (p == tunnels::kTunnelsPath || p.substr(0, 12) == "/v1/tunnels/") out.push_back(r);
    }
    return out;
  }
  std::size_t changed_events() {
    std::scoped_lock lock(mu_);
    std::size_t n = 0;
    // The comparison gives 0 or 1, so the sum is the number of matching events.
    for (auto& [event, payload] : events_) n += event == tunnels::kTunnelsChangedEvent;
    return n;
  }
  void clear_events() {
    std::scoped_lock lock(mu_);
    events_.clear();
  }
  tunnels::SocketState socket_state() {
    return tunnels::with_store(app_, [](tunnels::Store& s) { return s.socket_state; });
  }
  // Tells whether a task handle is held, whatever state the connection is in. It can be true while
  // the socket is still connecting.
  bool socket_stored() {
    return tunnels::with_store(app_, [](tunnels::Store& s) { return s.socket_task.has_value(); });
  }
  // Online, and the pages have heard "connecting" and "online" (each event
  // goes out after the state is stored); counted from the last clear_events.
  bool wait_online_heard() {
    // Waiting for the state alone would not do: the event for "online" could arrive after a test's
    // clear_events and be counted as a new one.
    return wait_for([&] { return socket_state() == tunnels::SocketState::Online && changed_events() >= 2; });
  }
  // A tunnel made through the page's add; its server id.
  std::string add_tunnel(const std::string& target = "localhost:8080") {
    // The id is taken from the last tunnel in the answered view, where the new one is expected. An
    // answer without it gives an empty string, which callers check before going on.
    auto a = call("tunnel_add", R"({"label":"Web","target":")" + target + R"(","rewriteHost":false})");
    EXPECT_TRUE(a.ok) << a.value.to_text();
    const json::Value* list = a.value.find("tunnels");
    if (!list || !list->is_array() || list->if_array()->empty()) return {};
    const json::Value* id = list->if_array()->back().find("id");
    return id && id->is_string() ? *id->if_string() : std::string();
  }
  // Values are compared as JSON text, so strings carry their quotes. The bare word "absent" is not
  // valid JSON, so a missing member cannot be mistaken for null or for a string.
  static std::string member_text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m ? m->to_text() : "absent";
  }

  std::optional<commands::Dispatcher> dispatcher_;
  std::atomic<int> sync_hooks_{0};
};

// The merge's edge cases, each from its own stored entries and server answer:
// what stays in memory and in tunnels.json, and the view's tunnels and limit.
TEST_F(TunnelSync, TheServersListMergesIntoTheStore) {
  using E = std::vector<tunnels::TunnelEntry>;
  // One stored list and one server answer, with the store, view and socket they must lead to.
  struct Case {
    const char* name;
    E stored;
    const char* answer;  // the body of GET /v1/tunnels
    E after;
    const char* view_tunnels;
    // A whole number from the server is taken as it is, 0 included. The cases with -1, 2.5, a
    // string or no member at all expect 8.
    std::uint64_t max;
    bool available;
    bool socket = false;  // an enabled entry of the user, tunnels available
  };
  // The server decides for tunnels it lists on this device: it sets the flag, and the entry gets
  // the user as owner. A detached one keeps even its flag: "det" stays disabled although the
  // server says enabled. Entries without owner count as the user's, so "free" goes together with
  // "mine" when nothing is listed. The view takes its targets from the merged store, which is why
  // the dropped "gone" shows null.
  const Case cases[] = {
      {"listed here and disabled: disabled and owned",
       {tsync_entry("t1", "localhost", 80, true, "")},
       R"({"available":true,"tunnels":[{"id":"t1","this_device":true,"enabled":false}],"max_per_device":3})",
       {tsync_entry("t1", "localhost", 80, false, kTsyncUser)},
       R"([{"id":"t1","this_device":true,"enabled":false,"target":"http://localhost:80"}])", 3, true},
      {"ownerless, listed here: owned",
       {tsync_entry("t1", "cam", 81, true, "")},
       R"({"available":true,"tunnels":[{"id":"t1","this_device":true,"enabled":true}],"max_per_device":-1})",
       {tsync_entry("t1", "cam", 81, true, kTsyncUser)},
       R"([{"id":"t1","this_device":true,"enabled":true,"target":"http://cam:81"}])", 8, true, true},
      {"on another device: dropped; detached: kept unchanged",
       {tsync_entry("gone", "a", 1, true, kTsyncUser), tsync_entry("det", "b", 2, false, "")},
       R"({"available":true,"tunnels":[{"id":"gone","this_device":false,"enabled":true},)"
       R"({"id":"det","this_device":false,"detached":true,"enabled":true}],"max_per_device":2.5})",
       {tsync_entry("det", "b", 2, false, "")},
       R"([{"id":"gone","this_device":false,"enabled":true,"target":null},)"
       R"({"id":"det","this_device":false,"detached":true,"enabled":true,"target":"http://b:2"}])",
       8, true},
      {"not stored here: target null; a null element; anything else left out",
       {},
       R"({"available":"yes","tunnels":[{"id":"elsewhere","name":"n"},null,7,"x"],"max_per_device":"x"})", {},
       R"([{"id":"elsewhere","name":"n","target":null},{"target":null}])", 8, false},
      {"no tunnels member: the user's entries go, another user's stay",
       {tsync_entry("mine", "a", 1, true, kTsyncUser), tsync_entry("free", "a", 2, true, ""),
        tsync_entry("theirs", "a", 3, true, "other")},
       R"({"available":true,"max_per_device":0})", {tsync_entry("theirs", "a", 3, true, "other")}, "[]", 0, true},
      {"another user's entry of a listed id is not served",
       {tsync_entry("t9", "a", 9, true, "other")},
       R"({"available":false,"tunnels":[{"id":"t9","this_device":true,"enabled":false}]})",
       {tsync_entry("t9", "a", 9, true, "other")}, R"([{"id":"t9","this_device":true,"enabled":false,"target":null}])",
       8, false},
  };
  signed_in("merge@x.test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the socket and the entries of the one before.
    store(c.stored);
    standin_->clear_log();
    script(std::string("answer GET /v1/tunnels 0 200 json ") + c.answer + "\n");
    auto v = call("tunnels_list", "{}");
    ASSERT_TRUE(v.ok) << v.value.to_text();
    EXPECT_EQ(entries(), c.after);
    EXPECT_EQ(file_entries(), c.after) << "tunnels.json follows the store";
    EXPECT_EQ(member_text(v.value, "tunnels"), c.view_tunnels);
    EXPECT_EQ(member_text(v.value, "max_per_device"), std::to_string(c.max));
    // Only a JSON true counts as available; the string "yes" in one case gives false.
    EXPECT_EQ(member_text(v.value, "available"), c.available ? "true" : "false");
    EXPECT_EQ(member_text(v.value, "domain"), "null");
    EXPECT_EQ(member_text(v.value, "usage"), "null");
    EXPECT_EQ(member_text(v.value, "service"), R"({"available":false,"on":false,"online":false})");
    // A socket is wanted in just one case. Elsewhere the entries left are disabled, another user's
    // or absent, or the tunnels are unavailable.
    EXPECT_EQ(socket_stored(), c.socket);
    // With a socket the state depends on how far the connection has come by now, so only "off" can
    // be checked exactly.
    if (!c.socket) {
      EXPECT_EQ(member_text(v.value, "socket"), "\"off\"");
    }
    // Listing costs one fetch and causes no second sync.
    EXPECT_EQ(tunnel_requests().size(), 1u);
  }
}

// A merge that changes nothing leaves tunnels.json alone (same file, same time).
TEST_F(TunnelSync, AnUnchangedMergeDoesNotWriteTheFile) {
  signed_in("unchanged@x.test");
  // The entry is already what the merge would make of the answer: owned by the user and disabled.
  store({tsync_entry("t1", "localhost", 80, false, kTsyncUser)});
  script(R"(answer GET /v1/tunnels 0 200 json {"available":true,"tunnels":[{"id":"t1","this_device":true,"enabled":false}]})"
         "\n");
  const TsyncFileStamp before = stamp();
  // Without a file both stamps would be zeros and the comparison below would pass without proving
  // anything.
  ASSERT_NE(before.inode, 0u);
  std::this_thread::sleep_for(20ms);  // a write now would show in the time
  auto v = call("tunnels_list", "{}");
  ASSERT_TRUE(v.ok) << v.value.to_text();
  EXPECT_EQ(stamp(), before);
  // A leftover temporary file would mean that a save had been started after all.
  EXPECT_FALSE(std::filesystem::exists(tunnels::file_path(app_).string() + ".tmp"));
}

// Without an entry of the user a change notice on the link asks nothing;
// the page's list still asks. With one, the notice fetches and tells the pages.
TEST_F(TunnelSync, AChangeNoticeOnTheLinkFetchesOnlyForAUserWithTunnels) {
  signed_in("notice@x.test");
  // The only entry belongs to another user, so the signed-in one has no tunnels.
  store({tsync_entry("theirs", "a", 3, true, "other")});
  start_link(app_);
  ASSERT_TRUE(wait_online()) << log_.dump();
  // Coming online calls the sync hook once by itself, so the notice is recognised by the second
  // call.
  ASSERT_TRUE(wait_for([&] { return sync_hooks_ >= 1; })) << "the welcome";
  standin_->push_text(owner(), R"({"type":"tunnels_changed"})");
  ASSERT_TRUE(wait_for([&] { return sync_hooks_ >= 2; })) << "the notice";
  // The counter shows only that syncs were spawned. This one is awaited, and the pause gives the
  // spawned ones time to send a request if they were going to.
  ASSERT_TRUE(run(tsync_background(app_)));  // one more, awaited to its end
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(tunnel_requests().empty()) << "no entry of this user, nothing asked";
  EXPECT_EQ(changed_events(), 0u);
  ASSERT_TRUE(call("tunnels_list", "{}").ok);
  EXPECT_EQ(tunnel_requests().size(), 1u) << "the page's list asks all the same";

  // An entry without owner is enough to count as a tunnel of this user.
  tunnels::add_local(app_, "t1", tunnels::Target{"localhost", 80, false}, "");
  // Log and events are cleared after the setup, so that the counts below belong to the second
  // notice alone.
  standin_->clear_log();
  clear_events();
  standin_->push_text(owner(), R"({"type":"tunnels_changed"})");
  // The event goes out after the fetch, so once it is heard the request is in the log.
  ASSERT_TRUE(wait_for([&] { return changed_events() >= 1; })) << log_.dump();
  EXPECT_EQ(tunnel_requests().size(), 1u);
  EXPECT_EQ(tunnel_requests()[0].method, "GET");
  // The stand-in knows no tunnel t1 (an empty list): the entry of this user goes.
  EXPECT_TRUE(entries().size() == 1 && entries()[0].id == "theirs");
}

// A failed list is one INFO record; nothing is emitted, the store stays.
TEST_F(TunnelSync, AFailedBackgroundSyncIsLoggedOnly) {
  signed_in("fail@x.test");
  store({tsync_entry("t1", "localhost", 80, true, "")});
  script("answer GET /v1/tunnels 0 500\n");
  // The sync ends normally although the server answered 500; the failure is seen only in the log.
  ASSERT_TRUE(run(tsync_background(app_)));
  EXPECT_EQ(log_.count(Level::Info, tunnels::kLogTarget, tunnels::kNoListLog), 1u) << log_.dump();
  const auto records = log_.of_target(tunnels::kLogTarget);
  ASSERT_FALSE(records.empty());
  // A missing field reads as an empty text here and fails the check just as an empty one does.
  EXPECT_FALSE(records.back().field("error").value_or("").empty());
  EXPECT_EQ(changed_events(), 0u);
  // The entry still has no owner and is still enabled, so no merge ran on the failed answer.
  EXPECT_EQ(entries(), (std::vector{tsync_entry("t1", "localhost", 80, true, "")}));
  // The same failure reaches the page when the page asked: the command is refused with the
  // server's status.
  auto v = call("tunnels_list", "{}");
  ASSERT_FALSE(v.ok);
  EXPECT_EQ(member_text(v.value, "status"), "500");
}

// An enabled tunnel opens the tunnel socket; disabling the last one stops
// it, the state goes off and the pages hear it once.
TEST_F(TunnelSync, TheSocketFollowsTheEnabledTunnels) {
  signed_in("socket@x.test");
  // wait_online_heard counts events from here, so earlier ones must not help it to its two.
  clear_events();
  const std::string id = add_tunnel();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(entries(), (std::vector{tsync_entry(id, "localhost", 8080, true, kTsyncUser)}));
  // Waits for the request itself, since the socket connects in the background after the command
  // has been answered.
  ASSERT_TRUE(standin_->wait_request([](const standin::RequestRecord& r) { return r.path() == tunnels::kTunnelPath; },
                                     kLinkWaitMs))
      << "the socket's upgrade";
  ASSERT_TRUE(wait_online_heard()) << log_.dump();
  EXPECT_TRUE(socket_stored());
  // Another sync leaves the running task alone.
  ASSERT_TRUE(call("tunnels_list", "{}").ok);
  // Still one upgrade after a second sync: a running socket is neither restarted nor doubled.
  EXPECT_EQ(requests_to("GET", tunnels::kTunnelPath), 1u);
  // Both events of the start have been heard by now, so what is counted next comes from the
  // disable.
  clear_events();
  auto off = call("tunnel_set_enabled", R"({"id":")" + id + R"(","enabled":false})");
  ASSERT_TRUE(off.ok) << off.value.to_text();
  // The answer already says off, so the socket was stopped before the command replied and not some
  // time later.
  EXPECT_EQ(member_text(off.value, "socket"), "\"off\"");
  EXPECT_EQ(socket_state(), tunnels::SocketState::Off);
  EXPECT_FALSE(socket_stored());
  EXPECT_EQ(changed_events(), 1u);
  EXPECT_EQ(entries(), (std::vector{tsync_entry(id, "localhost", 8080, false, kTsyncUser)}));
  // The server notices the closed connection in its own time, so this has to be waited for.
  ASSERT_TRUE(wait_for([&] { return standin_->open_tunnels() == 0; }));
  // Enabled again; then the server's list alone says disabled (the tunnel
  // was turned off elsewhere): the sync disables it here and stops the socket.
  clear_events();
  ASSERT_TRUE(call("tunnel_set_enabled", R"({"id":")" + id + R"(","enabled":true})").ok);
  ASSERT_TRUE(wait_online_heard()) << log_.dump();
  clear_events();
  // The command below only reads the list, so the change to disabled can come from nowhere but
  // this answer.
  script("answer GET /v1/tunnels 1 200 json {\"available\":true,\"tunnels\":[{\"id\":\"" + id +
         "\",\"this_device\":true,\"enabled\":false}]}\n");
  auto listed_off = call("tunnels_list", "{}");
  ASSERT_TRUE(listed_off.ok) << listed_off.value.to_text();
  EXPECT_EQ(entries(), (std::vector{tsync_entry(id, "localhost", 8080, false, kTsyncUser)}));
  EXPECT_FALSE(socket_stored());
  EXPECT_EQ(member_text(listed_off.value, "socket"), "\"off\"");
  // The sync changed an entry and stopped the socket, yet the pages are told once.
  EXPECT_EQ(changed_events(), 1u);
  // Public tunnels withdrawn: an enabled tunnel starts no socket.
  script("");
  ASSERT_TRUE(call("tunnel_set_enabled", R"({"id":")" + id + R"(","enabled":true})").ok);
  // A held handle is enough here; the step below withdraws the tunnels without needing the
  // connection to be up.
  ASSERT_TRUE(wait_for([&] { return socket_stored(); }));
  script("tunnels-available false\n");
  auto unavailable = call("tunnels_list", "{}");
  ASSERT_TRUE(unavailable.ok);
  EXPECT_EQ(member_text(unavailable.value, "available"), "false");
  // The entry is still enabled, so availability alone decides that the socket goes.
  EXPECT_FALSE(socket_stored());
  EXPECT_EQ(socket_state(), tunnels::SocketState::Off);
}

TEST_F(TunnelSync, AddSendsTheCleanedBody) {
  // One character over the limit of 80.
  const std::string long_label(81, 'L');
  struct Case {
    const char* name;
    std::string args;
    std::string body;
  };
  // The host header is null without rewriteHost; with it the port is always written, even the
  // default, as in camera:443. The label loses control characters before it is trimmed, and is cut
  // by Unicode scalars: 79 letters and two accented ones make 81, so one accented letter stays
  // although the text then takes 81 bytes. A blank or null name is left out of the body.
  const Case cases[] = {
      {"no host header", R"({"label":"Web","target":"localhost:8080","rewriteHost":false})",
       R"({"label":"Web","host_header":null})"},
      {"IPv6 host header", R"({"label":"Web","target":"[fe80::1]:8443","rewriteHost":true})",
       R"({"label":"Web","host_header":"[fe80::1]:8443"})"},
      {"host header with the default port", R"({"label":"Web","target":"HTTPS://Camera","rewriteHost":true})",
       R"({"label":"Web","host_header":"camera:443"})"},
      {"81 characters cut to 80", R"({"label":")" + long_label + R"(","target":"8123","rewriteHost":false})",
       R"({"label":")" + long_label.substr(0, 80) + R"(","host_header":null})"},
      {"80 scalars, not bytes",
       R"({"label":")" + std::string(79, 'e') + "\u00e9\u00e9" + R"(","target":"8123","rewriteHost":false})",
       R"({"label":")" + std::string(79, 'e') + "\u00e9" + R"(","host_header":null})"},
      {"a label of spaces", R"({"label":"   ","target":"8123","rewriteHost":false})",
       R"({"label":"","host_header":null})"},
      {"control characters out, then trimmed",
       R"({"label":" \u0007a\tb\u0085c\u007f \u009f","target":"8123","rewriteHost":false})",
       R"({"label":"abc","host_header":null})"},
      {"a name of spaces: no name", R"({"label":"W","target":"8123","rewriteHost":false,"name":"   "})",
       R"({"label":"W","host_header":null})"},
      {"a name trimmed and lowered", R"({"label":"W","target":"8123","rewriteHost":false,"name":" My-Cam "})",
       R"({"label":"W","host_header":null,"name":"my-cam"})"},
      {"a null name", R"({"label":"W","target":"8123","rewriteHost":false,"name":null})",
       R"({"label":"W","host_header":null})"},
  };
  signed_in("add@x.test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first request in the log must be this case's POST, not a leftover from the previous one.
    standin_->clear_log();
    auto a = call("tunnel_add", c.args);
    ASSERT_TRUE(a.ok) << a.value.to_text();
    const auto posts = tunnel_requests();
    // At least one and not exactly one, because a successful add is followed by a sync.
    ASSERT_GE(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    // The body is parsed and written again, so its spacing does not matter to the comparison.
    EXPECT_EQ(tsync_parse(posts[0].body).to_text(), c.body);
  }
}

// A target that does not parse is refused here, with the members the page reads.
TEST_F(TunnelSync, ABadTargetSendsNothing) {
  signed_in("bad-target@x.test");
  for (const char* cmd : {"tunnel_add", "tunnel_edit"}) {
    SCOPED_TRACE(cmd);
    standin_->clear_log();
    // An edit needs an id. This one has a valid form, so the refusal is about the target.
    const std::string id = std::string(cmd) == "tunnel_edit" ? R"("id":"t1",)" : "";
    auto a = call(cmd, "{" + id + R"("label":"x","target":"ftp://camera","rewriteHost":false})");
    ASSERT_FALSE(a.ok);
    // No request was made, so this status is set locally in the form of a server's refusal.
    EXPECT_EQ(member_text(a.value, "status"), "422");
    EXPECT_EQ(member_text(a.value, "error"), "\"bad_target\"");
    EXPECT_EQ(member_text(a.value, "detail"), json::Value(std::string(i18n::tr("tunnel.badTarget"))).to_text());
    // The complete log is checked here, not only the tunnel paths.
    EXPECT_TRUE(standin_->requests().empty());
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(TunnelSync, AnAddWithoutATunnelInItsAnswerStoresNothing) {
  signed_in("no-tunnel@x.test");
  // Three answers without a usable tunnel: no tunnel at all, an id that is a number, and a tunnel
  // that is a string instead of an object.
  for (const char* line : {"tunnel-answer false\n", "answer POST /v1/tunnels 1 201 json {\"tunnel\":{\"id\":7}}\n",
                           "answer POST /v1/tunnels 1 201 json {\"tunnel\":\"t1\"}\n"}) {
    SCOPED_TRACE(line);
    script(line);
    standin_->clear_log();
    auto a = call("tunnel_add", R"({"label":"x","target":"8080","rewriteHost":false})");
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(member_text(a.value, "detail"), "\"The account server sent no tunnel.\"");
    // The request itself succeeded, so there is no HTTP status to report with the error.
    EXPECT_EQ(member_text(a.value, "status"), "null");
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(tunnel_requests().size(), 1u) << "the POST, and no sync after it";
  }
}

// Edit: the new target and owner, the enabled flag kept; the PATCH body as for an add.
TEST_F(TunnelSync, EditReplacesTheTargetAndKeepsTheFlag) {
  signed_in("edit@x.test");
  const std::string id = add_tunnel();
  ASSERT_FALSE(id.empty());
  standin_->clear_log();
  auto e = call("tunnel_edit", R"({"id":")" + id + R"(","label":"New","target":"https://[::1]:9443","rewriteHost":true,"name":"Box"})");
  ASSERT_TRUE(e.ok) << e.value.to_text();
  const auto reqs = tunnel_requests();
  // The PATCH comes first and the sync's list after it.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].target, "/v1/tunnels/" + id);
  // Brackets belong to the text form only: the header has [::1]:9443, while the stored host below
  // is ::1. The name is lowered as for an add.
  EXPECT_EQ(tsync_parse(reqs[0].body).to_text(), R"({"label":"New","host_header":"[::1]:9443","name":"box"})");
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].target, (tunnels::Target{"::1", 9443, true}));
  // The tunnel was added enabled, and the edit has no say in that.
  EXPECT_TRUE(entries()[0].enabled);
  const json::Value& listed = e.value.find("tunnels")->if_array()->at(0);
  // The view builds the address again from the stored parts and puts the brackets back.
  EXPECT_EQ(member_text(listed, "target"), "\"https://[::1]:9443\"");
  EXPECT_EQ(member_text(listed, "label"), "\"New\"");
  // An edit the server refuses changes nothing here.
  auto refused = call("tunnel_edit", R"({"id":"unknown-id","label":"x","target":"8080","rewriteHost":false})");
  // The id has a valid form but the server does not know it, so this refusal comes from the
  // server.
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(member_text(refused.value, "status"), "404");
  EXPECT_EQ(entries().size(), 1u);
}

// A disable holds before the request; an enable waits for the sync. With the
// server refusing the PATCH, only the disable is left in the store.
TEST_F(TunnelSync, DisableChangesTheStoreFirstAndEnableWaitsForTheSync) {
  signed_in("flags@x.test");
  const std::string id = add_tunnel();
  ASSERT_FALSE(id.empty());
  // The flag before, the flag asked for, and the flag left in the store after the server has
  // refused.
  struct Case {
    bool stored_enabled;
    bool enabled;
    bool after_refusal;
  };
  // Both cases end disabled for opposite reasons. The disable went from true to false before the
  // request and is not undone; the enable never turned false into true, because the sync that
  // would do so did not run.
  for (const Case& c : {Case{true, false, false}, Case{false, true, false}}) {
    SCOPED_TRACE(c.enabled);
    // Sets the local flag without telling the server and stops any socket left from the case
    // before.
    store({tsync_entry(id, "localhost", 8080, c.stored_enabled, kTsyncUser)});
    script("answer PATCH /v1/tunnels/" + id + " 1 500\n");
    auto r = call("tunnel_set_enabled", R"({"id":")" + id + R"(","enabled":)" + (c.enabled ? "true" : "false") + "}");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(member_text(r.value, "status"), "500");
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].enabled, c.after_refusal);
  }
  // Accepted: the sync brings the server's flag.
  script("");
  standin_->clear_log();
  auto on = call("tunnel_set_enabled", R"({"id":")" + id + R"(","enabled":true})");
  ASSERT_TRUE(on.ok) << on.value.to_text();
  // The first request is the PATCH, and it carries nothing but the flag.
  EXPECT_EQ(tsync_parse(tunnel_requests()[0].body).to_text(), R"({"enabled":true})");
  EXPECT_TRUE(entries()[0].enabled);
}

TEST_F(TunnelSync, RemoveOfATunnelTheServerNoLongerKnows) {
  signed_in("remove@x.test");
  const std::string id = add_tunnel();
  ASSERT_FALSE(id.empty());
  // Stored here only. The id has the server's form, so the command goes through to the server,
  // which does not know it.
  tunnels::add_local(app_, "4d0a1b3e-0000-4000-8000-000000000001", tunnels::Target{"x", 1, false}, kTsyncUser);
  standin_->clear_log();
  auto gone = call("tunnel_remove", R"({"id":"4d0a1b3e-0000-4000-8000-000000000001"})");
  // A 404 on the DELETE counts as success: the tunnel is gone either way, and the local entry must
  // not be kept for it.
  ASSERT_TRUE(gone.ok) << gone.value.to_text();
  EXPECT_EQ(tunnel_requests()[0].method, "DELETE");
  EXPECT_EQ(tunnel_requests()[0].status, 404u);
  EXPECT_EQ(entries(), (std::vector{tsync_entry(id, "localhost", 8080, true, kTsyncUser)}));
  // The removal reached the file as well as the memory.
  EXPECT_EQ(file_entries(), entries());
  EXPECT_EQ(gone.value.find("tunnels")->if_array()->size(), 1u);
  // Another failure is answered; the local removal stays.
  script("answer DELETE /v1/tunnels/" + id + " 1 500\n");
  auto failed = call("tunnel_remove", R"({"id":")" + id + R"("})");
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(member_text(failed.value, "status"), "500");
  // The entry was removed before the request was made, so the server's 500 does not bring it back.
  EXPECT_TRUE(entries().empty());
  // The known one, removed for good.
  script("");
  // Only the local entry was lost; the server refused and still has the tunnel. Adding it back
  // puts both sides in step before the last removal.
  tunnels::add_local(app_, id, tunnels::Target{"localhost", 8080, false}, kTsyncUser);
  auto removed = call("tunnel_remove", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(removed.ok) << removed.value.to_text();
  EXPECT_EQ(member_text(removed.value, "tunnels"), "[]");
  EXPECT_TRUE(entries().empty());
}

TEST_F(TunnelSync, TheLogIsTheServersAnswerUnchanged) {
  signed_in("log@x.test");
  const std::string id = add_tunnel();
  ASSERT_FALSE(id.empty());
  standin_->clear_log();
  auto log = call("tunnel_log", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(log.ok) << log.value.to_text();
  const auto reqs = tunnel_requests();
  // Reading the log changes nothing, so one GET is the whole exchange.
  ASSERT_EQ(reqs.size(), 1u) << "no sync after a log";
  EXPECT_EQ(reqs[0].target, "/v1/tunnels/" + id + "/log");
  EXPECT_EQ(log.value.to_text(), R"({"requests":[]})") << "no visit yet";
  // Members the app has no use for, with mixed value types, show that the answer is passed on and
  // not rebuilt from known fields.
  script(R"(answer GET /v1/tunnels/)" + id + R"(/log 1 200 json {"requests":[{"odd":[1,2.5,null]}],"more":"x"})" "\n");
  auto scripted = call("tunnel_log", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(scripted.ok);
  EXPECT_EQ(scripted.value.to_text(), R"({"requests":[{"odd":[1,2.5,null]}],"more":"x"})");
}

// An id that is not of the server's form never reaches a path: no request,
// no store change, whichever command carries it.
TEST_F(TunnelSync, AnIdNotOfTheServersFormIsRefused) {
  signed_in("ids@x.test");
  // Each breaks the form in its own way: path steps, a slash, a query, a percent escape, a
  // fragment, a space, an empty id, and 65 characters where 64 are allowed.
  const std::vector<std::string> bad{"../devices/x", "a/b", "x?y", "%2F", std::string(65, 'a'), "", "a#b", "a b", ".."};
  std::vector<tunnels::TunnelEntry> stored;
  // Each bad id is also stored, so a command that touched the store before checking the id would
  // leave a visible change.
  for (const auto& id : bad) stored.push_back(tsync_entry(id, "localhost", 80, true, kTsyncUser));
  store(stored);
  standin_->clear_log();
  for (const auto& id : bad) {
    SCOPED_TRACE(id);
    // Written through the JSON type, so that the id arrives in the command exactly as listed.
    const std::string quoted = json::Value(id).to_text();
    for (const std::string& args :
         {R"({"id":)" + quoted + R"(,"label":"x","target":"8080","rewriteHost":false})",
          R"({"id":)" + quoted + R"(,"enabled":false})", R"({"id":)" + quoted + "}"}) {
      for (const char* cmd : {"tunnel_edit", "tunnel_set_enabled", "tunnel_remove", "tunnel_log"}) {
        // Pairs arguments with commands: a label goes with edit, the enabled flag with
        // set_enabled, and the bare id with remove and log. That makes four calls for each id.
        const bool fits = (std::string(cmd) == "tunnel_edit") == (args.find("label") != std::string::npos) &&
                          (std::string(cmd) == "tunnel_set_enabled") == (args.find("enabled") != std::string::npos);
        if (!fits) continue;
        SCOPED_TRACE(cmd);
        auto r = call(cmd, args);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(member_text(r.value, "detail"), "\"the tunnel id is not valid\"");
      }
    }
  }
  EXPECT_TRUE(standin_->requests().empty());
  // This matters most for disable and remove, which change the store before they send anything:
  // the id check has to come before that change.
  EXPECT_EQ(entries(), stored);
  // The server's own forms pass: a UUID text and the longest one.
  EXPECT_TRUE(tunnels::is_tunnel_id("4d0a1b3e-0000-4000-8000-00000000000A"));
  // 64 characters are still accepted, one fewer than the refused id above.
  EXPECT_TRUE(tunnels::is_tunnel_id(std::string(64, 'z')));
  EXPECT_TRUE(tunnels::is_tunnel_id("a_b-C9"));
}

TEST_F(TunnelSync, TheServiceSwitchIsAlwaysRefused) {
  signed_in("service@x.test");
  standin_->clear_log();
  // Both directions are refused, so switching off is no exception.
  for (const char* on : {"true", "false"}) {
    auto r = call("tunnels_service_set", std::string(R"({"on":)") + on + "}");
    ASSERT_FALSE(r.ok);
    // The error is a plain translated string, not an object with status and detail as in the other
    // refusals.
    EXPECT_EQ(r.value.to_text(), json::Value(std::string(i18n::tr("tunnel.noService"))).to_text()) << on;
  }
  EXPECT_TRUE(standin_->requests().empty());
}

}  // namespace
}  // namespace kestrune::app::account::testing

namespace kestrune::app::account::testing {
namespace {

// A guest device has no user for the socket; a signed-out one asks nothing.
TEST_F(TunnelSync, AGuestGetsNoSocketAndTheSignedOutAskNothing) {
  signed_in("guest@x.test");
  // An enabled entry without owner would start a socket for any signed-in user, so what follows
  // depends on the account state alone.
  store({tsync_entry("t1", "localhost", 80, true, "")});
  // The user record is not touched here: the missing token and the guest flag are what make the
  // device a guest.
  account().with([&](Account::Fields& f) {
    f.file.token.reset();
    f.file.guest = true;
  });
  ASSERT_TRUE(account().is_guest());
  tunnels::ensure_socket(app_);
  EXPECT_FALSE(socket_stored());
  // Signs the fixture's user in again, with the store left as it was.
  use_session(token_);
  tunnels::ensure_socket(app_);
  EXPECT_TRUE(socket_stored()) << "the same entry, signed in";
  // Now the user goes as well and the guest flag is cleared, which leaves the device plainly
  // signed out while a socket is still held.
  account().with([&](Account::Fields& f) {
    f.file.token.reset();
    f.file.user.reset();
    f.file.guest = false;
  });
  ASSERT_FALSE(account().user_id());
  // ensure_socket works in both directions: it starts a socket that is wanted and stops one that
  // no longer is.
  tunnels::ensure_socket(app_);
  EXPECT_FALSE(socket_stored());
  EXPECT_EQ(socket_state(), tunnels::SocketState::Off);
  standin_->clear_log();
  // Awaited to its end, so the empty log below means that the sync decided not to ask, not that it
  // was still on its way.
  ASSERT_TRUE(run(tsync_background(app_)));
  EXPECT_TRUE(tunnel_requests().empty());
}

}  // namespace
}  // namespace kestrune::app::account::testing
