/*
 * Covers the tunnels file and the rule that decides which records stay. Text goes through read,
 * which is strict about types and required keys, and to_text writes a fixed indented form;
 * load_file and save_file do the same on disk, with a bad file loading as the default FileData.
 * keep_record is tested on its own: it takes a record, the signed-in user and the account's device
 * list, returns whether to keep the record, and may change it on the way.
 */
#include "kestrune-core/config/tunnels.hpp"

#include <gtest/gtest.h>

#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/tests/config/support.hpp"

namespace kestrune::core::config::tunnels {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_plain;

TEST(TunnelsRead, MinimalEntryTakesDefaults) {
  auto r = read(R"({"tunnels":[{"port":22,"host":"127.0.0.1","id":"t1"}]})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->tunnels.size(), 1u);
  // Without the optional keys a tunnel has tls off, is enabled and has no owner. The keys stand in
  // another order than to_text writes them, so order does not matter to read.
  EXPECT_EQ(r->tunnels[0], (Local{"t1", Target{"127.0.0.1", 22, false}, true, ""}));
  EXPECT_FALSE(r->service);

  auto full = read(R"({"service":true,"tunnels":[{"id":"a","host":"h","port":65535,"tls":true,"enabled":false,)"
                   R"("user":"u1","mystery":{"x":[]}}],"other":1})");
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_EQ(full->tunnels[0], (Local{"a", Target{"h", 65535, true}, false, "u1"}));
  EXPECT_TRUE(full->service);

  auto empty = read("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, FileData{});
}

// One bad entry fails the whole list, as with the valid tunnel followed by 3. id, host and port
// are required, and 70000 is refused because it is above 65535.
TEST(TunnelsRead, Rejected) {
  const std::string_view cases[] = {
      R"({"tunnels":[{"id":"a","host":"h","port":70000}]})",
      R"({"tunnels":[{"id":"a","host":"h","port":"8080"}]})",
      R"({"tunnels":[{"id":"a","host":"h","port":8080.0}]})",
      R"({"tunnels":[{"id":"a","host":"h","port":-1}]})",
      R"({"tunnels":[{"id":"a","host":"h"}]})",
      R"({"tunnels":[{"host":"h","port":1}]})",
      R"({"tunnels":[{"id":"a","host":"h","port":1,"port":1}]})",
      R"({"tunnels":[{"id":"a","host":"h","port":1,"tls":1}]})",
      R"({"tunnels":[{"id":"a","host":"h","port":1,"enabled":"true"}]})",
      R"({"tunnels":[["a","h",1]]})",
      R"({"tunnels":[{"id":"a","host":"h","port":1}, 3]})",
      R"({"tunnels":{}})",
      R"({"service":0})",
      R"({"service":true,"service":true})",
      R"([])",
      R"({} x)",
      "",
  };
  for (auto text : cases) EXPECT_FALSE(read(text).ok()) << text;
}

// The user key is left out when the owner is empty, as for t1. The text ends at the closing brace,
// with no line break after it.
constexpr std::string_view kGolden = R"({
  "tunnels": [
    {
      "id": "t1",
      "host": "localhost",
      "port": 8080,
      "tls": false,
      "enabled": true
    },
    {
      "id": "t2",
      "host": "10.1.2.3",
      "port": 443,
      "tls": true,
      "enabled": false,
      "user": "u9"
    }
  ],
  "service": true
})";

TEST(TunnelsWrite, GoldenFormsAndRoundTrip) {
  const FileData data{{Local{"t1", Target{"localhost", 8080, false}, true, ""},
                       Local{"t2", Target{"10.1.2.3", 443, true}, false, "u9"}},
                      true};
  EXPECT_EQ(to_text(data), kGolden);
  EXPECT_EQ(to_text(FileData{}), "{\n  \"tunnels\": [],\n  \"service\": false\n}");
  auto back = read(to_text(data));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, data);
}

TEST(TunnelsStore, LoadAndSave) {
  TempDir dir;
  const auto path = dir / "cfg" / std::string(kFileName);
  EXPECT_EQ(load_file(path), FileData{});
  // The object before the trailing word is complete, yet nothing of it is used: service comes back
  // false, not true.
  write_plain(path, R"({"service":true,"tunnels":[{"id":"a","host":"h","port":1,"zz":5}]} trailing)");
  EXPECT_EQ(load_file(path), FileData{});
  // The same text without the trailing word loads. The unknown key zz is skipped on reading, so
  // the save below writes the file without it.
  write_plain(path, R"({"service":true,"tunnels":[{"id":"a","host":"h","port":1,"zz":5}]})");
  const FileData loaded = load_file(path);
  ASSERT_EQ(loaded.tunnels.size(), 1u);
  ASSERT_TRUE(save_file(path, loaded).ok());
  EXPECT_EQ(read_file(path).find("zz"), std::string::npos);
  EXPECT_EQ(load_file(path), loaded);

  // The error goes back to the caller, which logs it once.
  log::CaptureSink cap;
  // blocker is a regular file, so no file can be created beneath it and the save has to fail.
  write_plain(dir / "blocker", "x");
  EXPECT_FALSE(save_file(dir / "blocker" / "tunnels.json", loaded).ok());
  EXPECT_EQ(cap.records().size(), 0u);
}

