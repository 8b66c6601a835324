#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "account_support.hpp"
#include "app/account/account.hpp"
#include "app/account/api/call.hpp"
#include "app/account/connect_password.hpp"
#include "app/account/device_name.hpp"
#include "app/account/request.hpp"
#include "app/account/server.hpp"
#include "app/account/sign_out.hpp"
#include "app/account/user.hpp"
#include "app/host_keys/device_key_cache.hpp"
#include "app/i18n/tr.hpp"
#include "app/peer_passwords/store.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/log/once.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
namespace log = core::log;
using core::config::AccountFile;
using core::config::RelayAccess;

// The result is unwrapped without a check, so callers must pass valid JSON.
json::Value parse(std::string_view text) { return json::Value::parse(text).value(); }

// A file that cannot be opened reads as an empty string, so a check that some text is absent means
// little without a second check of what is present.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The hooks capture this fixture and record into events_ and calls_. Tests that need a different
// hook copy the current set, replace one member and set it again, which keeps the other recorders
// in place.
class AccountState : public StandinFixture {
 protected:
  void SetUp() override {
    StandinFixture::SetUp();
    // Its warnings come once per process; each test stands for a fresh one.
    log::forget_first_times();
    env_ = app::testing::env_of({{"KESTRUNE_HOME", (dir_ / "home").string()},
                                 {std::string(api::kAccountCaFileEnv), standin_->ca_path().string()}});
    // The account code finds its state by type through app_.states, so the manager must be filled
    // before account() is first called. The last test in this file shows that an earlier lookup is
    // fatal.
    states_.manage(state::AppState::create(env_));
    states_.manage(std::make_shared<api::ClientSlot>(env_));
    manage(states_, env_);
    app_.states = &states_;
    app_.env = env_;
    Hooks hooks;
    // Events can come from a runtime thread, for example when a refused request ends the session,
    // so the list is locked. The payload is kept as text and parsed again by the tests that look
    // inside it.
    hooks.emit = [this](std::string_view event, const json::Value& payload) {
      std::scoped_lock lock(mu_);
      events_.emplace_back(std::string(event), payload.to_text());
    };
    // Unlike events_, calls_ has no lock. Read it only after the code that runs the hooks has
    // returned.
    hooks.clear_badge_hold = [this] { calls_.push_back("badge"); };
    hooks.stop_all_commands = [this] { calls_.push_back("stop"); };
    hooks.clear_tunnels = [this] { calls_.push_back("tunnels"); };
    hooks.clear_forwards = [this] { calls_.push_back("forwards"); };
    hooks.go_offline = [this](const shell::AppHandle&) { calls_.push_back("offline"); };
    // The force flag becomes part of the recorded text, so one comparison checks both the call and
    // its argument.
    hooks.register_device = [this](const shell::AppHandle&, bool force) {
      calls_.push_back(force ? "register forced" : "register");
    };
    account().set_hooks(hooks);
    path_ = core::config::stored_file_path(core::config::kAccountFileName, env_);
  }

  Account& account() { return state(app_); }
  // Copies the names in order of arrival while holding the lock, so the caller can compare them
  // without it.
  std::vector<std::string> event_names() {
    std::scoped_lock lock(mu_);
    std::vector<std::string> out;
    for (auto& [name, payload] : events_) out.push_back(name);
    return out;
  }
  // The folder is made first because a test may write the file before any save has created it. The
  // temporary stream closes at the end of its statement, so the text is on disk when this returns.
  void write_file(std::string_view text) {
    std::filesystem::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  // Changes only the fields in memory: no file is written and no event is sent. The last user
  // value says the account has a password, which makes the vault show "locked" and not "off" while
  // no key is held.
  void sign_in(std::string token) {
    account().with([&](Account::Fields& f) {
      f.file.server = standin_->base_url();
      f.file.token = std::move(token);
      f.file.user = User{"u1", "a@b.test", std::nullopt, true};
    });
  }

  core::fs::EnvLookup env_;
  state::StateManager states_;
  shell::AppHandle app_;
  std::filesystem::path path_;
  // Guards events_ only.
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> calls_;
};

// Compared byte for byte, so key order, indentation and the missing final newline all count. Unset
// values such as token are written as null, while an unset vault_key or alert_seen is left out
// entirely.
constexpr std::string_view kEmptyGolden = R"({
  "server": "",
  "token": null,
  "user": null,
  "device_id": null,
  "allow_agent": false,
  "allow_shell": false,
  "relay": null,
  "guest": false
})";

