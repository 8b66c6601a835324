/*
 * Checks two small JSON stores. The peer table is a flat object of strings, tested as text in and
 * compact text out. The ports file holds a map from name to port under one key and is tested as
 * text and then on disk, where remember_port updates the file that remembered_port looks into. One
 * bad value refuses the whole text, so no partial table comes back.
 */
#include "kestrune-core/config/peer_keys.hpp"

#include <gtest/gtest.h>

#include "kestrune-core/config/forward_ports.hpp"
#include "kestrune-core/tests/config/support.hpp"

namespace kestrune::core::config {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_plain;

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
}

TEST(ForwardPortsRead, Table) {
  struct Case {
    std::string_view text;
    bool ok;
    std::map<std::string, std::uint16_t> want;
  };
  // Names inside ports may repeat and the last one stays (a becomes 2), but ports itself may
  // appear just once. A port is a whole number from 0 to 65535: 65536 fails instead of wrapping to
  // 0, and 8080.0 fails for its fraction part.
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
  // web was stored first, yet db leads: names are written in key order, and the second call keeps
  // what the first one stored.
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
