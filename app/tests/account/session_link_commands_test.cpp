#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "app/account/key_proof.hpp"
#include "app/account/sign_out.hpp"
#include "app/deep_link.hpp"
#include "app/i18n/tr.hpp"
#include "app/session_links/commands.hpp"
#include "app/session_links/store.hpp"
#include "commands_support.hpp"
#include "kestrune-core/fs/paths.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
using core::log::Level;

// Each fill gives the next counter byte everywhere, so every secret is known.
class SlinkCountingRandom : public platform::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    // Counts before filling, so the first fill after construction writes 0x41, the second 0x42.
    ++n_;
    std::memset(out.data(), n_, out.size());
  }
  // Rebuilds the text of the secret drawn by the fill whose byte was n, without touching the
  // counter, so it can be asked for at any time.
  std::string secret_of(std::uint8_t n) const {
    std::array<std::uint8_t, session_links::kSecretBytes> b{};
    b.fill(n);
    return base64url(ByteView(b.data(), b.size()));
  }

 private:
  std::uint8_t n_ = 0x40;
};

class SessionLinkCommands : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    // What an earlier test may have left in the process-wide store and server call is replaced
    // before the commands are registered.
    session_links::store().forget();
    session_links::set_server_call({});
    session_links::install_sign_out_hook(app_);
    start_dispatcher([&](commands::Registry& r) { session_links::register_commands(r, app_, random_); });
  }
  void TearDown() override {
    CommandsFixture::TearDown();
    session_links::store().forget();
  }
  std::filesystem::path slink_file() const {
    return core::fs::data_file_path(core::fs::config_dir(env_), core::config::session_links::kFileName);
  }
  std::string slink_file_text() const {
    // A missing file reads as an empty text, so a check that something is absent also passes when
    // no file was written.
    std::ifstream in(slink_file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t slink_events() {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.name == session_links::kSessionLinksEvent;
    return n;
  }
  std::uint64_t slink_u64(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->as_u64() ? *m->as_u64() : 0;
  }
  CommandAnswer slink_create(std::uint64_t expires_in, bool ask = false) {
    return call("session_link_create",
                R"({"expiresIn":)" + std::to_string(expires_in) + R"(,"ask":)" + (ask ? "true" : "false") + "}");
  }

  SlinkCountingRandom random_;
};

TEST_F(SessionLinkCommands, ALifetimeIsKeptInRangeAndTheSecretStaysHere) {
  signed_in("slink-life@x.test");
  struct Case {
    std::uint64_t asked, sent;
  };
  // Lifetimes are in seconds and are clamped to 300 up to 604800 (five minutes to seven days): 299
  // becomes 300, 604801 becomes 604800, and both limits pass unchanged.
  const Case cases[] = {{0, 300}, {10, 300}, {299, 300}, {300, 300}, {604'800, 604'800}, {604'801, 604'800},
                        {1'000'000, 604'800}};
  // Runs in step with the random source, from the same 0x40. Each create must draw exactly once; a
  // second draw or a skipped one would make the following expected secret wrong.
  std::uint8_t fills = 0x40;
  std::string last_id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    standin_->clear_log();
    const std::size_t events_before = slink_events();
    auto a = slink_create(c.asked, c.asked % 2 == 1);
    ASSERT_TRUE(a.ok) << a.value.to_text();
    const auto posts = requests_to("/v1/links");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(body_of(posts[0]).to_text(), R"({"expires_in":)" + std::to_string(c.sent) + "}");
    // The request counts in seconds and the reported times are in milliseconds, so a lifetime of
    // 300 is a difference of 300000.
    EXPECT_EQ(slink_u64(a.value, "expires_at") - slink_u64(a.value, "created_at"), c.sent * 1000);
    const std::string id = text_of(a.value, "id");
    last_id = id;
    EXPECT_TRUE(deep_link::is_link_id(id));
    const std::string made = secret(random_.secret_of(++fills));
    EXPECT_EQ(made.size(), 22u);
    // The id comes from the server and the part after "#" from this device; the checks below show
    // that this part stays out of the request and the file.
    EXPECT_EQ(text_of(a.value, "url"), standin_->base_url() + "/l/" + id + "#" + made);
    EXPECT_EQ(a.value.find("ask")->to_text(), c.asked % 2 == 1 ? "true" : "false");
    EXPECT_EQ(slink_events(), events_before + 1);
    EXPECT_EQ(posts[0].body.find(made), std::string::npos) << "the secret never goes to the server";
    EXPECT_EQ(slink_file_text().find(made), std::string::npos) << "the secret is not stored";
    EXPECT_NE(slink_file_text().find(session_links::secret_digest(made)), std::string::npos);
  }
  // The list, with the full links this process knows. Links made in one
  // millisecond keep their stored order, so the last one is found by its id.
  auto listed = call("session_link_list", "{}");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.if_array()->size(), std::size(cases));
  const auto& all = *listed.value.if_array();
  const auto last = std::find_if(all.begin(), all.end(), [&](const json::Value& v) { return text_of(v, "id") == last_id; });
  ASSERT_NE(last, all.end());
  const auto& newest = *last;
  // After seven creates the counter is at 0x47, the byte of the last secret. The address can be
  // complete because this process still remembers the secret; the file has just its digest.
  EXPECT_NE(text_of(newest, "url").find("#" + random_.secret_of(fills)), std::string::npos);
  EXPECT_EQ(slink_u64(newest, "expires_at") - slink_u64(newest, "created_at"), 604'800u * 1000);
}

TEST_F(SessionLinkCommands, CreateRefusesAndStoresNothing) {
  const std::string signin = i18n::tr_owned("err.signIn");
  const std::string good_id = "abcdefghijklmnopqrstuv";
  struct Case {
    bool signed_in;
    std::string script, error;
  };
  const auto answer = [](const std::string& body) { return "answer POST /v1/links 1 200 json " + body + "\n"; };
  // In order: signed out, a refusing server, the id outside "link", an id of 21 characters, a
  // scheme that is not HTTP, a scheme in capitals, an address that is a number, and no address. A
  // create stores a link only when the id and the address are both usable.
  const Case cases[] = {
      {false, "", signin},
      {true, "answer POST /v1/links 1 500 json {\"detail\":\"broken\"}\n", "broken"},
      {true, answer(R"({"id":")" + good_id + R"(","url":"https://x.test/l"})"), std::string(session_links::kNoLinkText)},
      {true, answer(R"({"link":{"id":"abcdefghijklmnopqrstu"},"url":"https://x.test/l"})"),
       std::string(session_links::kNoLinkText)},
      {true, answer(R"({"link":{"id":")" + good_id + R"("},"url":"ftp://x.test/l"})"),
       std::string(session_links::kNoLinkText)},
      {true, answer(R"({"link":{"id":")" + good_id + R"("},"url":"HTTPS://x.test/l"})"),
       std::string(session_links::kNoLinkText)},
      {true, answer(R"({"link":{"id":")" + good_id + R"("},"url":5})"), std::string(session_links::kNoLinkText)},
      {true, answer(R"({"link":{"id":")" + good_id + R"("}})"), std::string(session_links::kNoLinkText)},
  };
  const std::string token = signed_in("slink-refuse@x.test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    account().with([&](Account::Fields& f) {
      // The token is put back or taken away directly, so one sign-up serves the whole table.
      if (c.signed_in) {
        f.file.token = token;
      } else {
        f.file.token.reset();
      }
    });
    script(c.script);
    standin_->clear_log();
    auto a = slink_create(600);
    EXPECT_FALSE(a.ok);
    ASSERT_TRUE(a.value.is_string()) << a.value.to_text();
    EXPECT_NE(a.value.if_string()->find(c.error), std::string::npos) << *a.value.if_string();
    if (!c.signed_in) {
      EXPECT_TRUE(standin_->requests().empty());
    }
  }
  EXPECT_EQ(slink_events(), 0u);
  EXPECT_EQ(call("session_link_list", "{}").value.to_text(), "[]");
  EXPECT_FALSE(std::filesystem::exists(slink_file()));
  // The smallest address the rule allows still makes a link.
  script(answer(R"({"link":{"id":")" + good_id + R"("},"url":"http://"})"));
  auto a = slink_create(600);
  ASSERT_TRUE(a.ok) << a.value.to_text();
  EXPECT_TRUE(text_of(a.value, "url").starts_with("http://#"));
  // Malformed lifetimes are the argument decoding's refusal, before any call.
  standin_->clear_log();
  EXPECT_FALSE(call("session_link_create", R"({"expiresIn":-1,"ask":false})").ok);
  EXPECT_FALSE(call("session_link_create", R"({"expiresIn":1.5,"ask":false})").ok);
  EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(SessionLinkCommands, AMadeLinkResolvesOnAnInstanceThatIsNotSignedIn) {
  signed_in("slink-resolve@x.test");
  auto made = slink_create(900);
  ASSERT_TRUE(made.ok);
  const std::string id = text_of(made.value, "id");

  // Another installation: its own account state, no session.
  state::StateManager other_states;
  // The second installation gets its own state manager, client slot and account. The handle below
  // is a copy of app_ with only the states pointer replaced, so this manager has to outlive the
  // dispatcher; its earlier declaration sees to that.
  other_states.manage(std::make_shared<api::ClientSlot>(env_, client_options_));
  manage(other_states, env_);
  shell::AppHandle other = app_;
  other.states = &other_states;
  commands::Registry* other_registry = nullptr;
  auto registry = std::make_shared<commands::Registry>();
  session_links::register_commands(*registry, other, random_);
  other_registry = registry.get();
  (void)other_registry;
  commands::Dispatcher other_dispatcher(registry, core::runtime::executor(rt_), &rt_);
  const auto other_call = [&](const std::string& args) {
    // The promise is shared with the reply callback, so it stays alive however long either side
    // holds it; this turns the dispatcher's later reply into a plain return value.
    auto done = std::make_shared<std::promise<CommandAnswer>>();
    auto f = done->get_future();
    commands::Invoke inv;
    inv.command = "session_link_resolve";
    inv.args = args;
    inv.reply = commands::Responder(inv.command, [done](bool ok, std::string text) {
      auto v = json::Value::parse(text);
      done->set_value({ok, v.ok() ? std::move(v).value() : json::Value(text)});
    });
    EXPECT_TRUE(other_dispatcher.dispatch(std::move(inv)));
    EXPECT_EQ(f.wait_for(kTestLimit), std::future_status::ready);
    return f.get();
  };

  standin_->clear_log();
  auto resolved = other_call(R"({"id":")" + id + R"("})");
  ASSERT_TRUE(resolved.ok) << resolved.value.to_text();
  // No "#" part: the server does not have the secret, so it cannot come back from a resolve.
  EXPECT_EQ(text_of(resolved.value, "url"), standin_->base_url() + "/l/" + id);
  const auto gets = requests_to("/v1/links/" + id);
  ASSERT_EQ(gets.size(), 1u);
  for (const auto& h : gets[0].headers) EXPECT_NE(h.name, "authorization") << "no credential goes with it";
  for (const auto& h : gets[0].headers) EXPECT_NE(h.name, "Authorization") << "no credential goes with it";

  // Unknown, malformed, a guest without a session, an unreachable server.
  struct Case {
    std::string id;
    bool guest;
    std::string error;
    bool sent;
  };
  // An empty error text means any text will do. Only the unknown but well-formed id reaches the
  // server; a malformed id and a guest are turned away before a request.
  const Case cases[] = {
      {"zzzzzzzzzzzzzzzzzzzzzz", false, "", true},
      {"abc", false, std::string(session_links::kNotALinkText), false},
      {id + "x", false, std::string(session_links::kNotALinkText), false},
      {id, true, i18n::tr_owned("err.guestConnect"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    state(other).with([&](Account::Fields& f) { f.file.guest = c.guest; });
    standin_->clear_log();
    auto a = other_call(json::Value(json::Value::Object{{"id", c.id}}).to_text());
    EXPECT_FALSE(a.ok);
    ASSERT_TRUE(a.value.is_string());
    if (!c.error.empty()) {
      EXPECT_EQ(*a.value.if_string(), c.error);
    }
    EXPECT_EQ(!standin_->requests().empty(), c.sent);
  }
  // Guest mode is cleared first, since its refusal would come before the unreachable server is
  // noticed.
  state(other).with([&](Account::Fields& f) { f.file.guest = false; });
  standin_->stop();
  auto down = other_call(R"({"id":")" + id + R"("})");
  EXPECT_FALSE(down.ok);
  ASSERT_TRUE(down.value.is_string());
  EXPECT_TRUE(down.value.if_string()->starts_with(api::kUnreachablePrefix)) << *down.value.if_string();
}

TEST_F(SessionLinkCommands, RevokeRemovesHereWhateverTheServerSays) {
  signed_in("slink-revoke@x.test");
  const std::string kept = text_of(slink_create(600).value, "id");
  const std::string gone = text_of(slink_create(600).value, "id");
  const std::string failing = text_of(slink_create(600).value, "id");
  struct Case {
    std::string id;
    std::string script;
    std::size_t events;  // "session-links" events it sends
    bool sent, warned;
  };
  // The event follows the local removal, the warning follows the server's answer. A link whose
  // DELETE gets a 500 is still removed and gives both; an id unknown on both sides gives a warning
  // but no event; a malformed id gives neither and no request. The command succeeds in each case.
  const Case cases[] = {
      {gone, "", 1, true, false},
      {failing, "answer DELETE /v1/links/* 1 500 json {\"detail\":\"nope\"}\n", 1, true, true},
      {"zzzzzzzzzzzzzzzzzzzzzz", "", 0, true, true},  // unknown here and there
      {"abc", "", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    script(c.script);
    standin_->clear_log();
    const std::size_t before = slink_events();
    const std::size_t warns = cap_.count(Level::Warn, session_links::kLogTarget, session_links::kNotRevokedLog);
    auto a = call("session_link_revoke", json::Value(json::Value::Object{{"id", c.id}}).to_text());
    ASSERT_TRUE(a.ok);
    EXPECT_TRUE(a.value.is_null());
    EXPECT_EQ(slink_events() - before, c.events);
    const auto deletes = requests_to("/v1/links/" + c.id);
    EXPECT_EQ(deletes.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(cap_.count(Level::Warn, session_links::kLogTarget, session_links::kNotRevokedLog) - warns,
              c.warned ? 1u : 0u);
  }
  auto listed = call("session_link_list", "{}");
  ASSERT_EQ(listed.value.if_array()->size(), 1u);
  EXPECT_EQ(text_of((*listed.value.if_array())[0], "id"), kept);
}

TEST_F(SessionLinkCommands, SignOutLeavesNoLinkBehind) {
  signed_in("slink-out@x.test");
  ASSERT_TRUE(slink_create(600).ok);
  ASSERT_TRUE(slink_create(600).ok);
  ASSERT_NE(slink_file_text().find("\"id\""), std::string::npos);
  // Drops the two create events, so the single one counted next belongs to the sign-out that
  // removed both links.
  clear_records();
  sign_out_local(app_);
  EXPECT_EQ(slink_events(), 1u);
  EXPECT_EQ(call("session_link_list", "{}").value.to_text(), "[]");
  // With the memory emptied, the second list has to be read from the file.
  session_links::store().forget();
  EXPECT_EQ(call("session_link_list", "{}").value.to_text(), "[]") << "the file holds none either";
  EXPECT_EQ(slink_file_text().find("\"id\""), std::string::npos) << slink_file_text();
}

TEST_F(SessionLinkCommands, SignOutWithOnlyExpiredLinksRewritesTheFileQuietly) {
  signed_in("slink-expired@x.test");
  const std::uint64_t now = session_links::wall_now_ms();
  // Added straight to the store, with no server involved, so that the expiry is known to the
  // millisecond.
  session_links::add(app_, session_links::Entry{.id = "abcdefghijklmnopqrstuv",
                                                .digest = std::string(64, 'a'),
                                                .expires_at = now + 60'000,
                                                .created_at = now,
                                                .url = "https://x.test/l"});
  // Written while alive, read back later as expired: the file is edited
  // behind the store, as after a restart long past the expiry.
  session_links::store().forget();
  std::string text = slink_file_text();
  const std::string alive = std::to_string(now + 60'000);
  // Only the expiry matches now + 60000, as created_at is now. If the file did not hold it,
  // replace() would throw on the npos position and the test would fail.
  text.replace(text.find(alive), alive.size(), std::to_string(now - 1));
  {
    std::ofstream out(slink_file(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  clear_records();
  sign_out_local(app_);
  // An expired link was not on show any more, so removing it is no change to report, but the file
  // is still rewritten without it.
  EXPECT_EQ(slink_events(), 0u);
  EXPECT_EQ(slink_file_text().find("\"id\""), std::string::npos) << slink_file_text();
}

}  // namespace
}  // namespace kestrune::app::account::testing