TEST_F(AccountState, TheWrittenFormAndItsProtectedSecrets) {
  write_file("{}");
  load(app_);
  EXPECT_FALSE(account().is_signed_in());
  // load has told the account which file it belongs to, so this save writes to path_.
  account().with([&](Account::Fields& f) { account().save(f); });
  EXPECT_EQ(read_text(path_), kEmptyGolden);
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Only the owner may read or write the file, and only the owner may enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The vault text is 64 hexadecimal digits, so it counts as a usable key when it is read back.
  const std::string token = "tok-secret-1", relay_key = "relay-secret-2", vault(64, 'a');
  account().with([&](Account::Fields& f) {
    f.file.server = "https://acct.test";
    f.file.token = token;
    f.file.user = User{"u1", "a@b.c", std::nullopt, true};
    f.file.relay = RelayAccess{"r:1", relay_key, ""};
    f.file.vault_key = vault;
    f.file.alert_seen = 7;
    account().save(f);
  });
  const std::string text = read_text(path_);
  for (const auto& secret : {token, relay_key, vault}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_EQ(text.find("server_key"), std::string::npos);
  auto stored = AccountFile::read(text).value();
  EXPECT_TRUE(stored.vault_key->starts_with(core::config::kProtectedPrefix));
  // A plain key is exactly 64 digits long, so a protected value of another length cannot be
  // mistaken for one.
  EXPECT_NE(stored.vault_key->size(), 64u);
  const std::vector<std::string> keys{"server", "token", "user", "device_id", "allow_agent", "allow_shell",
                                      "relay", "guest", "vault_key", "alert_seen"};
  // Each search starts where the previous key was found, so the loop passes only if the keys stand
  // in the listed order.
  std::size_t at = 0;
  for (const auto& k : keys) {
    auto found = text.find("\"" + k + "\"", at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }

  // Read back plain by a fresh state.
  Account again(env_);
  // The new Account uses the same environment and therefore the same seal key, which is why it can
  // open what the first one protected.
  again.load_from(path_);
  again.with([&](Account::Fields& f) {
    EXPECT_EQ(f.file.token, token);
    EXPECT_EQ(f.file.relay->key, relay_key);
    EXPECT_EQ(f.file.vault_key, vault);
    EXPECT_EQ(f.file.alert_seen, 7);
  });
  EXPECT_TRUE(again.vault_key().has_value());
}

// Follows one key through its life: unreadable digits, plain digits from a file, a key set by
// call, a copy under another home, and removal. The steps share the managed account, so their
// order matters.
TEST_F(AccountState, TheHeldVaultKey) {
  const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  // Reads the vault state from the JSON form of the status, as "off", "locked" or "open". A fresh
  // status is taken on each call.
  const auto vault_of = [this] { return *json::to_value(account().status()).find("vault"); };
  // The test digits mix upper and lower case while to_hex gives lower case, so both sides are
  // lowered before comparing. The cast to unsigned char is needed because tolower is undefined for
  // negative values.
  const auto lower = [](std::string t) {
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  // 62 hexadecimal digits hold no key.
  write_file(R"({"server":"s","token":"t","user":{"id":"u1","email":"a@b.test","name":null,"password":true},"vault_key":")" +
             digits.substr(0, 62) + R"("})");
  load(app_);
  ASSERT_TRUE(account().is_signed_in());
  EXPECT_EQ(vault_of(), json::Value("locked"));
  EXPECT_FALSE(account().vault_key());

  // 64 digits of an older file open; the next save protects them for good.
  write_file(R"({"server":"s","token":"t","user":{"id":"u1","email":"a@b.test","name":null,"password":true},"vault_key":")" +
             digits + R"("})");
  load(app_);
  EXPECT_EQ(vault_of(), json::Value("open"));
  auto held = account().vault_key();
  ASSERT_TRUE(held);
  EXPECT_EQ(to_hex(*held), lower(digits));
  account().with([&](Account::Fields& f) { account().save(f); });
  auto stored = AccountFile::read(read_text(path_)).value();
  ASSERT_TRUE(stored.vault_key);
  EXPECT_TRUE(stored.vault_key->starts_with(core::config::kProtectedPrefix));
  // Lowering the whole file finds a plain copy of the key in either letter case.
  EXPECT_EQ(lower(read_text(path_)).find(lower(digits)), std::string::npos);

  // set_vault_key: saved protected, one "account" event with the new state.
  std::array<std::uint8_t, 32> key{};
  // Gives the bytes a0 to bf, which differ from the key loaded above, so a leftover of the old key
  // cannot pass for the new one.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
  {
    std::scoped_lock lock(mu_);
    // Clears what earlier steps may have sent, so the names compared from here on come from the
    // set_vault_key calls alone.
    events_.clear();
  }
  account().set_vault_key(app_, key);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"account"}));
  {
    std::scoped_lock lock(mu_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(*parse(events_[0].second).find("vault"), json::Value("open"));
  }
  EXPECT_EQ(account().vault_key(), key);
  const std::string text = read_text(path_);
  EXPECT_EQ(text.find(to_hex(key)), std::string::npos);
  EXPECT_TRUE(AccountFile::read(text).value().vault_key->starts_with(core::config::kProtectedPrefix));
  Account again(env_);
  again.load_from(path_);
  EXPECT_EQ(again.vault_key(), key);

  // The file copied under another home (another seal key): the key does not open.
  const auto other_home = dir_ / "other-home";
  const auto other_env = app::testing::env_of({{"KESTRUNE_HOME", other_home.string()}});
  const auto other_path = core::config::stored_file_path(core::config::kAccountFileName, other_env);
  AccountFile copied = AccountFile::read(text).value();
  copied.token = "t";  // signed in there, so the vault shows locked rather than off
  ASSERT_TRUE(core::config::save_account_file(other_path, copied).ok());
  // Confirms that the copy carries the same protected text. The key then stays shut because of the
  // other home's seal key and not because the value changed on the way.
  ASSERT_NE(read_text(other_path).find(*AccountFile::read(text).value().vault_key), std::string::npos);
  Account other(other_env);
  other.load_from(other_path);
  EXPECT_TRUE(other.is_signed_in());
  EXPECT_EQ(*json::to_value(other.status()).find("vault"), json::Value("locked"));
  EXPECT_FALSE(other.vault_key());

  // None forgets it: "locked", and the file has no "vault_key".
  account().set_vault_key(app_, std::nullopt);
  EXPECT_EQ(vault_of(), json::Value("locked"));
  EXPECT_EQ(read_text(path_).find("vault_key"), std::string::npos);
  // One event for each of the two set_vault_key calls since the list was cleared; forgetting a key
  // is announced just like setting one.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"account", "account"}));
}

