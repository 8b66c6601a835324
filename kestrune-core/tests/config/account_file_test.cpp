/*
 * Checks how the account record and the relay access nested in it are parsed from JSON, written as
 * text and kept on disk. Parsing is covered by tables of texts that must pass or fail as a whole,
 * and writing by two golden texts. The disk test saves, overwrites and reloads one file in a
 * temporary folder, so its steps build on each other. Reading a text hands the failure to the
 * caller, while loading a file turns a failure into the default record.
 */
#include "kestrune-core/config/account_file.hpp"

#include <gtest/gtest.h>

#include "kestrune-core/config/relay_access.hpp"
#include "kestrune-core/tests/config/support.hpp"
#include "platform/files.hpp"

namespace kestrune::core::config {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_plain;

// The key is required, and server_key may be left out and then reads as empty, but it may not be
// null. Unknown members are passed over, whereas a known one given twice fails the text.
TEST(RelayAccessRead, Table) {
  struct Case {
    std::string_view text;
    bool ok;
    RelayAccess want;
  };
  const Case cases[] = {
      {R"({"address":"a:1","key":"k"})", true, {"a:1", "k", ""}},
      {R"({"key":"k","server_key":"s","address":""})", true, {"", "k", "s"}},
      {R"({"address":"a","key":"k","other":[1,{"x":2}]})", true, {"a", "k", ""}},
      {R"({"address":"a","key":"k","server_key":null})", false, {}},
      {R"({"address":"a"})", false, {}},
      {R"({"address":"a","key":"k","key":"k"})", false, {}},
      {R"({"address":1,"key":"k"})", false, {}},
      {R"(["a","k"])", false, {}},
      {R"("a")", false, {}},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<RelayAccess>(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // The value is looked at only when parsing succeeded and was meant to; a wrong outcome is
    // already reported above, and a failed result holds no record to compare.
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

TEST(AccountFileRead, EmptyObjectIsTheSignedOutRecord) {
  // Whitespace around the object is allowed, and no key is required at the top level.
  auto r = AccountFile::read(" \r\n{}\t");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, AccountFile{});
  EXPECT_EQ(r->server, "");
  EXPECT_FALSE(r->token || r->user || r->device_id || r->relay || r->vault_key || r->alert_seen);
  EXPECT_FALSE(r->allow_agent || r->allow_shell || r->guest);
}

TEST(AccountFileRead, Accepted) {
  // A null token or vault_key counts as absent, and unknown members are skipped both at the top
  // level and inside user.
  auto r = AccountFile::read(R"({
    "server": "https://acct.test", "token": null, "device_id": "d1", "allow_agent": true,
    "user": {"id": "u1", "email": "a@b.c", "unknown": {"x": [1]}},
    "relay": {"address": "relay.test:21116", "key": "k"},
    "vault_key": null, "alert_seen": -5, "guest": false, "extra": 1})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->server, "https://acct.test");
  EXPECT_FALSE(r->token);
  ASSERT_TRUE(r->user);
  // The last field is the password flag, which reads as true when the text leaves it out.
  EXPECT_EQ(*r->user, (User{"u1", "a@b.c", std::nullopt, true}));
  EXPECT_EQ(r->device_id, "d1");
  EXPECT_TRUE(r->allow_agent);
  EXPECT_EQ(r->relay, (RelayAccess{"relay.test:21116", "k", ""}));
  EXPECT_EQ(r->alert_seen, -5);

  auto pw = AccountFile::read(R"({"user":{"password":false,"name":"N"}})");
  ASSERT_TRUE(pw.ok());
  EXPECT_EQ(*pw->user, (User{"", "", "N", false}));

  // Both ends of the signed 64-bit range must survive; the rejected table holds the numbers one
  // step beyond each.
  auto extremes = AccountFile::read(R"({"alert_seen":-9223372036854775808})");
  ASSERT_TRUE(extremes.ok());
  EXPECT_EQ(*extremes->alert_seen, INT64_MIN);
  EXPECT_EQ(*AccountFile::read(R"({"alert_seen":9223372036854775807})")->alert_seen, INT64_MAX);
}

TEST(AccountFileRead, Rejected) {
  // Integers must be written as integers, so 1.0 and 1e3 fail although their values are whole. A
  // null token still counts as the first sight of that key, so a second token is a duplicate.
  // Anything but whitespace after the closing brace fails too.
  const std::string_view cases[] = {
      "",
      "null",
      "5",
      "\"x\"",
      "true",
      "[]",
      R"({"server":null})",
      R"({"server":1})",
      R"({"alert_seen":1.0})",
      R"({"alert_seen":1e3})",
      R"({"alert_seen":9223372036854775808})",
      R"({"alert_seen":-9223372036854775809})",
      R"({"alert_seen":"5"})",
      R"({"allow_agent":1})",
      R"({"allow_agent":"true"})",
      R"({"allow_shell":null})",
      R"({"guest":true,"guest":true})",
      R"({"token":null,"token":"t"})",
      R"({"user":{"id":null}})",
      R"({"user":{"email":5}})",
      R"({"user":{"password":null}})",
      R"({"user":{"id":"a","id":"a"}})",
      R"({"user":[]})",
      R"({"relay":{"address":"a"}})",
      R"({"relay":"a"})",
      R"({}{})",
      R"({} x)",
  };
  for (auto text : cases) EXPECT_FALSE(AccountFile::read(text).ok()) << text;
}

// Absent values differ in how they are written: name and device_id appear as null, while an unset
// vault_key and an empty server_key are left out.
constexpr std::string_view kAccountGolden = R"({
  "server": "https://acct.test",
  "token": "t0k",
  "user": {
    "id": "u1",
    "email": "a@b.c",
    "name": null,
    "password": true
  },
  "device_id": null,
  "allow_agent": false,
  "allow_shell": true,
  "relay": {
    "address": "r:1",
    "key": "k"
  },
  "guest": false,
  "alert_seen": 7
})";

