#include "kestrune-core/config/peer_keys.hpp"

#include <gtest/gtest.h>

#include "kestrune-core/config/forward_ports.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/tests/config/support.hpp"

namespace kestrune::core::config {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_plain;

ByteArray<32> key_of(std::uint8_t fill) {
  ByteArray<32> k{};
  k.fill(fill);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

TEST(KnownPeersRead, Table) {
  struct Case {
    std::string_view text;
    bool ok;
    known_peers::Table want;
  };
  const Case cases[] = {
      {"{}", true, {}},
      {R"( {"a/1":"x","a/1":"y","b":""} )", true, {{"a/1", "y"}, {"b", ""}}},
      {R"({"a\u002F1":"z"})", true, {{"a/1", "z"}}},
      {R"({"a":"x","b":12})", false, {}},
      {R"({"a":null})", false, {}},
      {R"({"a":{}})", false, {}},
      {R"(["a"])", false, {}},
      {"", false, {}},
      {R"({"a":"x"} {})", false, {}},
      {R"({"a":"x"}x)", false, {}},
  };
  for (const auto& c : cases) {
    auto r = known_peers::read(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

TEST(KnownPeersWrite, CompactGolden) {
  EXPECT_EQ(known_peers::to_text({}), "{}");
  EXPECT_EQ(known_peers::to_text({{"r.test/7", "ab"}, {"r.test/7#v6", "6"}}), R"({"r.test/7":"ab","r.test/7#v6":"6"})");
  EXPECT_EQ(known_peers::peer_name("Relay.TEST:21116", 42), "relay.test:21116/42");
}

TEST(KnownPeersStore, SaveLookupForget) {
  TempDir dir;
  const known_peers::Store store(dir / "cfg" / std::string(known_peers::kFileName));
  EXPECT_FALSE(store.lookup("R.test", 7));

  const std::string name = known_peers::peer_name("R.test", 7);
  store.save(name, key_of(1), true);
  store.save(known_peers::peer_name("R.test", 8), key_of(2), false);
  const std::string hex1 = to_hex(key_of(1));
  EXPECT_EQ(read_file(store.path()), "{\"r.test/7\":\"" + hex1 + "\",\"r.test/7#v6\":\"6\",\"r.test/8\":\"" +
                                         to_hex(key_of(2)) + "\"}");
  EXPECT_EQ(store.lookup("r.TEST", 7), (known_peers::Pin{key_of(1), true}));
  EXPECT_EQ(store.lookup("r.test", 8), (known_peers::Pin{key_of(2), false}));

  store.forget(name);
  EXPECT_FALSE(store.lookup("r.test", 7));
  EXPECT_EQ(read_file(store.path()).find("#v6"), std::string::npos);
}

TEST(KnownPeersStore, DamagedFileIsKeptNotRewritten) {
  TempDir dir;
  const known_peers::Store store(dir / std::string(known_peers::kFileName));
  const std::string damaged = "{\"r/1\":\"" + to_hex(key_of(3)) + "\",\"r/2\":12}";
  write_plain(store.path(), damaged);
  log::CaptureSink cap;
  EXPECT_FALSE(store.lookup("r", 1));
  store.save("r/9", key_of(4), true);
  store.forget("r/1");
  EXPECT_EQ(read_file(store.path()), damaged);
  EXPECT_GE(cap.count(log::Level::Warn, known_peers::kLogTarget, known_peers::kUnreadableKeptLog), 3u);

  // Once the file reads again, the store works again.
  write_plain(store.path(), "{\"r/1\":\"" + to_hex(key_of(3)) + "\"}");
  EXPECT_EQ(store.lookup("r", 1), (known_peers::Pin{key_of(3), false}));
}

TEST(KnownPeersStore, MalformedPinIsAbsentAndReplaced) {
  TempDir dir;
  const known_peers::Store store(dir / std::string(known_peers::kFileName));
  write_plain(store.path(), R"({"r/1":"not-a-key"})");
  EXPECT_FALSE(store.lookup("r", 1));
  log::CaptureSink cap;
  store.save("r/1", key_of(5), false);
  EXPECT_EQ(cap.count(log::Level::Warn, known_peers::kLogTarget, known_peers::kMalformedPinLog), 1u);
  EXPECT_EQ(store.lookup("r", 1), (known_peers::Pin{key_of(5), false}));

  // Upper-case hex is the same pin, and gets its v6 mark.
  std::string upper = to_hex(key_of(6));
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  write_plain(store.path(), "{\"r/1\":\"" + upper + "\"}");
  EXPECT_EQ(store.lookup("r", 1), (known_peers::Pin{key_of(6), false}));
  cap.clear();
  store.save("r/1", key_of(6), true);
  EXPECT_EQ(cap.count(log::Level::Warn, known_peers::kLogTarget, known_peers::kMalformedPinLog), 0u);
  EXPECT_EQ(store.lookup("r", 1), (known_peers::Pin{key_of(6), true}));
}

TEST(KnownPeersStore, WriteFailureIsLogged) {
  TempDir dir;
  // A folder that is a dangling link: the file reads as missing, the write cannot make the folder.
  std::filesystem::create_symlink(dir / "gone", dir / "link");
  const known_peers::Store store(dir / "link" / std::string(known_peers::kFileName));
  log::CaptureSink cap;
  store.save("r/1", key_of(1), false);
  EXPECT_EQ(cap.count(log::Level::Warn, known_peers::kLogTarget, known_peers::kSaveFailedLog), 1u);
}

TEST(ForwardPortsRead, Table) {
  struct Case {
    std::string_view text;
    bool ok;
    std::map<std::string, std::uint16_t> want;
  };
  const Case cases[] = {
      {"{}", true, {}},
      {R"({"ports":{}})", true, {}},
      {R"({"ports":{"web":65535,"ssh":0}})", true, {{"web", 65535}, {"ssh", 0}}},
      {R"({"ports":{"a":1,"a":2}})", true, {{"a", 2}}},
      {R"({"extra":[1],"ports":{"a":1}})", true, {{"a", 1}}},
      {R"({"ports":{"a":65536}})", false, {}},
      {R"({"ports":{"a":-1}})", false, {}},
      {R"({"ports":{"a":8080.0}})", false, {}},
      {R"({"ports":{"a":"8080"}})", false, {}},
      {R"({"ports":{"a":null}})", false, {}},
      {R"({"ports":null})", false, {}},
      {R"({"ports":{},"ports":{}})", false, {}},
      {R"(null)", false, {}},
      {R"([])", false, {}},
      {R"({"ports":{}} x)", false, {}},
  };
  for (const auto& c : cases) {
    auto r = PortsFile::read(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok() && c.ok) {
      EXPECT_EQ(r->ports, c.want) << c.text;
    }
  }
}

TEST(ForwardPortsStore, RememberAndLookUp) {
  TempDir dir;
  const auto path = dir / "cfg" / std::string(kForwardsFileName);
  EXPECT_FALSE(remembered_port(path, "web"));
  remember_port(path, "web", 8081);
  remember_port(path, "db", 5433);
  EXPECT_EQ(read_file(path), "{\n  \"ports\": {\n    \"db\": 5433,\n    \"web\": 8081\n  }\n}");
  EXPECT_EQ(remembered_port(path, "web"), 8081);
  EXPECT_EQ(PortsFile{}.to_text(), "{\n  \"ports\": {}\n}");

  // A bad file counts as empty and is replaced by the next write.
  write_plain(path, R"({"ports":{"web":"8081"}})");
  EXPECT_FALSE(remembered_port(path, "web"));
  remember_port(path, "ssh", 2222);
  EXPECT_EQ(read_file(path), "{\n  \"ports\": {\n    \"ssh\": 2222\n  }\n}");
}

}  // namespace
}  // namespace kestrune::core::config