// Starts from a file with plain secrets and an unknown member. The first save protects the secrets
// and drops the unknown member, and the second half reads that protected file with a different
// key.
TEST_F(AccountState, OlderPlainValuesAndValuesOfAnotherKey) {
  write_file(R"({"server":"s","token":"plain-tok","relay":{"address":"a","key":"plain-key"},"mystery":1})");
  load(app_);
  ASSERT_TRUE(account().is_signed_in());
  account().with([&](Account::Fields& f) { account().save(f); });
  auto text = read_text(path_);
  EXPECT_EQ(text.find("plain-tok"), std::string::npos);
  EXPECT_EQ(text.find("plain-key"), std::string::npos);
  EXPECT_EQ(text.find("mystery"), std::string::npos);

  // Sealed under another key: absent, one warning per value, dropped by the next save.
  std::filesystem::remove(core::crypto::local_seal_key_path(env_));
  log::CaptureSink cap;
  Account other(env_, dir_ / "other.key");
  auto other_key = core::crypto::LocalSeal::load(dir_ / "other.key");
  ASSERT_TRUE(other_key.ok());
  other.load_from(path_);
  EXPECT_FALSE(other.is_signed_in());
  // The address was not secret, yet the whole relay entry goes when its key cannot be opened, so
  // no half-filled relay is left.
  other.with([](Account::Fields& f) { EXPECT_FALSE(f.file.relay.has_value()); });
  // Two values were sealed, the token and the relay key, so two warnings are expected.
  EXPECT_EQ(cap.count(log::Level::Warn, kTarget, kUnopenedLog), 2u) << cap.dump();
  other.with([&](Account::Fields& f) { other.save(f); });
  EXPECT_EQ(AccountFile::read(read_text(path_)).value().token, std::nullopt);
}

TEST_F(AccountState, BadFilesAreTheDefaultRecordAndFailedWritesKeepTheState) {
  // In turn: a relay without its key, a member given twice, text that breaks off, and text after
  // the end of the object.
  for (std::string_view bad : std::initializer_list<std::string_view>{R"({"relay":{"address":"a"}})", R"({"guest":true,"guest":true})", "[", "{} x"}) {
    write_file(bad);
    Account a(env_);
    a.load_from(path_);
    // The whole record must equal the default one, so nothing is taken over from the part that
    // could be read.
    a.with([&](Account::Fields& f) { EXPECT_EQ(f.file, AccountFile{}) << bad; });
    // Loading leaves the bad file as it was; only a later save would replace it.
    EXPECT_EQ(read_text(path_), bad);
  }
  // A symbolic link at account.json is replaced, never followed.
  const auto target = dir_ / "elsewhere.json";
  std::ofstream(target) << "keep";
  std::filesystem::remove(path_);
  // The link's target holds no JSON, so the load gives the default record. The save must then put
  // a regular file in place of the link and leave the target's text alone.
  std::filesystem::create_symlink(target, path_);
  load(app_);
  account().with([&](Account::Fields& f) { account().save(f); });
  EXPECT_EQ(read_text(target), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(path_));

  // A folder in the way: the warning, and the state in memory stays.
  std::filesystem::remove(path_);
  // The inner folder makes path_ a non-empty directory, which neither a plain remove nor a rename
  // of a file over it can replace, so the write has to fail.
  std::filesystem::create_directories(path_ / "x");
  log::CaptureSink cap;
  sign_in("t1");
  account().with([&](Account::Fields& f) { account().save(f); });
  EXPECT_TRUE(cap.find(log::Level::Warn, kTarget, kCannotWriteLog).has_value());
  EXPECT_TRUE(account().is_signed_in());
}

