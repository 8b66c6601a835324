#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/account/vault/flows.hpp"
#include "app/account/sign_in.hpp"
#include "app/account/vault/records.hpp"
#include "app/account/vault_open.hpp"
#include "app/i18n/tr.hpp"
#include "app/peer_passwords/store.hpp"
#include "commands_support.hpp"
#include "kestrune-core/crypto/local_seal.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
using VaultOutcome = Result<void, AccountError>;

constexpr std::string_view kVaultFlowPassword = "pass-1";  // what the fixture's sign-up uses
// Wraps key records that kVaultFlowPassword must fail to open, which is the state after the
// account's password has moved on from the record.
constexpr std::string_view kVaultFlowOlder = "0ld-secret-9";

class VaultFlows : public CommandsFixture {
 protected:
  peer_passwords::PasswordFile vault_flow_store() const {
    return peer_passwords::PasswordFile(peer_passwords::store_path(env_), core::crypto::local_seal_key_path(env_));
  }
  // Method, path and the "base_version" of every vault request, in order.
  std::vector<std::string> vault_flow_requests() const {
    std::vector<std::string> out;
    for (const auto& r : standin_->requests()) {
      const std::string path(r.path());
      // A search from position 0 matches only a prefix, so this keeps paths beginning with
      // /v1/data and the exact password check path. Sign-in and other traffic is left out and
      // cannot disturb the expected lists.
      if (path.rfind("/v1/data", 0) != 0 && path != "/v1/me/password/check") continue;
      std::string line = r.method + " " + path;
      if (r.method == "PUT") {
        const json::Value body = body_of(r);  // kept: `find` points into it
        const json::Value* base = body.find("base_version");
        // A create reads "PUT /v1/data/vault_key 0", while a write without a base version ends in
        // " -". The difference matters: base 0 is refused with 409 once a record exists, and a
        // write without a base replaces what is there.
        line += base ? " " + base->to_text() : " -";
      }
      out.push_back(line);
    }
    return out;
  }
  std::string vault_state() { return account().status().vault; }
  // Writes without a base version, so it works whether or not the record exists. A failed ASSERT
  // leaves only this helper, so the caller runs on unless it checks for fatal failures itself.
  void vault_flow_put(std::string_view name, json::Value value) {
    auto put = run(vault::put_record(app_, std::string(name), std::move(value), std::nullopt));
    ASSERT_TRUE(put.ok()) << put.error().detail;
  }
  std::size_t vault_flow_count(std::string_view target, std::string_view message) const {
    return cap_.count(core::log::Level::Info, target, message);
  }
};

enum class VaultFlowAction { Unlock, SignInOpen, Sync };

// One row: setup prepares the state, action picks the flow, and the rest is what must follow. A
// row counts as an expected failure when error_key or status is set, and as a success when both
// are empty.
struct VaultFlowCase {
  std::string name;
  std::function<void()> setup;
  VaultFlowAction action = VaultFlowAction::Unlock;
  std::string password = std::string(kVaultFlowPassword);
  // An empty but present string still means failure, only without comparing the message. The row
  // with the failed final sync uses this and relies on its status alone.
  std::optional<std::string> error_key;  // tr key of the failure; none: success
  // Compared on every failure row, also when unset: the "vault.format" and "vault.busy" rows thus
  // require an error that carries no status.
  std::optional<std::uint16_t> status;
  std::vector<std::string> requests;
  std::string vault_after;
};

// Every byte of the key is the same, so keys made with different fills are sure to differ and a
// row can tell whose key sealed a record.
vault::VaultKey vault_flow_key(std::uint8_t fill) {
  vault::VaultKey k{};
  k.fill(fill);
  return k;
}