constexpr std::string_view kSignedOutGolden = R"({
  "server": "",
  "token": null,
  "user": null,
  "device_id": null,
  "allow_agent": false,
  "allow_shell": false,
  "relay": null,
  "guest": false
})";

TEST(AccountFileWrite, GoldenFormsRoundTripAndSecretMode) {
  AccountFile a;
  a.server = "https://acct.test";
  a.token = "t0k";
  a.user = User{"u1", "a@b.c", std::nullopt, true};
  a.allow_shell = true;
  a.relay = RelayAccess{"r:1", "k", ""};
  a.alert_seen = 7;
  EXPECT_EQ(a.to_text(), kAccountGolden);
  EXPECT_EQ(AccountFile{}.to_text(), kSignedOutGolden);

  TempDir dir;
  // The test does not make the cfg folder itself, so the save has to create it.
  const auto path = dir / "cfg" / std::string(kAccountFileName);
  ASSERT_TRUE(save_account_file(path, a).ok());
  EXPECT_EQ(read_file(path), kAccountGolden);
  // The mask keeps just the permission bits; the file holds a token, so its owner alone may read
  // and write it.
  EXPECT_EQ(*platform::mode_of(path) & 0777, 0600u);
  EXPECT_EQ(load_account_file(path), a);

  // An unknown key is gone after the next save.
  write_plain(path, R"({"server":"s","mystery":{"a":1},"user":{"id":"u","zz":0}})");
  const AccountFile loaded = load_account_file(path);
  ASSERT_TRUE(save_account_file(path, loaded).ok());
  EXPECT_EQ(read_file(path).find("mystery"), std::string::npos);
  EXPECT_EQ(read_file(path).find("zz"), std::string::npos);

  // A bad or missing file is the signed-out record and stays on disk.
  write_plain(path, R"({"guest":1})");
  // One value of the wrong type discards the whole record here, not just that field.
  EXPECT_EQ(load_account_file(path), AccountFile{});
  EXPECT_EQ(read_file(path), R"({"guest":1})");
  EXPECT_EQ(load_account_file(dir / "none.json"), AccountFile{});
}

}  // namespace
}  // namespace kestrune::core::config