TEST_F(AccountState, StatusAndAccessors) {
  auto status = [&] { return json::to_value(account().status()); };
  // Compared as text, so the order of the members is part of what is checked. Without a stored
  // server the default one is shown.
  EXPECT_EQ(status().to_text(),
            R"({"signed_in":false,"guest":false,"server":")" + std::string(kDefaultAccountServer) +
                R"(","user":null,"device":null,"allow_agent":false,"allow_shell":false,"unlock_supported":false,"unlock_password":false,"link":"offline","guest_agent":null,"vault":"off"})");
  account().with([](Account::Fields& f) {
    f.file.guest = true;
    f.file.allow_shell = true;
    f.guest_agent = parse(R"({"id":"g"})");
  });
  EXPECT_TRUE(account().is_guest());
  // The stored flag is on and the status below reports it, but the accessor still answers false
  // for a guest. Code that acts on the permission must ask the accessor.
  EXPECT_FALSE(account().allow_shell());
  EXPECT_EQ(account().refuse_guest_connect().error(), i18n::tr("err.guestConnect"));
  EXPECT_EQ(*status().find("guest_agent"), parse(R"({"id":"g"})"));
  EXPECT_EQ(*status().find("allow_shell"), json::Value(true));

  // The guest flag set above is still on in the fields. A session outranks it: is_guest turns
  // false, connecting is no longer refused and the status hides the guest agent.
  sign_in("t");
  EXPECT_FALSE(account().is_guest());
  EXPECT_TRUE(account().refuse_guest_connect().ok());
  EXPECT_EQ(*status().find("guest_agent"), json::Value());
  EXPECT_EQ(*status().find("vault"), json::Value("locked"));
  EXPECT_EQ(account().user_id(), "u1");
  // A stored text that gives no key holds no vault: it shows "locked".
  account().with([](Account::Fields& f) { f.file.vault_key = "zz"; });
  EXPECT_EQ(*status().find("vault"), json::Value("locked"));
  EXPECT_FALSE(account().vault_key().has_value());
  account().with([](Account::Fields& f) { f.file.vault_key = std::string(64, 'A'); });
  EXPECT_EQ(*status().find("vault"), json::Value("open"));
  // The readable key is still held here, but an account without a password has no vault to show,
  // so the state is "off" and not "open".
  account().with([](Account::Fields& f) { f.file.user->password = false; });
  EXPECT_EQ(*status().find("vault"), json::Value("off"));

  set_link_online(app_, LinkState::Connecting);
  // Repeating the same link state changes nothing, so the two calls send one event.
  set_link_online(app_, LinkState::Connecting);
  EXPECT_EQ(event_names(), std::vector<std::string>{"account"});
}