TEST_F(VaultFlows, EveryBranchAgainstTheStandin) {
  secret(std::string(kVaultFlowPassword));
  secret(std::string(kVaultFlowOlder));
  secret("saved-peer-pw");
  auto one_saved = [this] { ASSERT_TRUE(vault_flow_store().set("123456789", "saved-peer-pw").ok()); };
  // Leaves a key record on the server that only kVaultFlowOlder opens. With any other password the
  // flow has to ask the server whether that password is the account's current one, which separates
  // "vault.wrong" (403) from "vault.stale" (409).
  auto older_record = [this] {
    vault_flow_put(vault::kKeyRecordName, vault::wrap_key(kVaultFlowOlder, vault_flow_key(7)));
  };
  // Gives the device a key directly, without an unlock, so a Sync row starts with the items record
  // and sends no request for the key record.
  auto hold_key = [this] { account().set_vault_key(app_, vault_flow_key(9)); };
  // The request lists show where each flow stops. A password that opens the key record needs no
  // password check, while one that does not is checked before the error is chosen. The open after
  // sign-in stops after its first read and never checks. A new vault uploads items only if
  // something is saved: with an empty store the list ends at the read of vault_items. After a
  // create conflict the key record is read again, but the password is not checked a second time,
  // and a second conflict ends in "vault.busy".
  const std::vector<VaultFlowCase> cases = {
      {"first vault, one saved password", one_saved, VaultFlowAction::Unlock, std::string(kVaultFlowPassword), {}, {},
       {"GET /v1/data/vault_key", "POST /v1/me/password/check", "PUT /v1/data/vault_key 0", "GET /v1/data/vault_items",
        "PUT /v1/data/vault_items 0"},
       "open"},
      {"first vault, empty store", {}, VaultFlowAction::Unlock, std::string(kVaultFlowPassword), {}, {},
       {"GET /v1/data/vault_key", "POST /v1/me/password/check", "PUT /v1/data/vault_key 0", "GET /v1/data/vault_items"},
       "open"},
      {"wrong password", older_record, VaultFlowAction::Unlock, "not it", "vault.wrong", 403,
       {"GET /v1/data/vault_key", "POST /v1/me/password/check"}, "locked"},
      {"current password, record of an older one", older_record, VaultFlowAction::Unlock,
       std::string(kVaultFlowPassword), "vault.stale", 409, {"GET /v1/data/vault_key", "POST /v1/me/password/check"},
       "locked"},
      {"the older password opens it", older_record, VaultFlowAction::Unlock, std::string(kVaultFlowOlder), {}, {},
       {"GET /v1/data/vault_key", "GET /v1/data/vault_items"}, "open"},
      {"background open meets another password", older_record, VaultFlowAction::SignInOpen,
       std::string(kVaultFlowPassword), {}, {}, {"GET /v1/data/vault_key"}, "locked"},
      {"a key record without value",
       [this] { script(R"(answer GET /v1/data/vault_key 1 200 json {"version": 4})"); },
       VaultFlowAction::Unlock, std::string(kVaultFlowPassword), "vault.format", {}, {"GET /v1/data/vault_key"},
       "locked"},
      {"two create conflicts", [this] { script("data-conflict vault_key 2"); }, VaultFlowAction::Unlock,
       std::string(kVaultFlowPassword), "vault.busy", {},
       {"GET /v1/data/vault_key", "POST /v1/me/password/check", "PUT /v1/data/vault_key 0", "GET /v1/data/vault_key",
        "PUT /v1/data/vault_key 0"},
       "locked"},
      {"one create conflict: the second attempt opens the winner's record",
       [this] {
         // The winner's record is there, but the first read still misses it.
         vault_flow_put(vault::kKeyRecordName, vault::wrap_key(kVaultFlowPassword, vault_flow_key(3)));
         // Must come after the put above. The 404 makes the open believe there is no vault, its
         // create with base 0 then meets the stored record, and the second read finds that record
         // and unwraps it.
         script("answer GET /v1/data/vault_key 1 404");
       },
       VaultFlowAction::Unlock, std::string(kVaultFlowPassword), {}, {},
       {"GET /v1/data/vault_key", "POST /v1/me/password/check", "PUT /v1/data/vault_key 0", "GET /v1/data/vault_key",
        "GET /v1/data/vault_items"},
       "open"},
      {"three upload conflicts end with success",
       [=, this] {
         one_saved();
         hold_key();
         // All three uploads are refused, and the sync still reports success with the vault open.
         // The expected list has three pairs of read and write and no fourth, which pins the
         // number of attempts.
         script("data-conflict vault_items 3");
       },
       VaultFlowAction::Sync, "", {}, {},
       {"GET /v1/data/vault_items", "PUT /v1/data/vault_items 0", "GET /v1/data/vault_items",
        "PUT /v1/data/vault_items 0", "GET /v1/data/vault_items", "PUT /v1/data/vault_items 0"},
       "open"},
      {"a sync without a key", one_saved, VaultFlowAction::Sync, "", {}, {}, {}, "locked"},
      {"equal maps at version 1",
       [=, this] {
         one_saved();
         hold_key();
         // This first sync uploads the saved password as version 1. The sync under test then finds
         // equal maps on both sides, so it may read but must not write.
         auto first = run(vault::sync(app_));
         ASSERT_TRUE(first.ok()) << first.error().detail;
         standin_->clear_log();
       },
       VaultFlowAction::Sync, "", {}, {}, {"GET /v1/data/vault_items"}, "open"},
      {"items that do not open lock the vault",
       [=, this] {
         one_saved();
         // Sealed with fill 1 while the device holds fill 9, so the items cannot be opened. The
         // sync itself still succeeds; the lost key shows only in the locked state, the log and
         // the event.
         vault_flow_put(vault::kItemsRecordName, vault::seal_items(vault_flow_key(1), {}));
         hold_key();
         standin_->clear_log();
       },
       VaultFlowAction::Sync, "", {}, {}, {"GET /v1/data/vault_items"}, "locked"},
      {"a failed final sync after an unlock", [this] { script("answer GET /v1/data/vault_items 1 500"); },
       VaultFlowAction::Unlock, std::string(kVaultFlowPassword), "", 500,
       {"GET /v1/data/vault_key", "POST /v1/me/password/check", "PUT /v1/data/vault_key 0", "GET /v1/data/vault_items"},
       "open"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signed_in("vault-row" + std::to_string(++n) + "@x.test");
    account().set_vault_key(app_, std::nullopt);
    // The password file belongs to the device and not to the account, so it would outlive the
    // change of account. Without this, the password saved in the first row would make the "empty
    // store" row upload items.
    vault_flow_store().delete_store();
    script("");
    standin_->clear_log();
    if (c.setup) c.setup();
    // An ASSERT inside a setup lambda returns only from that lambda. This check stops the test
    // before a flow runs on a half-made state.
    if (::testing::Test::HasFatalFailure()) return;
    // Setups write records and may sync through the same server, so their requests are dropped
    // here and only the flow's own remain.
    standin_->clear_log();
    clear_records();
    // Starting values for the log checks below, which look at the increase and so do not depend on
    // what earlier steps logged.
    const std::size_t not_opened = vault_flow_count(kTarget, kVaultNotOpenedLog);
    const std::size_t locked_logs = vault_flow_count(vault::kTarget, vault::kLockedLog);
    const std::size_t created = vault_flow_count(vault::kTarget, vault::kCreatedLog);

    // The open after sign-in returns no result, so for that action this stays a success. Such a
    // row is really checked by its requests, the locked state and the log line.
    VaultOutcome out{};
    if (c.action == VaultFlowAction::Unlock) out = run(vault::open(app_, c.password, false));
    if (c.action == VaultFlowAction::Sync) out = run(vault::sync(app_));
    if (c.action == VaultFlowAction::SignInOpen) run_void(vault::open_after_sign_in(app_, c.password));

    if (c.error_key || c.status) {
      ASSERT_FALSE(out.ok());
      if (c.error_key && !c.error_key->empty()) {
        EXPECT_EQ(out.error().detail, i18n::tr_owned(*c.error_key));
      }
      EXPECT_EQ(out.error().status, c.status);
    } else {
      EXPECT_TRUE(out.ok()) << out.error().detail;
    }
    EXPECT_EQ(vault_flow_requests(), c.requests);
    EXPECT_EQ(vault_state(), c.vault_after);
    // The prefix matches the two rows that create a vault from nothing, one with a saved password
    // and one without.
    if (c.name.rfind("first vault", 0) == 0) {
      EXPECT_EQ(vault_flow_count(vault::kTarget, vault::kCreatedLog), created + 1);
    }
    if (c.action == VaultFlowAction::SignInOpen) {
      EXPECT_EQ(vault_flow_count(kTarget, kVaultNotOpenedLog), not_opened + 1);
    }
    if (c.name == "items that do not open lock the vault") {
      EXPECT_EQ(vault_flow_count(vault::kTarget, vault::kLockedLog), locked_logs + 1);
      EXPECT_GE(account_events(), 1u) << "the lock is announced";
    }
  }
}

}  // namespace
}  // namespace kestrune::app::account::testing