// The owner is looked at first: a record of another user, or one without owner while signed out,
// stays untouched. Otherwise the first device with the record's id decides. If its this_device is
// true, the record stays, takes the signed-in user as owner and copies enabled. If not, it stays
// unchanged when detached is true and is dropped when it is not. An id that is not listed drops
// the record too.
TEST(TunnelsKeepRecord, TheOwnerAndTheAccountDeviceDecide) {
  // The account's device list; "id" is the account device id a record names.
  auto devices = json::Value::parse(R"([
    7,
    "not an object",
    {"id": 5, "this_device": true},
    {"id": "mine", "this_device": true, "enabled": true},
    {"id": "mine-off", "this_device": true, "enabled": "yes"},
    {"id": "mine-no-flag", "this_device": true},
    {"id": "other-detached", "this_device": false, "detached": true},
    {"id": "other-attached", "detached": false},
    {"id": "other-bare"},
    {"id": "other-text", "detached": "true"},
    {"id": "twice", "detached": true},
    {"id": "twice", "this_device": true, "enabled": true},
    {"id": "this-text", "this_device": "true", "detached": true}
  ])");
  ASSERT_TRUE(devices.ok());
  const auto& list = *devices->if_array();

  struct Case {
    const char* name;
    Local record;
    std::string user;
    bool keep;
    Local after;  // the record once the rule ran
  };
  auto rec = [](std::string id, bool enabled, std::string user) {
    return Local{std::move(id), Target{"127.0.0.1", 22, false}, enabled, std::move(user)};
  };
  // Flags count only as the JSON value true. For mine-off, enabled is the text "yes", so the
  // record goes from enabled to disabled; for this-text, the text "true" does not make it this
  // device, so it stays by its detached flag and gets no owner. For twice, the first match is
  // detached and keeps the record disabled, where the second would have enabled it.
  const Case cases[] = {
      {"another user's record stays as it is", rec("gone", false, "u2"), "u1", true, rec("gone", false, "u2")},
      {"another user's record stays while signed out", rec("gone", true, "u2"), "", true, rec("gone", true, "u2")},
      {"no owner and signed out", rec("gone", false, ""), "", true, rec("gone", false, "")},
      {"this device adopts an owner-less record", rec("mine", false, ""), "u1", true, rec("mine", true, "u1")},
      {"this device keeps its own record", rec("mine", false, "u1"), "u1", true, rec("mine", true, "u1")},
      {"enabled must be the value true", rec("mine-off", true, ""), "u1", true, rec("mine-off", false, "u1")},
      {"enabled missing", rec("mine-no-flag", true, "u1"), "u1", true, rec("mine-no-flag", false, "u1")},
      {"another device, detached", rec("other-detached", true, "u1"), "u1", true, rec("other-detached", true, "u1")},
      {"another device, attached", rec("other-attached", true, "u1"), "u1", false, rec("other-attached", true, "u1")},
      {"another device, detached missing", rec("other-bare", true, ""), "u1", false, rec("other-bare", true, "")},
      {"another device, detached as text", rec("other-text", true, "u1"), "u1", false, rec("other-text", true, "u1")},
      {"the first match decides", rec("twice", false, "u1"), "u1", true, rec("twice", false, "u1")},
      {"this_device as text is not this device", rec("this-text", false, ""), "u1", true,
       rec("this-text", false, "")},
      {"an unlisted device drops the record", rec("gone", true, "u1"), "u1", false, rec("gone", true, "u1")},
      {"a numeric id matches no record", rec("5", true, "u1"), "u1", false, rec("5", true, "u1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // keep_record changes its argument, so it works on a copy of the const case. The copy is
    // compared for dropped records as well, which must come out unchanged.
    Local record = c.record;
    EXPECT_EQ(keep_record(record, c.user, list), c.keep);
    EXPECT_EQ(record, c.after);
  }
  Local alone = rec("mine", false, "");
  // An empty list is taken at its word: while signed in, even a record without owner is dropped,
  // as no device matches it.
  EXPECT_FALSE(keep_record(alone, "u1", {}));
}

}  // namespace
}  // namespace kestrune::core::config::tunnels