TEST(AccountHelpers, ServerNamesAndKeys) {
  EXPECT_EQ(normalize_server("  acct.test/// "), "https://acct.test");
  EXPECT_EQ(normalize_server("http://h:1//"), "http://h:1");
  EXPECT_EQ(normalize_server("HTTP://h"), "https://HTTP://h");
  EXPECT_EQ(normalize_server("///"), "");
  // A blank variable counts as unset and gives the built-in server; a filled one is normalised
  // like any other server name.
  EXPECT_EQ(server_base("", app::testing::env_of({{"KESTRUNE_ACCOUNT_SERVER", "  "}})), kDefaultAccountServer);
  EXPECT_EQ(server_base("", app::testing::env_of({{"KESTRUNE_ACCOUNT_SERVER", "127.0.0.1:5/"}})), "https://127.0.0.1:5");
  EXPECT_TRUE(is_valid_data_key("a"));
  EXPECT_TRUE(is_valid_data_key("0.-_"));
  // In turn: empty, an upper-case letter, a leading dash, a letter outside ASCII, and a name that
  // is too long.
  for (std::string_view bad : {std::string_view(""), std::string_view("aB"), std::string_view("-a"), std::string_view("\xc3\xa9"), std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")})
    EXPECT_FALSE(is_valid_data_key(bad)) << bad;
  EXPECT_TRUE(is_default_device_name(" Kestrune Device "));
  EXPECT_FALSE(is_default_device_name("kestrune device"));
  // Blanks are trimmed before the length is checked: the text has 9 characters but only 5 count,
  // so it is refused.
  EXPECT_EQ(check_default_password("  short  ").error(), i18n::tr("err.defaultPwShort"));
  // Eight two-byte letters between two blanks: 18 bytes go in and the trimmed 16 come out.
  EXPECT_EQ(check_default_password(" \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 ").value().size(), 16u);
  // Only blanks is not an error: it comes back as the empty string.
  EXPECT_EQ(check_default_password("   ").value(), "");
  EXPECT_FALSE(device_user_name().empty());
}

TEST(AccountUser, ServerAnswersAndTheWrittenForm) {
  // Members may come in any order, unknown ones are ignored, a missing name is none and a missing
  // password flag counts as true.
  EXPECT_EQ(read_user_text(R"({"email":"e","id":"i","x":1})").value(), (User{"i", "e", std::nullopt, true}));
  // The array form goes by position: id, email, name, password. The next line shows that a shorter
  // array takes the defaults for the rest, while a fifth element is refused below.
  EXPECT_EQ(read_user_text(R"(["i","e","n",false])").value(), (User{"i", "e", "n", false}));
  EXPECT_EQ(read_user_text(R"(["i"])").value(), (User{"i", "", std::nullopt, true}));
  for (std::string_view bad : std::initializer_list<std::string_view>{R"(["i","e","n",false,1])", R"({"id":"a","id":"b"})", "\"x\"", "null", R"({"name":1})"})
    EXPECT_FALSE(read_user_text(bad).ok()) << bad;
  EXPECT_EQ(user_to_json(User{"i", "e", std::nullopt, true}).to_text(),
            R"({"id":"i","email":"e","name":null,"password":true})");
}

TEST_F(AccountState, RequestsAndTheirErrors) {
  // Signed out: nothing is sent.
  auto refused = run(request(app_, "GET", "/v1/me"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(json::to_text(refused.error()), R"({"status":401,"detail":"You are signed out. Sign in again."})");
  EXPECT_TRUE(standin_->requests().empty());

  struct Case {
    std::string name;
    unsigned status;
    std::string body;
    std::string want;  // the value's or the error's JSON
    // Picks which side of the result want describes: the value when true, the error otherwise.
    bool ok = false;
  };
  // A detail that is not a string gives way to the general sentence, and an error that is not a
  // string is left out. Only a 409 turns current into conflict, and it does so even for null, so a
  // null conflict differs from none; a 400 drops current. A redirect is reported as an error and
  // not followed.
  const std::vector<Case> cases{
      {"204", 204, "", "null", true},
      {"blank 200", 200, "  \n", "null", true},
      {"text 200", 200, "hello", "\"hello\"", true},
      {"500 detail", 500, R"({"detail":"broken"})", R"({"status":500,"detail":"broken"})"},
      {"502 html", 502, "<html>x</html>", R"({"status":502,"detail":"The account server answered 502."})"},
      {"detail number", 500, R"({"detail":5})", R"({"status":500,"detail":"The account server answered 500."})"},
      {"detail object", 500, R"({"detail":{}})", R"({"status":500,"detail":"The account server answered 500."})"},
      {"404", 404, R"({"detail":"none","error":7})", R"({"status":404,"detail":"none"})"},
      {"409 current", 409, R"({"detail":"c","current":null,"error":"e"})",
       R"({"status":409,"detail":"c","conflict":null,"error":"e"})"},
      {"409 without", 409, R"({"detail":"c"})", R"({"status":409,"detail":"c"})"},
      {"400 current", 400, R"({"current":1,"mfa_token":"m"})",
       R"({"status":400,"detail":"The account server answered 400.","mfa_token":"m"})"},
      {"302", 302, "", R"({"status":302,"detail":"The account server answered 302."})"},
  };
  sign_in("tok-A");
  for (const auto& c : cases) {
    standin_->update_script([&](standin::Script& s) {
      // Each round replaces the whole answer list, so no answer of an earlier case can match.
      s.answers = {standin::ScriptedAnswer{{"*", "/v1/case"}, 0, c.status, {c.body.empty() ? "" : "text/plain", c.body}}};
    });
    auto r = run(request(app_, "GET", "/v1/case"));
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.name << json::to_text(r.error());
      EXPECT_EQ(r.value().to_text(), c.want) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(json::to_text(r.error()), c.want) << c.name;
    }
  }
  // A 502's page is kept as the call's string body; three trailing slashes go.
  standin_->update_script([&](standin::Script& s) {
    s.answers = {standin::ScriptedAnswer{{"*", "/v1/case"}, 0, 502, {"text/html", "<html>x</html>"}}};
  });
  // Goes below request to the plain call, which takes the base address directly and needs no
  // session. Its error keeps the status and body apart, before they are turned into an
  // AccountError.
  auto raw = run(api::call(client_slot(app_), "GET", standin_->base_url() + "///", "/v1/case", std::nullopt, std::nullopt));
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(std::get<api::Status>(raw.error()).body, json::Value("<html>x</html>"));
  EXPECT_EQ(standin_->requests().back().target, "/v1/case");
  EXPECT_EQ(api::error_text(api::Transport{"x"}), "Cannot reach the account server (x).");
  // A message that came without an HTTP answer has a null status, so callers can tell it from a
  // refusal by the server.
  EXPECT_EQ(json::to_text(AccountError::from_message("m")), R"({"status":null,"detail":"m"})");

  // An invalid base fails before anything is sent.
  const auto before = standin_->requests().size();
  auto invalid = run(api::call(client_slot(app_), "GET", "https://u@127.0.0.1", "/v1/me", std::nullopt, std::nullopt));
  EXPECT_TRUE(std::holds_alternative<api::Transport>(invalid.error()));
  EXPECT_EQ(standin_->requests().size(), before);
}

TEST_F(AccountState, ARefusedTokenSignsOutOnlyItsOwnSession) {
  standin_->update_script([](standin::Script& s) {
    // The answer's own detail and mfa_token must not reach the caller: for a session that was
    // refused, request gives the fixed signed-out error.
    s.answers = {standin::ScriptedAnswer{{"*", "/v1/me"}, 0, 401, {"application/json", R"({"detail":"no","mfa_token":"m"})"}}};
  });
  sign_in("tok-A");
  log::CaptureSink cap;
  auto r = run(request(app_, "GET", "/v1/me"));
  EXPECT_EQ(json::to_text(r.error()), R"({"status":401,"detail":"You are signed out. Sign in again."})");
  EXPECT_EQ(cap.count(log::Level::Info, kTarget, kSessionEndedLog), 1u);
  EXPECT_FALSE(account().is_signed_in());
  EXPECT_EQ(standin_->requests().back().header("Authorization"), "Bearer tok-A");

  // A 401 that arrives after a new sign-in leaves the new session alone.
  standin_->update_script([](standin::Script& s) {
    // Only the faults are set, so the 401 from above stays in the script. The delay leaves time to
    // change the session while the answer is on its way.
    s.faults = {standin::DeliveryFault{{"*", "/v1/me"}, 1, standin::DeliveryMode::Delay, 300ms}};
  });
  sign_in("tok-B");
  // Without this the wait below would be satisfied by the first request to the same path.
  standin_->clear_log();
  auto late = launch(request(app_, "GET", "/v1/me"));
  // The request must have left with tok-B before the session changes; otherwise it could carry
  // tok-C and rightly end that session.
  ASSERT_TRUE(standin_->wait_request([](const standin::RequestRecord& q) { return q.path() == "/v1/me"; }, kTestLimit));
  sign_in("tok-C");
  ASSERT_EQ(late.wait_for(kTestLimit), std::future_status::ready);
  EXPECT_EQ(late.get().error().status, 401);
  ASSERT_TRUE(account().session());
  EXPECT_EQ(account().session()->second, "tok-C");
  // Still one: the late 401 did not end a session, so it logged nothing more.
  EXPECT_EQ(cap.count(log::Level::Info, kTarget, kSessionEndedLog), 1u);
}

TEST_F(AccountState, SignOutInItsOrder) {
  sign_in("tok");
  // Fills the host key cache with one device, so that finding it unloaded after the sign-out means
  // something.
  host_keys::remember(parse(R"([{"relay_id":"123456789","online":true,"public_key":")" + std::string(64, 'a') + "\"}]"));
  const auto passwords = peer_passwords::store_path(env_);
  std::filesystem::create_directories(passwords.parent_path());
  std::ofstream(passwords) << "{}";
  Hooks hooks = account().hooks();
  hooks.clear_session_links = [this] {
    calls_.push_back("links");
    // The result tells whether there were links to clear. False means that no "session-links"
    // event follows; the guest test returns true and expects one.
    return false;
  };
  account().set_hooks(hooks);
  bool aborted = false;
  account().with([&](Account::Fields& f) {
    f.file.vault_key = std::string(64, 'b');
    f.file.allow_agent = true;
    f.file.alert_seen = 3;
    f.relay_id = "123";
    // Nothing was loaded in this test, so the path is set by hand for the sign-out to have a file
    // to save to.
    f.path = path_;
    f.device = parse("{}");
    f.link = LinkState::Online;
    // The handle runs this function when the task is aborted, which shows that the sign-out stops
    // the link task and does not merely forget it.
    f.link_task = TaskHandle([&] { aborted = true; });
  });
  sign_out_local(app_);
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(std::filesystem::exists(passwords));
  EXPECT_TRUE(std::holds_alternative<host_keys::Unknown>(host_keys::cached(123456789, false)));
  // The order is part of the contract: links are cleared first and the device goes offline last.
  EXPECT_EQ(calls_, (std::vector<std::string>{"links", "badge", "stop", "tunnels", "forwards", "offline"}));
  EXPECT_EQ(event_names(), std::vector<std::string>{"account"});
  // The server, the seen alerts and the relay id outlive the session. The device record, vault
  // key, permission and link task belong to it and must be gone.
  account().with([&](Account::Fields& f) {
    EXPECT_EQ(f.file.server, standin_->base_url());
    EXPECT_EQ(f.file.alert_seen, 3);
    EXPECT_EQ(f.relay_id, "123");
    EXPECT_FALSE(f.device || f.file.vault_key || f.file.allow_agent || f.link_task);
    EXPECT_EQ(f.link, LinkState::Offline);
  });
  EXPECT_EQ(AccountFile::read(read_text(path_)).value().alert_seen, 3);
}

TEST_F(AccountState, TheHostKeyCacheIsEmptiedBeforeThePasswordsAndTheLinks) {
  sign_in("tok");
  host_keys::remember(parse(R"([{"relay_id":"123456789","online":true,"public_key":")" + std::string(64, 'a') + "\"}]"));
  const auto cache_unloaded = [] { return std::holds_alternative<host_keys::Unknown>(host_keys::cached(123456789, false)); };
  // Guards the later checks: the cache must be loaded now, or finding it unloaded would prove
  // nothing about the sign-out.
  ASSERT_FALSE(cache_unloaded());
  const auto passwords = peer_passwords::store_path(env_);
  std::filesystem::create_directories(passwords.parent_path());
  std::ofstream(passwords) << "{}";
  struct AtLinks {
    bool cache_unloaded = false;
    bool passwords_gone = false;
  };
  // Atomic because the test reads it while the sign-out thread may be running. at_links needs no
  // such care, as it is read only after the join.
  std::atomic<int> links_calls{0};
  AtLinks at_links;
  Hooks hooks = account().hooks();
  hooks.clear_session_links = [&] {
    // Notes how far the sign-out had come at the moment the links are cleared.
    at_links = {cache_unloaded(), !std::filesystem::exists(passwords)};
    ++links_calls;
    return false;
  };
  account().set_hooks(hooks);
  account().with([&](Account::Fields& f) { f.file.vault_key = std::string(64, 'b'); });

  // With the password store's lock held here, the sign-out stops at the
  // password step; what it has done by then is what came before it.
  std::unique_lock store(peer_passwords::store_lock());
  // The sign-out needs its own thread because it will block on the lock that this thread holds.
  std::thread out([this] { sign_out_local(app_); });
  // EXPECT and not ASSERT until the join: an early return would destroy a running thread object,
  // which ends the process.
  EXPECT_TRUE(wait_for(cache_unloaded));
  EXPECT_TRUE(std::filesystem::exists(passwords));
  EXPECT_EQ(links_calls.load(), 0);
  // The lock must be given up before the join, or both threads would wait for each other.
  store.unlock();
  out.join();

  EXPECT_EQ(links_calls.load(), 1);
  EXPECT_TRUE(at_links.cache_unloaded);
  EXPECT_TRUE(at_links.passwords_gone);
  EXPECT_FALSE(std::filesystem::exists(passwords));
}

TEST_F(AccountState, DeviceRecords) {
  sign_in("tok");
  // A record that is not an object is ignored without an event.
  for (std::string_view nothing : std::initializer_list<std::string_view>{"null", "[]", "\"x\""}) account().apply_device_record(app_, parse(nothing));
  EXPECT_TRUE(event_names().empty());

  log::CaptureSink cap;
  // The blank name is not taken over: of the events compared at the end, this record sends only
  // the first "account" and no "device-name".
  account().apply_device_record(app_, parse(R"({"id":"d1","allow_agent":true,"name":"   "})"));
  EXPECT_EQ(calls_, std::vector<std::string>{"register forced"});
  account().with([](Account::Fields& f) {
    EXPECT_EQ(f.file.device_id, "d1");
    // Turned on by hand so that the next record takes both permissions from on to off.
    f.file.allow_agent = true;
    f.file.allow_shell = true;
  });
  calls_.clear();
  account().apply_device_record(app_, parse(R"({"id":"d1","allow_agent":false,"allow_shell":false,"name":" Den "})"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"badge", "stop", "stop"}));
  EXPECT_TRUE(cap.find(log::Level::Info, kTarget, "account: AI agent control was turned off from another session"));
  EXPECT_TRUE(cap.find(log::Level::Info, kTarget, "account: the device name comes from the account"));
  EXPECT_EQ(device_name(app_), "Den");
  auto names = event_names();
  // The first name belongs to the first record, the other two to the second, which brought a
  // usable name.
  EXPECT_EQ(names, (std::vector<std::string>{"account", "device-name", "account"}));
  EXPECT_FALSE(account().allow_agent());
}