namespace kestrune::app::account::testing {
namespace {

// The key read of the first account is held back while the session changes. The open must notice
// on its return that its session is gone, fail, and leave no key in memory or in the file.
TEST_F(VaultFlows, AnOpenStartedForOneSessionNeverKeysAnother) {
  secret(std::string(kVaultFlowPassword));
  const std::string first = signed_in("vault-first@x.test");
  const std::string second = secret(sign_up("vault-second@x.test"));
  script("fault GET /v1/data/vault_key 1 delay 600");
  standin_->clear_log();
  auto open = launch(vault::open(app_, std::string(kVaultFlowPassword), false));
  // The switch may only happen once the request has reached the server. If it came earlier, the
  // open could start under the second session and the test would prove nothing.
  ASSERT_TRUE(standin_->wait_request([](const standin::RequestRecord& r) { return r.path() == "/v1/data/vault_key"; },
                                     kWaitMs));
  // Another user signs in while the first account's read is on its way.
  use_session(second);
  ASSERT_EQ(open.wait_for(kTestLimit), std::future_status::ready);
  VaultOutcome out = open.get();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().detail, kSignedOutDetail);
  EXPECT_EQ(vault_state(), "locked");
  // The status text alone could hide a key that was stored, so the field is read directly as well.
  account().with([](Account::Fields& f) { EXPECT_FALSE(f.file.vault_key); });
  // Nothing of the first account's open reached the second's server state.
  for (const auto& line : vault_flow_requests()) EXPECT_EQ(line, "GET /v1/data/vault_key");
  EXPECT_EQ(file_text().find("vault_key"), std::string::npos);
}

// Whichever order the two opens run in, both must succeed with one key. If their creates collide,
// the loser has to drop the key it made and take the stored one.
TEST_F(VaultFlows, TwoOpensRaceOnAnEmptyAccountAndShareOneKey) {
  secret(std::string(kVaultFlowPassword));
  signed_in("vault-race@x.test");
  standin_->clear_log();
  auto a = launch(vault::open(app_, std::string(kVaultFlowPassword), true));
  auto b = launch(vault::open(app_, std::string(kVaultFlowPassword), true));
  ASSERT_EQ(a.wait_for(kTestLimit), std::future_status::ready);
  ASSERT_EQ(b.wait_for(kTestLimit), std::future_status::ready);
  VaultOutcome ra = a.get();
  VaultOutcome rb = b.get();
  EXPECT_TRUE(ra.ok()) << ra.error().detail;
  EXPECT_TRUE(rb.ok()) << rb.error().detail;
  int stored = 0;
  // A refused create is also logged as a PUT, so only those answered with 200 count as stored.
  for (const auto& r : standin_->requests())
    if (r.method == "PUT" && r.path() == "/v1/data/vault_key" && r.status == 200) ++stored;
  EXPECT_EQ(stored, 1) << "exactly one key record is created";
  // The held key is the one the server keeps.
  auto record = run(vault::get_record(app_, std::string(vault::kKeyRecordName)));
  // A read can succeed and still find no record, so both are checked before the value is used.
  ASSERT_TRUE(record.ok() && record.value());
  auto key = vault::unwrap_key(kVaultFlowPassword, record.value()->value);
  ASSERT_TRUE(key.ok());
  // Had the loser of the race kept its own key, the account could hold one that does not open what
  // the server stores.
  EXPECT_EQ(account().vault_key(), key.value());
}

// A reset checks the password, then writes the key record and the items record, both without a
// base version so that existing ones are replaced.
TEST_F(VaultFlows, AResetReplacesBothRecordsAndAnotherKeyLocksAtItsSync) {
  secret(std::string(kVaultFlowPassword));
  secret("saved-peer-pw");
  signed_in("vault-reset@x.test");
  ASSERT_TRUE(run(vault::open(app_, std::string(kVaultFlowPassword), false)).ok());
  const auto old_key = account().vault_key();
  ASSERT_TRUE(old_key);
  standin_->clear_log();
  VaultOutcome wrong = run(vault::reset(app_, "not it"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().status, 403);
  // A wrong password ends the reset at the check, before either record is touched.
  EXPECT_EQ(vault_flow_requests(), std::vector<std::string>{"POST /v1/me/password/check"});

  // Saved after the open, so this password is not yet on the server and can only arrive there
  // through the reset.
  ASSERT_TRUE(vault_flow_store().set("123456789", "saved-peer-pw").ok());
  standin_->clear_log();
  VaultOutcome done = run(vault::reset(app_, std::string(kVaultFlowPassword)));
  ASSERT_TRUE(done.ok()) << done.error().detail;
  EXPECT_EQ(vault_flow_requests(), (std::vector<std::string>{"POST /v1/me/password/check", "PUT /v1/data/vault_key -",
                                                             "PUT /v1/data/vault_items -"}));
  EXPECT_EQ(cap_.count(core::log::Level::Info, vault::kTarget, vault::kReplacedLog), 1u);
  const auto new_key = account().vault_key();
  ASSERT_TRUE(new_key);
  EXPECT_NE(*new_key, *old_key);
  // The items were sealed under the new key and carry this device's password.
  auto items = run(vault::get_record(app_, std::string(vault::kItemsRecordName)));
  ASSERT_TRUE(items.ok() && items.value());
  auto opened = vault::open_items(*new_key, items.value()->value);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->at("123456789").p, std::optional<std::string>("saved-peer-pw"));
  // A device still holding the old key locks at its next sync.
  account().set_vault_key(app_, old_key);
  // The sync returns success although it locks the vault, so the state has to be checked
  // separately.
  ASSERT_TRUE(run(vault::sync(app_)).ok());
  EXPECT_EQ(vault_state(), "locked");
}

TEST_F(VaultFlows, AStoredPutReachesTheAccountsLinkAndStartsTheSync) {
  standin::ScriptAccount a;
  a.email = "vault-link@x.test";
  a.password = secret("pw-link-1");
  ASSERT_TRUE(standin_->add_account(a));
  // Taken before the login, so that a link which settles quickly is still seen as new by
  // wait_settled.
  const std::size_t settles = link_settles();
  auto in = run(login(app_, "", a.email, "pw-link-1"));
  ASSERT_TRUE(in.ok()) << in.error().detail;
  secret(account().session()->second);
  wait_settled(settles);
  ASSERT_TRUE(wait_for([&] { return welcomes_ > 0; })) << "the welcome syncs";
  // Read only after the welcome's own sync was seen; otherwise that sync could pass for the one
  // the put should cause.
  const std::size_t before = welcomes_;
  const auto pushed = standin_->counters().frames_pushed;
  vault_flow_put(vault::kItemsRecordName, json::Value::object());
  // The link's handler syncs only on a "data_changed" frame naming a vault record.
  EXPECT_TRUE(wait_for([&] { return welcomes_ > before; }));
  EXPECT_EQ(standin_->counters().frames_pushed, pushed + 1);
  // A refused write changes nothing and announces nothing.
  auto stale = run(vault::put_record(app_, std::string(vault::kItemsRecordName), json::Value::object(), 0));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().status, 409);
  EXPECT_EQ(standin_->counters().frames_pushed, pushed + 1);
}

}  // namespace
}  // namespace kestrune::app::account::testing