TEST_F(AccountState, GuestDefaultPasswordFromTheEnvironment) {
  struct Case {
    std::string value;
    std::string configured;
    std::string want;  // connect_password afterwards
    std::string_view log;
  };
  // The cases hold only a view of this string, so it must be declared before them and live as long
  // as they do.
  const std::string short_log = std::string(kGuestPasswordShortPrefix) + std::string(kGuestPasswordEnv) +
                                std::string(kGuestPasswordShortSuffix);
  // In turn: trimmed and accepted, refused with 7 characters, ignored because a password is
  // already configured, and blank. The last two must not log anything.
  const std::vector<Case> cases{
      {"  long-enough-1  ", "", "long-enough-1", kGuestPasswordSetLog},
      {"short-7", "", "", short_log},
      {"long-enough-2", "already", "already", ""},
      {"   ", "", "", ""},
  };
  for (const auto& c : cases) {
    auto st = states_.get<state::AppState>().settings;
    st->with([&](core::config::Config& cfg) { cfg.connect_password = c.configured; });
    // A copy, so the changed environment stays within this round. It keeps the same home, so the
    // settings file is the same one.
    shell::AppHandle app = app_;
    app.env = app::testing::env_of({{"KESTRUNE_HOME", (dir_ / "home").string()}, {std::string(kGuestPasswordEnv), c.value}});
    log::CaptureSink cap;
    guest_password_from_env(app);
    EXPECT_EQ(st->get().connect_password, c.want) << c.value;
    if (!c.log.empty()) {
      EXPECT_EQ(cap.records().size(), 1u) << cap.dump();
      EXPECT_TRUE(cap.find(c.log == kGuestPasswordSetLog ? log::Level::Info : log::Level::Warn, kTarget, c.log)) << cap.dump();
    } else {
      EXPECT_TRUE(cap.records().empty()) << cap.dump();
    }
    // A blank value is skipped because searching for an empty string always succeeds. For the
    // others, the password must not show up in the log, accepted or not.
    if (!core::text::trim(c.value).empty()) {
      EXPECT_EQ(cap.dump().find(std::string(core::text::trim(c.value))), std::string::npos);
    }
  }
  // The accepted password is not just held in memory but also written to the settings file.
  EXPECT_NE(read_text(core::config::config_file_path(app_.env)).find("long-enough-1"), std::string::npos);
}

TEST_F(AccountState, GuestRecordsAndTheGuestsSignOut) {
  guest_agent::store_guest_record(app_, parse("[1]"));
  EXPECT_TRUE(event_names().empty());
  EXPECT_FALSE(guest_agent::guest_credentials(app_));
  account().with([&](Account::Fields& f) {
    f.file.guest = true;
    f.file.allow_agent = true;
    // Stored without a scheme; the credentials below carry the normalised base address.
    f.file.server = "127.0.0.1:9";
    f.file.relay = RelayAccess{"r:1", "guest-key", ""};
  });
  guest_agent::store_guest_record(app_, parse(R"({"name":"helper"})"));
  EXPECT_EQ(event_names(), std::vector<std::string>{"account"});
  EXPECT_EQ(*json::to_value(account().status()).find("guest_agent"), parse(R"({"name":"helper"})"));
  auto creds = guest_agent::guest_credentials(app_);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->base, "https://127.0.0.1:9");
  EXPECT_EQ(creds->key, "guest-key");

  std::optional<GuestCredentials> turned_off;
  Hooks hooks = account().hooks();
  // The credentials come by value, so the hook can still use the key after the sign-out has
  // cleared the guest record.
  hooks.turn_off_guest_agent = [&](const shell::AppHandle&, GuestCredentials c) { turned_off = std::move(c); };
  hooks.clear_session_links = [] { return true; };
  account().set_hooks(hooks);
  sign_out_local(app_);
  ASSERT_TRUE(turned_off);
  EXPECT_EQ(turned_off->key, "guest-key");
  // The first event comes from storing the record; the sign-out adds "session-links", because its
  // hook returned true, and then "account".
  EXPECT_EQ(event_names(), (std::vector<std::string>{"account", "session-links", "account"}));
  EXPECT_FALSE(account().is_guest());
  EXPECT_EQ(*json::to_value(account().status()).find("guest_agent"), json::Value());
}

TEST_F(AccountState, WithoutAProtectionKeyTheSecretsStayInMemory) {
  // The key's folder cannot be made: a file stands where it should be.
  std::ofstream(dir_ / "blocker") << "x";
  // A separate Account and not the managed one, because the place of its key is fixed when it is
  // made.
  Account account(env_, dir_ / "blocker" / "local_seal.key");
  log::CaptureSink cap;
  account.with([&](Account::Fields& f) {
    f.path = path_;
    f.file.token = "tok-mem";
    f.file.relay = RelayAccess{"r:1", "relay-mem", "s"};
    f.file.vault_key = std::string(64, 'c');
    account.save(f);
    // Saved twice to show that the warning comes once and not with each save.
    account.save(f);
  });
  const auto stored = AccountFile::read(read_text(path_)).value();
  // Secrets that cannot be protected are left out of the file and never written plain. They last
  // only as long as the process.
  EXPECT_FALSE(stored.token || stored.relay || stored.vault_key);
  EXPECT_EQ(cap.count(log::Level::Warn, kTarget, kCannotProtectLog), 1u) << cap.dump();
  EXPECT_TRUE(account.is_signed_in());
}

TEST_F(AccountState, WithoutAProtectionKeyASetVaultKeyStaysInMemory) {
  std::ofstream(dir_ / "blocker") << "x";
  Account account(env_, dir_ / "blocker" / "local_seal.key");
  account.with([&](Account::Fields& f) {
    f.path = path_;
    f.file.token = "tok-mem";
  });
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5a);
  // Setting the key still succeeds in memory; only the file goes without it.
  account.set_vault_key(app_, key);
  EXPECT_EQ(account.vault_key(), key);
  const std::string text = read_text(path_);
  EXPECT_EQ(text.find("vault_key"), std::string::npos) << text;
  EXPECT_EQ(text.find(to_hex(key)), std::string::npos);
}

TEST_F(AccountState, RelayIdChangesRefreshTheRegistrationOnlyWithASession) {
  account().set_relay_id(app_, "1");
  EXPECT_TRUE(calls_.empty());
  sign_in("tok");
  account().set_relay_id(app_, "2");
  account().set_relay_id(app_, "2");
  account().set_relay_id(app_, std::nullopt);
  // Three calls were made with a session and they gave two registrations, neither of them forced.
  // The call before the sign-in added none.
  EXPECT_EQ(calls_, (std::vector<std::string>{"register", "register"}));
}

// The "DeathTest" ending makes GoogleTest run this suite before the others, so that it forks while
// few threads exist.
TEST(AccountStateDeathTest, ALookupBeforeTheStateIsManagedIsFatal) {
  state::StateManager empty;
  shell::AppHandle app;
  app.states = &empty;
  // The manager exists but is empty, so the death comes from the failed lookup and not from a null
  // pointer. The message must name the type that was looked up.
  EXPECT_DEATH(state(app), "kestrune_app::account::Account");
}

}  // namespace
}  // namespace kestrune::app::account::testing
